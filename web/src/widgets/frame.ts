// The frame around the views: the head bar, the sliding track with the home panel and the page
// panel, opening and closing pages, the keyboard shortcuts and the window close flow.

import { log_activity_done } from "../model/activity";
import { invoke, startDragging } from "../bridge/bridge";
import { append, clear, el, icon, relabel } from "./dom";
import { error_text } from "../model/errors";
import { forget_awaited_focus, keep_focus, note_focus, set_focus_key, type FocusNote } from "./focus";
import { translate } from "../texts/i18n";
import { is_character_key, is_key } from "./keys";
import { PAGES, type PageId } from "./pages";
import { is_mac } from "../bridge/platform";
import { rerender_home, set_view_redraw, ui, type ViewId } from "../model/state";
import { confirm_dialog, dismissible_error, skeleton_rows } from "./widgets";

export const PAGE_CLEAR_DELAY_MS = 260;

interface FrameParts {
  head: HTMLElement;
  track: HTMLElement;
  home_panel: HTMLElement;
  page_panel: HTMLElement;
}

let frame: FrameParts | null = null;
let refresh_after_close: () => void = () => {};

function parts(): FrameParts {
  if (!frame) throw new Error("the application frame is not built");
  return frame;
}

/** Marks an element as a handle that moves the window (the head bar and its brand group). */
function drag_region<T extends HTMLElement>(node: T): T {
  node.setAttribute("data-drag-region", "");
  return node;
}

function on_head_pointer_down(event: MouseEvent): void {
  if (event.button !== 0) return;
  const target = event.target as Element | null;
  if (!target || target.closest("button, a, input, select, textarea")) return;
  if (!target.closest("[data-drag-region]")) return;
  startDragging().catch(() => {});
}

/** Replaces the first frame in the `app` element with the application frame. */
export function build_frame(app: HTMLElement, on_close_refresh: () => void): FrameParts {
  refresh_after_close = on_close_refresh;
  const head = drag_region(el("header", { cls: "shellhead" }));
  head.addEventListener("mousedown", on_head_pointer_down);
  const home_panel = el("section", { cls: "panel homep" });
  const page_panel = el("section", { cls: "panel" });
  const track = el("div", { cls: "track", children: [home_panel, page_panel] });
  app.replaceChildren(head, track);
  frame = { head, track, home_panel, page_panel };
  show_panel("home");
  set_view_redraw(rerender_view);
  return frame;
}

export function home_panel(): HTMLElement {
  return parts().home_panel;
}

export function page_panel(): HTMLElement {
  return parts().page_panel;
}

export function set_account_caption(text: string): void {
  ui.account_caption = text;
}

export function redraw_head(): void {
  const { head } = parts();
  clear(head);
  const view = ui.current_view;
  // The sign-in page has the back button of every other page too: a mouse needs a way out of
  // it as much as Escape does.
  if (view === "home") {
    const brand = drag_region(el("div", { cls: "brand" }));
    brand.appendChild(drag_region(el("span", { cls: "wordmark", data: "halvoran" })));
    if (ui.account_caption) brand.appendChild(drag_region(el("span", { cls: "account", data: ui.account_caption })));
    append(head, brand, drag_region(el("span", { cls: "spacer" })));
    const gear = set_focus_key(el("button", { cls: "iconbtn", label: "Settings", on_click: () => open_view("settings") }), "head:settings");
    gear.appendChild(icon("gear", 18));
    head.appendChild(gear);
    return;
  }
  const back = set_focus_key(
    el("button", {
      cls: "back",
      text: "‹ Back",
      on_click: () => (ui.current_view === "sharing" ? open_view("settings") : close_view()),
    }),
    "head:back",
  );
  const title = drag_region(el("div", { cls: "headtitle", text: PAGES[view].title }));
  append(head, back, title, el("span", { cls: "spacer" }));
}

function next_frame(callback: () => void): void {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => callback());
  else setTimeout(callback, 16);
}

// The panel that is not shown is inert: out of the tab order, unreachable by keys and clicks,
// so no key can act on a control that is off screen.
function show_panel(which: "home" | "page"): void {
  const { home_panel, page_panel } = parts();
  home_panel.toggleAttribute("inert", which === "page");
  page_panel.toggleAttribute("inert", which === "home");
}

// The home control that opened the page (a footer link, the Worker card): it gets the focus
// back when the page closes.
let opener: FocusNote | null = null;

function focus_inside(node: HTMLElement): boolean {
  const active = document.activeElement;
  return active instanceof HTMLElement && active !== document.body && node.contains(active);
}

function focus_home_control(): void {
  const { head, home_panel } = parts();
  const note = opener;
  opener = null;
  if (focus_inside(home_panel) || focus_inside(head)) return;
  let target: HTMLElement | null = null;
  if (note?.element.isConnected && home_panel.contains(note.element)) target = note.element;
  else if (note?.key) {
    target = [...home_panel.querySelectorAll<HTMLElement>("[data-focus-key]")].find((node) => node.getAttribute("data-focus-key") === note.key) ?? null;
  }
  if (!target || (target as HTMLButtonElement).disabled || target.hidden) target = head.querySelector<HTMLElement>(".iconbtn");
  target?.focus({ preventScroll: true });
}

export function open_view(view: ViewId): void {
  if (view === "home") {
    close_view();
    return;
  }
  log_activity_done(`Open ${view} view`);
  if (ui.current_view === "home") {
    const note = note_focus();
    opener = note && home_panel().contains(note.element) ? note : null;
  }
  forget_awaited_focus();
  ui.current_view = view;
  if (view === "login") invoke("set_login_frame", { active: true }).catch(() => {});
  show_panel("page");
  redraw_head();
  // The page starts at its back button; a page that puts the focus in its own first field
  // (feedback, sign-in) moves it there as it draws.
  parts().head.querySelector<HTMLElement>(".back")?.focus({ preventScroll: true });
  void render_page(page_panel(), view);
  next_frame(() => {
    if (ui.current_view === view) parts().track.classList.add("slid");
  });
}

export function close_view(): void {
  if (ui.current_view === "login") invoke("set_login_frame", { active: false }).catch(() => {});
  ui.current_view = "home";
  forget_awaited_focus();
  show_panel("home");
  redraw_head();
  focus_home_control();
  parts().track.classList.remove("slid");
  setTimeout(() => {
    if (ui.current_view === "home") clear(page_panel());
  }, PAGE_CLEAR_DELAY_MS);
  refresh_after_close();
}

export function rerender_view(): void {
  // Pages that build at once are drawn within this call, so the control that had the focus
  // (the language choice, after a language change) gets it back.
  keep_focus(() => {
    redraw_head();
    if (ui.current_view === "home") rerender_home();
    else void render_page(page_panel(), ui.current_view);
  });
}

/** The head bar and the page shown take the language now in effect, without being drawn again. */
export function relabel_view(): void {
  keep_focus(() => redraw_head());
  relabel(page_panel());
}

export async function render_page(panel: HTMLElement, view: PageId): Promise<void> {
  const body = el("div", { cls: "pagebody" });
  const foot = el("div", { cls: "pagefoot" });
  panel.replaceChildren(body, foot);
  body.appendChild(skeleton_rows(4));
  const entry = PAGES[view];
  const show_failure = (error: unknown): void => {
    body.replaceChildren(dismissible_error(error_text(error)));
  };
  try {
    const built = entry.build({
      body,
      foot,
      reload: () => void render_page(panel, view),
      close: close_view,
      open_login: () => open_view("login"),
      open_feedback: () => open_view("feedback"),
      rerender: rerender_view,
      relabel: relabel_view,
      open_sharing: () => open_view("sharing"),
    });
    if (entry.awaited) await built;
    else if (built) built.catch(show_failure);
  } catch (error) {
    show_failure(error);
  }
}

interface WindowCloseRequest {
  requires_notice: boolean;
  resident: boolean;
}

let close_flow_running = false;

/** Answers the shell's close request: hides or closes the window, with the first-close notice once. */
export async function request_window_close(): Promise<void> {
  if (close_flow_running) return;
  close_flow_running = true;
  try {
    const request = await invoke<WindowCloseRequest>("get_window_close_request");
    if (!request || request.requires_notice !== true) {
      await invoke("close_main_window", { acknowledgeNotice: false });
      return;
    }
    const body =
      request.resident === true
        ? translate(
            "Halvoran will keep running in the {entry}, and your current connection will not be interrupted. Click the Halvoran icon to reopen it.",
            { entry: translate(is_mac() ? "menu bar" : "system tray") },
          )
        : "The Halvoran window will close, but your current connection will keep running. Launch Halvoran again to reopen the window.";
    if (await confirm_dialog("Close the Halvoran window?", body, "Close window", "Cancel")) {
      await invoke("close_main_window", { acknowledgeNotice: true });
    }
  } catch {
    // The window stays as it is; the next request starts the flow again.
  } finally {
    close_flow_running = false;
  }
}

function on_key_down(event: KeyboardEvent): void {
  const command = event.ctrlKey || event.metaKey;
  if (command && is_character_key(event, "w")) {
    event.preventDefault();
    void request_window_close();
    return;
  }
  if (document.querySelector(".overlay")) return;
  const view = ui.current_view;
  if (is_key(event, "Escape")) {
    if (view === "sharing") open_view("settings");
    else if (view !== "home") close_view();
    return;
  }
  if (command && is_character_key(event, ",") && view !== "settings" && view !== "login") {
    event.preventDefault();
    open_view("settings");
  }
}

export function register_shortcuts(): void {
  document.addEventListener("keydown", on_key_down);
}
