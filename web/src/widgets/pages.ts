// The pages that open in the page panel, by view id. Each builder gets the page's body and foot
// bar and the navigation callbacks; pages that are not built yet show a short note.

import { el } from "./dom";
import type { ViewId } from "../model/state";

export type PageId = Exclude<ViewId, "home">;

export interface PageContext {
  body: HTMLElement;
  foot: HTMLElement;
  reload: () => void;
  close: () => void;
  open_login: () => void;
  open_feedback: () => void;
  rerender: () => void;
  /** Looks the texts of the head bar and the page up again, in place (after a language change). */
  relabel: () => void;
  open_sharing: () => void;
}

export type PageBuilder = (page: PageContext) => void | Promise<void>;

export interface PageEntry {
  title: string;
  /** Builders that load their data before drawing are awaited; the others draw at once. */
  awaited: boolean;
  build: PageBuilder;
}

function not_ready(page: PageContext): void {
  page.body.replaceChildren(el("p", { cls: "caption pad", text: "This page is not available yet." }));
}

export const PAGES: Record<PageId, PageEntry> = {
  rules: { title: "Rules", awaited: true, build: not_ready },
  devices: { title: "Devices", awaited: true, build: not_ready },
  diagnostics: { title: "Diagnostics", awaited: false, build: not_ready },
  feedback: { title: "Send Feedback", awaited: false, build: not_ready },
  worker: { title: "Your Worker", awaited: true, build: not_ready },
  settings: { title: "Settings", awaited: false, build: not_ready },
  sharing: { title: "Port publishing", awaited: false, build: not_ready },
  login: { title: "Sign in to Halvoran", awaited: true, build: not_ready },
};

/** Lets a view module install its builder in place of the placeholder. */
export function register_page(id: PageId, build: PageBuilder): void {
  PAGES[id].build = build;
}
