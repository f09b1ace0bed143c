// Opens one page of the web UI the way the frame does (render_page into a panel in the
// document), with fresh module state wired to a fake bridge.

import type { PageId } from "../src/widgets/pages";
import type { FakeBridge } from "./fake_bridge";
import { load_app, type App } from "./fixtures";
import { settle } from "./fake_bridge";

export interface OpenPage {
  app: App;
  panel: HTMLElement;
  body(): HTMLElement;
  foot(): HTMLElement;
  /** The button (or link) of the panel whose text is `text`. */
  button(text: string, root?: ParentNode): HTMLButtonElement;
  buttons(text: string): HTMLButtonElement[];
}

/** `register` imports the page's module after the fresh load, so it fills that load's table. */
export async function open_page(bridge: FakeBridge, view: PageId, register: () => Promise<unknown>): Promise<OpenPage> {
  document.body.replaceChildren();
  const app = await load_app(bridge);
  await register();
  const panel = document.createElement("section");
  document.body.appendChild(panel);
  await app.frame.render_page(panel, view);
  await settle();
  const find_all = (text: string, root: ParentNode = panel): HTMLButtonElement[] =>
    [...root.querySelectorAll<HTMLButtonElement>("button, a")].filter((b) => b.textContent === text);
  return {
    app,
    panel,
    body: () => panel.querySelector<HTMLElement>(".pagebody")!,
    foot: () => panel.querySelector<HTMLElement>(".pagefoot")!,
    button: (text, root) => {
      const found = find_all(text, root)[0];
      if (!found) throw new Error(`no button "${text}" on the page: ${panel.textContent}`);
      return found;
    },
    buttons: (text) => find_all(text),
  };
}

export function type_into(field: HTMLInputElement | HTMLTextAreaElement, text: string): void {
  field.value = text;
  field.dispatchEvent(new Event("input", { bubbles: true }));
}

export function choose(select: HTMLSelectElement, value: string): void {
  select.value = value;
  select.dispatchEvent(new Event("change", { bubbles: true }));
}
