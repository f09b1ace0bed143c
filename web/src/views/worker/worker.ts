// The Worker page: the user's Worker with its state and private address, the terminal and SSH
// actions (shared with the home view's Worker card), and the hand-off to an AI assistant with a
// starter prompt that points at the product website's guide.

import { invoke } from "../../bridge/bridge";
import { run_cli_json } from "../../model/cli";
import { el, worker_mark } from "../../widgets/dom";
import { set_focus_key, keep_focus } from "../../widgets/focus";
import { current_language, translate } from "../../texts/i18n";
import { as_text } from "../../bridge/json_scan";
import { restore_page_focus } from "../../widgets/page_focus";
import { register_page, type PageContext } from "../../widgets/pages";
import { first_worker, read_status, worker_is_ready, worker_state, type CliStatus, type WorkerSummary } from "../../model/status";
import { close_icon_button, copy_to_clipboard, set_button_busy } from "../../widgets/widgets";
import {
  dismiss_worker_message,
  open_worker_terminal_action,
  setup_ssh_action,
  subscribe_worker_action_state,
  terminal_blocker,
  worker_action_state,
  type WorkerActionState,
} from "../../model/worker_actions";

// The guide page is a build setting (the product website's "/agents/" page); the guide file lies
// under it. Builds without the setting (the tests) use the development website.
const CONFIGURED_GUIDE: unknown = import.meta.env.VITE_HALVORAN_WORKER_GUIDE_URL;
export const WORKER_GUIDE_URL =
  typeof CONFIGURED_GUIDE === "string" && /^https:\/\/[^/]+\/agents\/$/.test(CONFIGURED_GUIDE)
    ? CONFIGURED_GUIDE
    : "https://halvoran.example/agents/";
export const WORKER_GUIDE_FILE_URL = `${WORKER_GUIDE_URL}halvoran/SKILL.md`;

/** The starter prompt for an AI assistant, in the interface language. */
export function starter_prompt(): string {
  if (current_language() === "zh-CN") {
    return `请阅读 ${WORKER_GUIDE_FILE_URL} 中的最新引导，帮助我使用 Halvoran。场景和工作方式在 ${WORKER_GUIDE_URL}；请沿用我已说明的目标，否则按最新引导提供几个具体选择。`;
  }
  return `Read the current guide at ${WORKER_GUIDE_FILE_URL} and help me use Halvoran. Scenarios and work modes are at ${WORKER_GUIDE_URL}; use the goal I have already given, or offer concrete choices from the current guide.`;
}

export function ai_handoff_block(): HTMLElement {
  const prompt = starter_prompt();
  const area = el("textarea", {
    cls: "ai-handoff-prompt mono",
    label: "AI starter prompt",
    attrs: { rows: "5", readonly: "" },
  });
  area.removeAttribute("title");
  area.value = prompt;
  area.hidden = true;
  const status = el("div", { cls: "caption ai-handoff-status", attrs: { role: "status", "aria-live": "polite" } });
  const show_prompt = (): void => {
    area.hidden = false;
  };
  const explore = set_focus_key(el("a", { text: "Explore Worker uses", attrs: { href: WORKER_GUIDE_URL } }), "worker:guide");
  explore.addEventListener("click", (event) => {
    // The page never navigates: the shell opens the guide in the user's browser.
    event.preventDefault();
    invoke("open_worker_guide").catch(() => {
      show_prompt();
      status.textContent = translate("Couldn't open the browser. Copy the guide address from the prompt below.");
    });
  });
  const copy = set_focus_key(
    el("button", {
      cls: "copy",
      text: "Copy AI prompt",
      on_click: () => {
        copy_to_clipboard(prompt).then(
          () => {
            status.textContent = translate("Copied — paste into your AI and describe your task.");
          },
          () => {
            show_prompt();
            area.focus();
            area.select();
            status.textContent = translate("Couldn't copy. Select the starter text and copy it manually.");
          },
        );
      },
    }),
    "worker:copy-prompt",
  );
  return el("div", {
    cls: "ai-handoff",
    children: [
      el("p", { cls: "caption ai-handoff-text", data: prompt }),
      el("div", { cls: "row btnrow", children: [explore, copy] }),
      el("p", { cls: "caption", text: "Choose a task and see how to work with your AI." }),
      status,
      area,
    ],
  });
}

function draw_message(slot: HTMLElement, state: WorkerActionState): void {
  keep_focus(() => {
    if (!state.message) {
      slot.replaceChildren();
      return;
    }
    const box = el("div", {
      cls: state.error ? "error dismissible-message" : "result worker-message",
      attrs: { role: state.error ? "alert" : "status" },
      children: [el("span", { cls: "grow", data: state.message })],
    });
    if (!state.pending) box.appendChild(set_focus_key(close_icon_button(dismiss_worker_message, 14), "worker:message-close"));
    slot.replaceChildren(box);
  });
}

function draw_no_worker(body: HTMLElement, status: CliStatus): void {
  body.replaceChildren(
    el("p", {
      cls: "caption pad",
      text:
        status.workers_unavailable === true
          ? "Can't check your Worker right now — the service didn't respond. Try again in a moment."
          : "No worker yet — it appears here once your workspace is provisioned.",
    }),
    ai_handoff_block(),
  );
  restore_page_focus(body);
}

/** The Worker's state and private address with the terminal and SSH buttons under them. */
function worker_card(worker: WorkerSummary, terminal: HTMLButtonElement, ssh: HTMLButtonElement): HTMLElement {
  const state = worker_state(worker);
  const ready = worker_is_ready(state);
  return el("div", {
    cls: "worker",
    children: [
      el("div", {
        cls: "row",
        children: [
          worker_mark(ready),
          ready ? el("span", { cls: "label", text: "Online" }) : el("span", { cls: "label", text: state }),
          el("span", { cls: "caption", text: "managed for you" }),
          el("span", { cls: "spacer" }),
        ],
      }),
      el("div", {
        cls: "row",
        children: [el("span", { cls: "caption", text: "Private IP" }), el("span", { cls: "mono", data: as_text(worker.overlay_ip) })],
      }),
      el("div", { cls: "row btnrow", children: [terminal, ssh] }),
    ],
  });
}

/** What the Worker terminal manages for now, each row opening the terminal. */
function terminal_rows(open_terminal: () => void): HTMLElement {
  const rows = el("div", { cls: "list" });
  for (const name of ["Services", "Scheduled tasks", "Secrets"]) {
    rows.appendChild(
      set_focus_key(
        el("button", {
          cls: "listrow navrow",
          on_click: open_terminal,
          children: [el("span", { cls: "label grow", text: name }), el("span", { cls: "caption", text: "via terminal ›" })],
        }),
        `worker:row:${name}`,
      ),
    );
  }
  return rows;
}

// A busy button is disabled, which takes the keyboard focus away from it; it gets the focus
// back when the action ends, unless the user has moved on meanwhile.
function follow_worker_actions(card: HTMLElement, terminal: HTMLButtonElement, ssh: HTMLButtonElement, slot: HTMLElement): void {
  let refocus: HTMLButtonElement | null = null;
  let ended = false;
  const unsubscribe = subscribe_worker_action_state((action) => {
    if (ended) return;
    if (!card.isConnected) {
      // The page has gone: the subscription ends at its first change after that.
      ended = true;
      queueMicrotask(() => unsubscribe());
      return;
    }
    const focused = document.activeElement;
    if (action.pending && (focused === terminal || focused === ssh)) refocus = focused === terminal ? terminal : ssh;
    set_button_busy(terminal, action.kind === "opening-terminal", "Open Terminal", "Opening…");
    set_button_busy(ssh, action.kind === "setting-up-ssh", "Set up SSH", "Setting up…");
    draw_message(slot, action);
    if (!action.pending && refocus) {
      const active = document.activeElement;
      if (!active || active === document.body || active === refocus) refocus.focus({ preventScroll: true });
      refocus = null;
    }
  });
}

function draw_worker(page: PageContext, status: CliStatus): void {
  const { body } = page;
  const worker = first_worker(status);
  if (!worker) {
    draw_no_worker(body, status);
    return;
  }
  const slot = el("div", { cls: "worker-slot" });
  const open_terminal = (): void => {
    if (worker_action_state().pending) return;
    slot.replaceChildren();
    const blocker = terminal_blocker(status);
    if (blocker) {
      slot.replaceChildren(el("p", { cls: "caption pad", data: blocker }));
      return;
    }
    void open_worker_terminal_action();
  };
  const terminal = set_focus_key(el("button", { cls: "primary", text: "Open Terminal", on_click: open_terminal }), "worker:terminal");
  const ssh = set_focus_key(
    el("button", {
      cls: "secondary",
      text: "Set up SSH",
      on_click: () => {
        if (worker_action_state().pending) return;
        slot.replaceChildren();
        void setup_ssh_action();
      },
    }),
    "worker:ssh",
  );
  const card = worker_card(worker, terminal, ssh);
  body.replaceChildren(
    card,
    slot,
    terminal_rows(open_terminal),
    el("p", { cls: "caption", text: "Manage these from the Worker terminal for now — graphical panels are coming later." }),
    ai_handoff_block(),
  );
  follow_worker_actions(card, terminal, ssh, slot);
  restore_page_focus(body);
}

export async function build_worker_page(page: PageContext): Promise<void> {
  const status = read_status((await run_cli_json("status")).data);
  draw_worker(page, status);
}

register_page("worker", build_worker_page);
