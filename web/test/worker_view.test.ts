// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { deferred, expect_no_call, FakeBridge, ok, settle, type CliRunResult } from "./fake_bridge";
import { connected, status } from "./fixtures";
import type { CliStatus } from "../src/model/status";
import { open_page } from "./pages_harness";

function worker_bridge(s: CliStatus, ssh: () => CliRunResult | Promise<CliRunResult> = () => ok({ configured: true })): FakeBridge {
  return new FakeBridge().on("run_cli", (a) => {
    const args = a.args as string[];
    if (args[0] === "status") return ok(s);
    if (args.join(" ") === "ssh --json") return ssh();
    if (args.join(" ") === "ssh setup") return { code: 0, stdout: "SSH is set up: connect with ssh halvoran\nKey: ~/.ssh/k\n", stderr: "" };
    return ok({});
  });
}

const open = (bridge: FakeBridge) => open_page(bridge, "worker", () => import("../src/views/worker/worker"));

describe("opening the terminal", () => {
  it.each<[string, CliStatus, string]>([
    ["disconnected", status(), "Connect first — your Worker is only reachable over the private network."],
    ["a rebuilding Worker", connected({ workers: [{ state: "rebuilding", overlay_ip: "100.64.0.2" }] }), "Your Worker is rebuilding — the terminal will work once it's ready."],
    ["an offline Worker", connected({ workers: [{ state: "offline", overlay_ip: "100.64.0.2" }] }), "Your Worker is offline — run Diagnostics."],
  ])("is blocked %s, from the button and from the rows, and runs nothing", async (_name, s, text) => {
    const bridge = worker_bridge(s);
    const page = await open(bridge);
    for (const label of ["Open Terminal", "Services", "Scheduled tasks", "Secrets"]) {
      const target = label === "Open Terminal" ? page.button(label) : [...page.body().querySelectorAll<HTMLButtonElement>(".navrow")].find((r) => r.textContent?.startsWith(label))!;
      target.click();
      await settle();
      expect(page.body().querySelector(".worker-slot")?.textContent).toBe(text);
    }
    expect(bridge.cli_args()).toEqual([["status", "--json"]]);
    expect_no_call(bridge, "open_worker_terminal");
  });

  it("asks whether SSH is set up and opens the terminal only then", async () => {
    const bridge = worker_bridge(connected(), () => ok({ configured: false }));
    const page = await open(bridge);
    page.button("Open Terminal").click();
    await settle();
    expect(page.body().querySelector(".worker-slot")?.textContent).toBe("Set up SSH first, then open the terminal.");
    expect_no_call(bridge, "open_worker_terminal");
    page.body().querySelector<HTMLButtonElement>(".worker-slot .notice-dismiss")!.click();
    expect(page.body().querySelector(".worker-slot")?.textContent).toBe("");
  });

  it("follows the shared action state: busy buttons, no second action, the message with its close button", async () => {
    const ssh = deferred<CliRunResult>();
    const bridge = worker_bridge(connected(), () => ssh.promise);
    bridge.on("open_worker_terminal", () => Promise.reject("no terminal program was found (x-terminal-emulator, xterm)"));
    const page = await open(bridge);
    const terminal = page.button("Open Terminal");
    terminal.focus();
    terminal.click();
    await settle();
    expect([terminal.textContent, terminal.disabled]).toEqual(["Opening…", true]);
    expect(page.body().querySelector(".worker-slot .result")?.textContent).toBe("Opening the terminal…");
    expect(page.body().querySelector(".worker-slot .notice-dismiss")).toBeNull();
    page.button("Set up SSH").click();
    await settle();
    expect(bridge.cli_args().filter((a) => a[1] === "setup")).toEqual([]);
    ssh.resolve(ok({ configured: true }));
    await settle();
    expect(bridge.of("open_worker_terminal")).toHaveLength(1);
    expect([terminal.textContent, terminal.disabled]).toEqual(["Open Terminal", false]);
    expect(page.body().querySelector(".worker-slot .error")?.textContent).toBe(
      "no terminal program was found (x-terminal-emulator, xterm) — You can connect from any terminal: ssh halvoran",
    );
    expect(document.activeElement).toBe(terminal);
  });

  it("Set up SSH shows the first line of the program's answer", async () => {
    const bridge = worker_bridge(connected());
    const page = await open(bridge);
    page.button("Set up SSH").click();
    await settle();
    expect(page.body().querySelector(".worker-slot")?.textContent).toBe("SSH is set up: connect with ssh halvoran");
  });
});

describe("the Worker card", () => {
  it.each<[string, CliStatus, string]>([
    ["no Worker yet", status({ workers: [] }), "No worker yet — it appears here once your workspace is provisioned."],
    ["the service not answering", status({ workers: [], workers_unavailable: true }), "Can't check your Worker right now — the service didn't respond. Try again in a moment."],
  ])("without a Worker: %s", async (_name, s, text) => {
    const page = await open(worker_bridge(s));
    expect(page.body().querySelector(".caption.pad")?.textContent).toBe(text);
    expect(page.body().querySelector(".worker")).toBeNull();
    expect(page.body().querySelector(".ai-handoff")).not.toBeNull();
  });

  it("shows the state and the private address", async () => {
    const page = await open(worker_bridge(connected({ workers: [{ state: "provisioning", overlay_ip: "100.64.0.7" }] })));
    const card = page.body().querySelector(".worker")!;
    expect(card.querySelector(".hex.x")).not.toBeNull();
    expect(card.textContent).toContain("provisioning");
    expect(card.querySelector(".mono")?.textContent).toBe("100.64.0.7");
  });
});

describe("the AI hand-off", () => {
  it("names the guide file and page and opens the guide through the shell", async () => {
    const bridge = worker_bridge(connected());
    const page = await open(bridge);
    const worker = await import("../src/views/worker/worker");
    expect(worker.starter_prompt()).toBe(
      "Read the current guide at https://halvoran.example/agents/halvoran/SKILL.md and help me use Halvoran. Scenarios and work modes are at https://halvoran.example/agents/; use the goal I have already given, or offer concrete choices from the current guide.",
    );
    const link = page.button("Explore Worker uses") as unknown as HTMLAnchorElement;
    expect(link.getAttribute("href")).toBe("https://halvoran.example/agents/");
    const click = new MouseEvent("click", { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    expect(bridge.of("open_worker_guide")).toHaveLength(1);
  });

  it("a failed browser or copy leaves the prompt to copy by hand", async () => {
    const bridge = worker_bridge(connected()).on("open_worker_guide", () => Promise.reject("no program opens this address"));
    const page = await open(bridge);
    const area = page.body().querySelector<HTMLTextAreaElement>(".ai-handoff-prompt")!;
    expect(area.hidden).toBe(true);
    page.button("Explore Worker uses").click();
    await settle();
    expect(area.hidden).toBe(false);
    expect(page.body().querySelector(".ai-handoff-status")?.textContent).toBe("Couldn't open the browser. Copy the guide address from the prompt below.");

    area.hidden = true;
    document.execCommand = vi.fn(() => false);
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: undefined });
    page.button("Copy AI prompt").click();
    await settle();
    expect(area.hidden).toBe(false);
    expect(document.activeElement).toBe(area);
    expect(page.body().querySelector(".ai-handoff-status")?.textContent).toBe("Couldn't copy. Select the starter text and copy it manually.");

    document.execCommand = vi.fn(() => true);
    page.button("Copy AI prompt").click();
    await settle();
    expect(page.body().querySelector(".ai-handoff-status")?.textContent).toBe("Copied — paste into your AI and describe your task.");
  });
});
