// Signs of life and trouble that the web UI sends to the shell log: start-up milestones and
// uncaught errors. None of them may ever fail the page.

import { scrub_error_text } from "./activity";
import { invoke } from "../bridge/bridge";

export function report_renderer_error(kind: string, error: unknown): void {
  try {
    invoke("record_renderer_error", { kind, message: scrub_error_text(error) }).catch(() => {});
  } catch {
    // Reporting is best effort.
  }
}

function after_two_frames(callback: () => void): void {
  if (typeof requestAnimationFrame !== "function") {
    setTimeout(callback, 0);
    return;
  }
  requestAnimationFrame(() => requestAnimationFrame(() => callback()));
}

/** Reports a milestone once the page has painted it (two animation frames later). */
export function report_milestone(milestone: string): void {
  after_two_frames(() => {
    const elapsed = Math.max(0, Math.round(typeof performance !== "undefined" ? performance.now() : 0));
    try {
      invoke("record_renderer_milestone", { milestone, elapsedMs: elapsed }).catch(() => {});
    } catch {
      // Reporting is best effort.
    }
  });
}
