// Small helpers for building elements. Fixed texts are passed through `translate`; texts that
// come from data go in through `data` and are set as they are. Either way they are written as
// text, never as markup.

import { translate, type Values } from "./i18n";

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

export function el<K extends keyof HTMLElementTagNameMap>(tag: K, options: ElementOptions = {}): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (options.cls) node.className = options.cls;
  if (options.text !== undefined) node.textContent = translate(options.text, options.values);
  else if (options.data !== undefined) node.textContent = options.data;
  if (options.label !== undefined) {
    const label = translate(options.label);
    node.setAttribute("aria-label", label);
    node.title = label;
  }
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
