import { afterEach, describe, expect, it, vi } from "vitest";
import type { NativeBridge } from "../src/bridge/bridge";
import type { CliStatus } from "../src/model/status";
import { cli_failure, deferred, FakeBridge, ok, type CliRunResult } from "./fake_bridge";
import { connected, status } from "./fixtures";

async function fresh(bridge: FakeBridge) {
  vi.resetModules();
  (await import("../src/bridge/bridge")).setBridge(bridge as unknown as NativeBridge);
  return import("../src/model/worker_actions");
}

afterEach(() => vi.resetModules());

describe("terminal_blocker", () => {
  it.each<[string, CliStatus, string]>([
    ["captive", status({ network_access: "captive" }), "Sign in to this Wi-Fi before opening your Worker terminal."],
    ["recovering", status({ network_access: "recovering" }), "Restoring your private network — try again once connected."],
    ["disconnected", status(), "Connect first — your Worker is only reachable over the private network."],
    ["rebuilding", connected({ workers: [{ state: "rebuilding" }] }), "Your Worker is rebuilding — the terminal will work once it's ready."],
    ["offline", connected({ workers: [{ state: "offline" }] }), "Your Worker is offline — run Diagnostics."],
    ["ready", connected(), ""],
    ["connected without a Worker", connected({ workers: [] }), ""],
  ])("%s", async (_name, s, text) => {
    const worker = await fresh(new FakeBridge());
    expect(worker.terminal_blocker(s)).toBe(text);
  });
});

describe("the Worker actions", () => {
  it("run one at a time", async () => {
    const bridge = new FakeBridge();
    const ssh = deferred<CliRunResult>();
    bridge.on("run_cli", () => ssh.promise);
    const worker = await fresh(bridge);
    const opening = worker.open_worker_terminal_action();
    expect(worker.setup_ssh_action()).toBe(opening);
    expect(worker.worker_action_state()).toMatchObject({ kind: "opening-terminal", pending: true, message: "Opening the terminal…" });
    ssh.resolve(ok({ configured: false }));
    await opening;
    expect(bridge.cli_args()).toEqual([["ssh", "--json"]]);
    expect(bridge.of("open_worker_terminal")).toEqual([]);
    expect(worker.worker_action_state()).toEqual({ kind: "idle", pending: false, message: "Set up SSH first, then open the terminal.", error: false });
  });

  it.each<[string, CliRunResult, string, boolean]>([
    ["shows only the first line of the output", { code: 0, stdout: "\n  SSH key installed\nmore detail\n", stderr: "" }, "SSH key installed", false],
    ["says so when there is no output", { code: 0, stdout: "", stderr: "" }, "SSH is set up.", false],
    ["shows a failure as an error", cli_failure("worker unreachable"), "worker unreachable", true],
  ])("SSH set-up %s", async (_name, result, message, error) => {
    const bridge = new FakeBridge().on("run_cli", () => result);
    const worker = await fresh(bridge);
    await worker.setup_ssh_action();
    expect(worker.worker_action_state()).toEqual({ kind: "idle", pending: false, message, error });
    worker.dismiss_worker_message();
    expect(worker.worker_action_state().message).toBe("");
  });

  it("a terminal that fails to open explains how to connect by hand", async () => {
    const bridge = new FakeBridge().on("run_cli", () => ok({ configured: true })).on("open_worker_terminal", () => Promise.reject("no terminal found"));
    const worker = await fresh(bridge);
    await worker.open_worker_terminal_action();
    expect(worker.worker_action_state()).toMatchObject({ message: "no terminal found — You can connect from any terminal: ssh halvoran", error: true });
  });
});
