// Small helpers for building elements. Fixed texts are passed through `translate`; texts that
// come from data go in through `data` and are set as they are. Either way they are written as
// text, never as markup.

import { translate, type Values } from "../texts/i18n";

export interface ElementOptions {
  cls?: string;
  /** A fixed text (or a data text that the view wants looked up), shown through `translate`. */
  text?: string;
  values?: Values;
  /** A text from data, shown as it is. */
  data?: string;
  /** Accessible label and tooltip, looked up. */
  label?: string;
  attrs?: Record<string, string>;
  children?: Array<Node | null | undefined | false>;
  on_click?: (event: MouseEvent) => void;
}

// ---- texts that follow the language ---------------------------------------------------------
// A page can take a new language without being drawn again (Settings keeps its open sections,
// scroll and focus that way): every looked-up text is registered with how to look it up again,
// and `relabel` runs those lookups for a part of the page. A text that a view later replaces
// without `set_text` simply stops following: its registered lookup writes to a node that has
// left the element.

const LIVE_TEXT_ATTRIBUTE = "data-live-text";
const live_texts = new WeakMap<Element, Map<string, () => void>>();

function register_text(node: Element, slot: string, apply: () => void): void {
  apply();
  let slots = live_texts.get(node);
  if (!slots) {
    slots = new Map();
    live_texts.set(node, slots);
    node.setAttribute(LIVE_TEXT_ATTRIBUTE, "");
  }
  slots.set(slot, apply);
}

const text_makers = new WeakMap<Element, () => string>();

/** Sets the element's whole text from `text`, asked again whenever the language changes. */
export function set_text(node: Element, text: () => string): void {
  text_makers.set(node, text);
  register_text(node, "text", () => {
    node.textContent = text();
  });
}

/** How the element's text is made (`set_text`), or its text as it stands. */
export function text_maker(node: Element): () => string {
  const maker = text_makers.get(node);
  if (maker) return maker;
  const text = node.textContent ?? "";
  return () => text;
}

/** Sets the element's content (texts and nodes), made again whenever the language changes. */
export function set_content(node: Element, content: () => Array<Node | string>): void {
  text_makers.delete(node);
  register_text(node, "text", () => node.replaceChildren(...content()));
}

/** Sets an attribute to a looked-up text that follows the language. */
export function set_text_attribute(node: Element, name: string, text: () => string): void {
  register_text(node, `attribute:${name}`, () => node.setAttribute(name, text()));
}

/** The element's accessible label and tooltip, looked up, following the language. */
export function set_label(node: HTMLElement, key: string): void {
  register_text(node, "label", () => {
    const label = translate(key);
    node.setAttribute("aria-label", label);
    node.title = label;
  });
}

/** Looks every registered text under `root` (and of `root` itself) up again. */
export function relabel(root: Element): void {
  const nodes = [root, ...root.querySelectorAll(`[${LIVE_TEXT_ATTRIBUTE}]`)];
  for (const node of nodes) for (const apply of live_texts.get(node)?.values() ?? []) apply();
}

export function el<K extends keyof HTMLElementTagNameMap>(tag: K, options: ElementOptions = {}): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (options.cls) node.className = options.cls;
  const { text, values } = options;
  if (text !== undefined) {
    text_makers.set(node, () => translate(text, values));
    const content = node.appendChild(document.createTextNode(""));
    register_text(node, "text", () => {
      if (content.parentNode === node) content.data = translate(text, values);
    });
  } else if (options.data !== undefined) node.textContent = options.data;
  if (options.label !== undefined) set_label(node, options.label);
  if (options.attrs) for (const [name, value] of Object.entries(options.attrs)) node.setAttribute(name, value);
  if (options.children) append(node, ...options.children);
  const on_click = options.on_click;
  if (on_click) node.addEventListener("click", (event) => on_click(event as MouseEvent));
  if (tag === "button") (node as HTMLButtonElement).type = "button";
  return node;
}

export function append(parent: Node, ...children: Array<Node | null | undefined | false>): void {
  for (const child of children) if (child) parent.appendChild(child);
}

export function clear(node: Node): void {
  while (node.firstChild) node.removeChild(node.firstChild);
}

export function button(text: string, cls: string, on_click: (event: MouseEvent) => void, values?: Values): HTMLButtonElement {
  const options: ElementOptions = { cls, text, on_click };
  if (values) options.values = values;
  return el("button", options);
}

export function spinner(): HTMLSpanElement {
  return el("span", { cls: "spin", attrs: { "aria-hidden": "true" } });
}

const SVG = "http://www.w3.org/2000/svg";

function svg_node(tag: string, attrs: Record<string, string | number>): SVGElement {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, String(value));
  return node;
}

export type IconName = "gear" | "chevron" | "close";

function gear_parts(): SVGElement[] {
  // Eight teeth around a ring, traced as one outline, and the axle hole.
  const point = (radius: number, degrees: number): string => {
    const a = (degrees * Math.PI) / 180;
    return `${(12 + Math.cos(a) * radius).toFixed(2)} ${(12 + Math.sin(a) * radius).toFixed(2)}`;
  };
  const corners: string[] = [];
  for (let i = 0; i < 8; i++) {
    const a = i * 45;
    corners.push(point(7.2, a - 17), point(9.5, a - 9), point(9.5, a + 9), point(7.2, a + 17));
  }
  return [svg_node("path", { d: `M${corners.join("L")}Z` }), svg_node("circle", { cx: 12, cy: 12, r: 3 })];
}

/** A line icon in the current text colour. */
export function icon(name: IconName, size = 16): SVGElement {
  const box = name === "gear" ? 24 : 16;
  const root = svg_node("svg", {
    viewBox: `0 0 ${box} ${box}`,
    width: size,
    height: size,
    fill: "none",
    stroke: "currentColor",
    "stroke-width": (1.5 * box) / 16,
    "stroke-linecap": "round",
    "stroke-linejoin": "round",
    "aria-hidden": "true",
    class: `icon icon-${name}`,
  });
  const parts =
    name === "gear"
      ? gear_parts()
      : name === "chevron"
        ? [svg_node("path", { d: "M6 3.5 10.5 8 6 12.5" })]
        : [svg_node("path", { d: "M4.5 4.5l7 7M11.5 4.5l-7 7" })];
  for (const part of parts) root.appendChild(part);
  return root;
}

/** The Worker state mark: a hexagon outline, with a filled centre dot when the Worker is on. */
export function worker_mark(on: boolean, size = 16): SVGElement {
  const root = svg_node("svg", {
    viewBox: "0 0 16 16",
    width: size,
    height: size,
    "aria-hidden": "true",
    class: `hex ${on ? "g" : "x"}`,
  });
  root.appendChild(
    svg_node("polygon", {
      points: "8,1.5 13.6,4.75 13.6,11.25 8,14.5 2.4,11.25 2.4,4.75",
      fill: "none",
      stroke: "currentColor",
      "stroke-width": 1.5,
      "stroke-linejoin": "round",
    }),
  );
  if (on) root.appendChild(svg_node("circle", { cx: 8, cy: 8, r: 2.6, fill: "currentColor" }));
  return root;
}
