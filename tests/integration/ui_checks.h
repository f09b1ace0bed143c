// Checks of the web UI as drawn in the real shell: what the keyboard reaches, and whether a view
// is laid out without clipped, overflowing, squeezed or overlapping text and controls.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/webdriver.h"

namespace halvoran::testing {

// Shared by the scripts below: the parts of the page that are shown (the head bar, the panel
// on screen, an open dialog), how an element is named in a failure, and its visibility.
inline constexpr const char* UI_CHECK_PRELUDE = R"JS(
const shown_roots = () => {
  const overlay = [...document.querySelectorAll(".overlay")].pop();
  if (overlay) return [overlay];
  // The panel on screen once the slide is over (the other one sits a window's width away).
  const panel = [...document.querySelectorAll(".track > .panel")].find((p) => Math.abs(p.getBoundingClientRect().left) < 1);
  return [document.querySelector(".shellhead"), panel].filter(Boolean);
};
const name_of = (n) => {
  const key = n.getAttribute && n.getAttribute("data-focus-key");
  const text = (n.textContent || n.value || n.getAttribute("aria-label") || "").trim().replace(/\s+/g, " ").slice(0, 40);
  return `${n.tagName.toLowerCase()}${n.className && typeof n.className === "string" ? "." + n.className.trim().split(/\s+/).join(".") : ""}${key ? "[" + key + "]" : ""} "${text}"`;
};
const rendered = (n) => {
  if (typeof n.checkVisibility === "function" && !n.checkVisibility({ checkVisibilityCSS: true })) return false;
  const r = n.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
};
const tabbable = (n) => n.tabIndex >= 0 && !n.disabled && !n.closest("[inert]") && rendered(n);
const FOCUSABLE = "button, a[href], input, select, textarea, summary, [tabindex]";
)JS";

// Answers the controls of the shown parts in tab order (document order; no positive tabindex).
inline std::string tab_stops_script() {
    return std::string(UI_CHECK_PRELUDE) + R"JS(
const roots = shown_roots();
return [...document.querySelectorAll(FOCUSABLE)].filter((n) => roots.some((r) => r.contains(n)) && tabbable(n)).map(name_of);
)JS";
}

// Records, for every element that takes the focus from now on, its name and what is wrong with
// it: outside the shown parts, off screen, not rendered, or without the 2 px accent outline.
inline std::string start_focus_log_script() {
    return std::string(UI_CHECK_PRELUDE) + R"JS(
window.__halvoranFocusLog = [];
if (!window.__halvoranFocusLogOn) {
  window.__halvoranFocusLogOn = true;
  const probe = document.createElement("span");
  probe.style.color = "var(--accent)";
  document.body.appendChild(probe);
  const accent = () => getComputedStyle(probe).color;
  document.addEventListener("focusin", (event) => {
    const n = event.target;
    if (!(n instanceof HTMLElement) || n === probe) return;
    const problems = [];
    if (!shown_roots().some((r) => r.contains(n))) problems.push("outside the shown panel");
    const r = n.getBoundingClientRect();
    if (r.left < -1 || r.right > innerWidth + 1) problems.push(`off screen at x ${Math.round(r.left)}..${Math.round(r.right)}`);
    if (!rendered(n)) problems.push("not rendered");
    const s = getComputedStyle(n);
    if (s.outlineStyle !== "solid" || s.outlineWidth !== "2px" || s.outlineOffset !== "2px" || s.outlineColor !== accent())
      problems.push(`focus outline ${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor} offset ${s.outlineOffset}`);
    window.__halvoranFocusLog.push({ name: name_of(n), problems });
  }, true);
}
return true;
)JS";
}

// Every fault of the shown parts' layout, one line each (empty: none):
// - an element whose content is wider or taller than its box (clipped or spilling out), other
//   than the scrolling axis of a scroll area and the fields the user types into; a text cut
//   with an ellipsis only where the design asks for one (".trunc", the account caption);
// - a drop-down with a choice whose text does not fit;
// - a control (button, link, tag) whose text wraps onto a second line;
// - a value in monospace broken across two lines although it fits on one;
// - the main buttons of a foot bar on more than one row;
// - two controls overlapping, or a text running under a control;
// - a tooltip (title) on something that is not a control.
inline std::string layout_faults_script() {
    return std::string(UI_CHECK_PRELUDE) + R"JS(
const faults = [];
const roots = shown_roots();
const all = roots.flatMap((root) => [root, ...root.querySelectorAll("*")]).filter((n) => n instanceof HTMLElement && rendered(n));
const FIELD = new Set(["INPUT", "TEXTAREA"]);
const ellipsis_allowed = (n) => n.classList.contains("trunc") || n.matches(".brand .account");
const canvas = document.createElement("canvas").getContext("2d");
const text_width = (text, style) => {
  canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
  return canvas.measureText(text).width;
};
const line_count = (rects) => new Set([...rects].filter((r) => r.width > 0.5).map((r) => Math.round(r.top))).size;
const text_nodes = (n) => [...n.childNodes].filter((c) => c.nodeType === Node.TEXT_NODE && c.textContent.trim() !== "");
const range_of = (node, start, end) => {
  const range = document.createRange();
  range.setStart(node, start);
  range.setEnd(node, end);
  return range;
};

for (const n of all) {
  const s = getComputedStyle(n);
  if (!FIELD.has(n.tagName) && n.tagName !== "SELECT" && s.display !== "inline") {
    const scroll_x = s.overflowX === "auto" || s.overflowX === "scroll";
    const scroll_y = s.overflowY === "auto" || s.overflowY === "scroll";
    if (!scroll_x && n.scrollWidth > n.clientWidth + 1 && !(s.textOverflow === "ellipsis" && ellipsis_allowed(n)))
      faults.push(`${name_of(n)}: content ${n.scrollWidth} px wide in a box of ${n.clientWidth} px`);
    if (!scroll_y && n.scrollHeight > n.clientHeight + 1)
      faults.push(`${name_of(n)}: content ${n.scrollHeight} px high in a box of ${n.clientHeight} px`);
  }
  if (n.tagName === "SELECT") {
    const room = n.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    for (const option of n.options) {
      const need = text_width(option.textContent, s);
      if (need > room + 1) faults.push(`${name_of(n)}: the choice "${option.textContent}" needs ${Math.ceil(need)} px, the box leaves ${Math.floor(room)} px`);
    }
  }
  const control = n.matches("button, a, .tag, .badge, summary");
  for (const t of text_nodes(n)) {
    if (control && line_count(range_of(t, 0, t.length).getClientRects()) > 1)
      faults.push(`${name_of(n)}: its text wraps onto ${line_count(range_of(t, 0, t.length).getClientRects())} lines`);
    // A value in monospace (a rule, an address) broken at a hyphen or a colon although it
    // would fit on a line of the page.
    if (control || !n.closest(".mono")) continue;
    const page = n.closest(".pagebody, .homep, .modal") ?? n;
    const page_style = getComputedStyle(page);
    const line = page.clientWidth - parseFloat(page_style.paddingLeft) - parseFloat(page_style.paddingRight);
    for (const m of t.textContent.matchAll(/[\x21-\x7e]+/g)) {
      const range = range_of(t, m.index, m.index + m[0].length);
      if (line_count(range.getClientRects()) > 1 && text_width(m[0], s) <= line)
        faults.push(`${name_of(n)}: "${m[0].slice(0, 30)}" is broken across lines`);
    }
  }
  if (n.hasAttribute("title") && !n.matches("button, a, input, select, textarea"))
    faults.push(`${name_of(n)}: shows the tooltip "${n.getAttribute("title")}"`);
}

for (const foot of roots.flatMap((r) => [...r.querySelectorAll(".pagefoot")])) {
  const buttons = [...foot.querySelectorAll("button")].filter(rendered);
  const rows = new Set(buttons.map((b) => Math.round(b.getBoundingClientRect().top)));
  if (rows.size > 1)
    faults.push(`${name_of(foot)}: its buttons (${buttons.map((b) => Math.round(b.getBoundingClientRect().width)).join(" + ")} px wide) take ${rows.size} rows of ${foot.clientWidth} px`);
}

// What of a box is on screen: its part inside every scroll area around it.
const visible_part = (rect, node) => {
  let r = { left: rect.left, right: rect.right, top: rect.top, bottom: rect.bottom };
  for (let a = node.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX === "visible" && s.overflowY === "visible") continue;
    const c = a.getBoundingClientRect();
    r = { left: Math.max(r.left, c.left), right: Math.min(r.right, c.right), top: Math.max(r.top, c.top), bottom: Math.min(r.bottom, c.bottom) };
  }
  return r;
};
const overlap = (a, b) => Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
for (const root of roots) {
  const controls = [...root.querySelectorAll("button, a[href], input, select, textarea, summary, .tag")].filter(rendered);
  for (let i = 0; i < controls.length; i++) {
    for (let j = i + 1; j < controls.length; j++) {
      const [a, b] = [controls[i], controls[j]];
      if (a.contains(b) || b.contains(a)) continue;
      if (overlap(visible_part(a.getBoundingClientRect(), a), visible_part(b.getBoundingClientRect(), b))) faults.push(`${name_of(a)} overlaps ${name_of(b)}`);
    }
  }
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    if (t.textContent.trim() === "" || !t.parentElement || !rendered(t.parentElement)) continue;
    const rects = [...range_of(t, 0, t.length).getClientRects()].filter((r) => r.width > 0.5).map((r) => visible_part(r, t));
    for (const c of controls) {
      if (c.contains(t)) continue;
      const box = visible_part(c.getBoundingClientRect(), c);
      if (rects.some((r) => overlap(r, box))) faults.push(`the text "${t.textContent.trim().slice(0, 30)}" runs under ${name_of(c)}`);
    }
  }
}
return [...new Set(faults)];
)JS";
}

// Every contrast fault of the shown parts, one line each (empty: none), from the computed styles
// as drawn, each colour laid over what lies behind it (backgrounds and opacity of every box
// around it):
// - a text under 4.5:1 against its background, or 3:1 when it is large (24 px, or 18.66 px and
//   bold); the typed value and the placeholder of a field count as text;
// - a control whose boundary (its border, fill or inset ring, whichever stands out most) is
//   under 3:1 against what is around it: buttons drawn as boxes, fields, drop-downs, switches;
// - a state under 3:1: a switch's track against what is around it and its knob against the
//   track, a chosen segment against the segmented control;
// - a mark that carries meaning under 3:1 against its background (check marks, the Worker's
//   hexagon, icon buttons).
// Controls that are disabled are left out, as are texts drawn over an image or gradient.
inline std::string contrast_faults_script() {
    return std::string(UI_CHECK_PRELUDE) + R"JS(
for (const a of document.getAnimations()) if (a instanceof CSSTransition) a.finish();
const faults = [];
const roots = shown_roots();
const all = roots.flatMap((root) => [root, ...root.querySelectorAll("*")]).filter((n) => rendered(n));
const parse = (text) => {
  if (!text || text === "transparent" || text === "none") return [0, 0, 0, 0];
  let m = text.match(/^rgba?\(([^)]*)\)/);
  if (m) {
    const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(Number);
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  }
  m = text.match(/^color\(srgb ([^)]*)\)/);
  if (m) {
    const p = m[1].split(/[\s\/]+/).filter(Boolean).map(Number);
    return [p[0] * 255, p[1] * 255, p[2] * 255, p.length > 3 ? p[3] : 1];
  }
  return null;
};
const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
const mix = (c, under, o) => [0, 1, 2].map((i) => c[i] * o + under[i] * (1 - o)).concat(1);
const luminance = (c) => {
  const [r, g, b] = c.slice(0, 3).map((v) => {
    v /= 255;
    return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const ratio = (a, b) => {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
};
const hex = (c) => "#" + c.slice(0, 3).map((v) => Math.round(v).toString(16).padStart(2, "0")).join("");
// What is painted under the content of `n`: its backgrounds (its own too unless `own` is false)
// over the window's, and the boxes that fade everything inside them.
const backdrop = (n, own = true) => {
  const chain = [];
  for (let a = n; a; a = a.parentElement) chain.unshift(a);
  let bg = [255, 255, 255, 1];
  const groups = [];
  let image = false;
  for (const a of chain) {
    const s = getComputedStyle(a);
    const o = Number(s.opacity);
    if (o < 1) groups.push({ o, under: bg });
    if (a === n && !own) break;
    if (s.backgroundImage !== "none") image = true;
    const c = parse(s.backgroundColor);
    if (c && c[3] > 0) bg = over(c, bg);
  }
  return { bg, groups, image };
};
// A colour painted inside `ctx`, as it reaches the screen.
const seen = (color, ctx) => {
  let c = over(color, ctx.bg);
  for (let i = ctx.groups.length - 1; i >= 0; i--) c = mix(c, ctx.groups[i].under, ctx.groups[i].o);
  return c;
};
const faded_out = (ctx) => ctx.groups.reduce((o, g) => o * g.o, 1) < 0.05;
const disabled = (n) => !!n.closest("button:disabled, input:disabled, select:disabled, textarea:disabled, fieldset:disabled, [aria-disabled=true]");
const report = (kind, n, got, need, fg, bg) => {
  if (got + 0.005 < need) faults.push(`${kind} ${name_of(n)}: ${got.toFixed(2)}:1, needs ${need}:1 (${hex(fg)} on ${hex(bg)})`);
};
const check_text = (n, color, kind = "text") => {
  const s = getComputedStyle(n);
  const ctx = backdrop(n);
  if (ctx.image || faded_out(ctx)) return;
  const size = parseFloat(s.fontSize);
  const large = size >= 24 || (size >= 18.66 && Number(s.fontWeight) >= 700);
  const fg = seen(parse(color), ctx);
  const bg = seen(ctx.bg, ctx);
  report(kind, n, ratio(fg, bg), large ? 3 : 4.5, fg, bg);
};
const check_mark = (n, color) => {
  const ctx = backdrop(n);
  if (ctx.image || faded_out(ctx)) return;
  const fg = seen(parse(color), ctx);
  const bg = seen(ctx.bg, ctx);
  report("mark", n, ratio(fg, bg), 3, fg, bg);
};
// The strongest edge of a control against what is around it.
const check_boundary = (n, kind = "boundary") => {
  const s = getComputedStyle(n);
  const outside = backdrop(n, false);
  if (outside.image || faded_out(outside)) return;
  const around = seen(outside.bg, outside);
  const fill = over(parse(s.backgroundColor), outside.bg);
  const edges = [[seen(fill, outside), "fill"]];
  if (s.borderTopStyle !== "none" && parseFloat(s.borderTopWidth) >= 1) edges.push([seen(over(parse(s.borderTopColor), fill), outside), "border"]);
  for (const shadow of s.boxShadow === "none" ? [] : s.boxShadow.split(/,(?![^(]*\))/)) {
    const lengths = shadow.replace(/(rgba?|color)\([^)]*\)/, "").trim().split(/\s+/);
    const color = parse((shadow.match(/(rgba?|color)\([^)]*\)/) || [""])[0]);
    if (color && shadow.includes("inset") && parseFloat(lengths[3] || "0") >= 1) edges.push([seen(over(color, fill), outside), "ring"]);
  }
  const best = edges.map(([c]) => ratio(c, around)).reduce((a, b) => Math.max(a, b));
  const [strongest] = edges.find(([c]) => ratio(c, around) === best);
  report(kind, n, best, 3, strongest, around);
};
// The engine does not compute a placeholder's style: the page's own rule for it is resolved in
// the field's place instead.
const placeholder_color = (() => {
  for (const sheet of document.styleSheets) {
    let rules = [];
    try {
      rules = [...sheet.cssRules];
    } catch {
      continue;
    }
    const rule = rules.find((r) => r.selectorText && /::?placeholder/.test(r.selectorText) && r.style.color);
    if (!rule) continue;
    return (n) => {
      const probe = document.createElement("span");
      probe.style.color = rule.style.color;
      n.parentElement.appendChild(probe);
      const color = getComputedStyle(probe).color;
      probe.remove();
      return color;
    };
  }
  return null;
})();
const BOXED = "button.primary, button.secondary, button.danger:not(.link), button.pending, button.chipbtn, .ai-handoff a, " +
  "input[type=text], input[type=email], input[type=number], input:not([type]), select, textarea";
for (const n of all) {
  if (!(n instanceof Element) || disabled(n)) continue;
  const s = getComputedStyle(n);
  if (s.visibility !== "visible") continue;
  if (n.matches(".checkmark, .notice-dismiss, .x, .iconbtn")) check_mark(n, s.color);
  else if (n.matches("svg.hex")) check_mark(n, s.color);
  else if ([...n.childNodes].some((c) => c.nodeType === Node.TEXT_NODE && c.textContent.trim() !== "")) check_text(n, s.color);
  if (n.matches("input, textarea") && n.type !== "checkbox") {
    if (n.value) check_text(n, s.color, "value");
    else if (n.placeholder && !placeholder_color) faults.push(`placeholder ${name_of(n)}: its colour is left to the engine`);
    else if (n.placeholder) check_text(n, placeholder_color(n), "placeholder");
  }
  if (n.matches("select")) check_text(n, s.color, "value");
  if (n.matches(BOXED)) check_boundary(n);
  if (n.matches(".switch")) {
    check_boundary(n, n.classList.contains("on") ? "switch track (on)" : "switch track (off)");
    const knob = getComputedStyle(n, "::after");
    const ctx = backdrop(n);
    const track = seen(ctx.bg, ctx);
    const face = seen(over(parse(knob.backgroundColor), ctx.bg), ctx);
    report(n.classList.contains("on") ? "switch knob (on)" : "switch knob (off)", n, ratio(face, track), 3, face, track);
  }
  if (n.matches(".seg button.on")) check_boundary(n, "chosen segment");
}
return [...new Set(faults)];
)JS";
}

// The contrast faults of what is shown now, joined for a failure message (empty: none).
inline std::string contrast_faults(WebDriver& driver) {
    auto faults = driver.execute(contrast_faults_script());
    if (!faults.is_array()) return "the contrast check did not run: " + faults.dump();
    std::string joined;
    for (const auto& fault : faults) joined += fault.get<std::string>() + "\n";
    return joined;
}

// The controls of the shown parts that the user cannot bring into the window, one line each
// (empty: none): each is scrolled into view the way the focus or the wheel would, through the
// scroll areas around it; one that still lies outside the window, or that only came into view
// because a box that shows no scroll bar moved, cannot be reached.
inline std::string unreachable_controls_script() {
    return std::string(UI_CHECK_PRELUDE) + R"JS(
const out = [];
const roots = shown_roots();
const controls = roots.flatMap((r) => [...r.querySelectorAll(FOCUSABLE)]).filter(rendered);
const no_bar = (a) => ["hidden", "clip"].includes(getComputedStyle(a).overflowY);
// The body's "overflow: hidden" holds the page itself still too.
const fixed_boxes = [...document.querySelectorAll("*")].filter(no_bar);
if (no_bar(document.body)) fixed_boxes.push(document.scrollingElement);
for (const n of controls) {
  n.scrollIntoView({ block: "nearest", inline: "nearest" });
  const r = n.getBoundingClientRect();
  const moved = fixed_boxes.filter((a) => a.scrollTop !== 0);
  if (moved.length > 0) out.push(`${name_of(n)}: only by scrolling ${moved.map(name_of).join(", ")}`);
  else if (r.top < -0.5 || r.bottom > innerHeight + 0.5 || r.left < -0.5 || r.right > innerWidth + 0.5)
    out.push(`${name_of(n)}: at ${Math.round(r.left)},${Math.round(r.top)}..${Math.round(r.right)},${Math.round(r.bottom)} of ${innerWidth} x ${innerHeight}`);
  for (const a of moved) a.scrollTop = 0;
}
return out;
)JS";
}

inline std::string unreachable_controls(WebDriver& driver) {
    auto found = driver.execute(unreachable_controls_script());
    if (!found.is_array()) return "the check did not run: " + found.dump();
    std::string joined;
    for (const auto& line : found) joined += line.get<std::string>() + "\n";
    return joined;
}

// The layout faults of what is shown now, joined for a failure message (empty: none).
inline std::string layout_faults(WebDriver& driver) {
    auto faults = driver.execute(layout_faults_script());
    if (!faults.is_array()) return "the layout check did not run: " + faults.dump();
    std::string joined;
    for (const auto& fault : faults) joined += fault.get<std::string>() + "\n";
    return joined;
}

}  // namespace halvoran::testing
