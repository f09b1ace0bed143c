// @vitest-environment jsdom
// Drives every place of the web UI that runs the command-line program, checks the exact vector
// each one sends, and writes the distinct vectors of all test files for the allow-list contract.

import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush_vectors, recorded_vectors, VECTORS_FILE } from "./cli_vectors";
import { answer_dialog, cli_failure, FakeBridge, ok, settle } from "./fake_bridge";
import { load_app, status, type App } from "./fixtures";

let bridge: FakeBridge;
let app: App;

beforeEach(async () => {
  vi.useFakeTimers();
  document.body.replaceChildren();
  bridge = new FakeBridge();
  app = await load_app(bridge);
});

afterEach(() => {
  vi.useRealTimers();
});

describe("what each action sends", () => {
  it.each<[string[], string[], number | undefined]>([
    [["connect"], ["connect", "--json"], undefined],
    [["disconnect"], ["disconnect", "--json"], 60_000],
    [["network", "off"], ["network", "off", "--json"], undefined],
    [["network", "proxy"], ["network", "proxy", "--json"], undefined],
    [["network", "tun"], ["network", "tun", "--json"], undefined],
    [["routing", "direct"], ["routing", "direct", "--wait", "45s", "--json"], undefined],
    [["routing", "smart"], ["routing", "smart", "--wait", "45s", "--json"], undefined],
    [["routing", "global"], ["routing", "global", "--wait", "45s", "--json"], undefined],
    [["desktop-service", "handoff"], ["desktop-service", "handoff", "--json"], undefined],
  ])("run_action %j runs %j", async (action, vector, deadline) => {
    bridge.on("run_cli", () => ok({}));
    await app.actions.run_action(...action);
    const expected: Record<string, unknown> = { args: vector };
    if (deadline !== undefined) expected.timeoutMs = deadline;
    expect(bridge.of("run_cli").map((c) => c.args)).toEqual([expected]);
  });

  // A routing change is retried too; the shell refuses to elevate it (its contract test knows).
  it.each([[["connect"]], [["disconnect"]], [["desktop-service", "handoff"]], [["network", "tun"]], [["routing", "smart"]]])(
    "the elevated retry of %j sends the action's own arguments",
    async (action) => {
      bridge.on("run_cli", () => cli_failure("needs admin", "elevation-required"));
      bridge.on("run_elevated", () => ({ status: "ok", detail: "" }));
      const done = app.actions.run_action(...action);
      await settle();
      answer_dialog("Continue");
      await done;
      expect(bridge.of("run_elevated").map((c) => c.args)).toEqual([{ args: action }]);
    },
  );

  it("the status poll sends the full and the local query", async () => {
    bridge.on("run_cli", () => ok(status()));
    await app.poll.request_refresh();
    await app.poll.request_refresh();
    expect(bridge.cli_args().filter((a) => a[0] === "status")).toEqual([
      ["status", "--json"],
      ["status", "--local", "--json"],
    ]);
  });

  it("the Wi-Fi sign-in actions ask for the portal and leave the sign-in mode", async () => {
    const captive = await import("../src/flows/captive");
    bridge.on("run_cli", () => ok({ status: "captive", available: true, url: "http://portal.example/", host: "portal.example" }));
    await captive.open_sign_in_page(false);
    await captive.end_sign_in_mode(() => {});
    expect(bridge.cli_args()).toEqual([["portal", "--json"], ["portal", "resume"]]);
  });

  it("the Worker actions ask for SSH, set it up and open Worker Home", async () => {
    const worker = await import("../src/model/worker_actions");
    bridge.on("run_cli", () => ok({ configured: true }));
    await worker.open_worker_terminal_action();
    await worker.setup_ssh_action();
    await worker.open_worker_home_action();
    expect(bridge.cli_args()).toEqual([["ssh", "--json"], ["ssh", "setup"], ["worker", "home", "--open", "--json"]]);
  });

  it("the update asks for the full status to decide whether to restore the tunnel", async () => {
    bridge.on("desktop_update_check", () => ({ version: "0.3.0" }));
    bridge.on("run_cli", () => ok(status({ tunnel_running: true })));
    bridge.on("desktop_update_install", () => null);
    bridge.on("plugin:process|restart", () => null);
    await app.updates.install_update_now();
    expect(bridge.cli_args()).toEqual([["status", "--json"]]);
    expect(bridge.of("desktop_update_install")[0]?.args).toMatchObject({ version: "0.3.0", restoreTunnel: true });
  });
});

describe("what the settings, sign-in and region views send", () => {
  it("the region control's query, choice and cancel", async () => {
    bridge.on("run_cli", (a) => ok((a.args as string[])[0] === "status" ? status() : { desired: "us", actual: "worker", transition_phase: "preparing" }));
    await app.poll.request_refresh();
    const region = await import("../src/views/home/region");
    await region.refresh_region_status(true);
    await region.cancel_region_switch();
    await region.choose_region("hk");
    const exits = bridge.cli_args().filter((a) => a[0] === "exit");
    expect(new Set(exits.map((a) => a.join(" ")))).toEqual(new Set(["exit --json", "exit --cancel --json", "exit hk --json"]));
  });

  it("on Windows, automatic connection is read through the program and changed elevated", async () => {
    vi.stubGlobal("navigator", { ...navigator, userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", language: "en" });
    try {
      app = await load_app(bridge);
      (await import("../src/bridge/platform")).apply_platform_class(document.documentElement);
      const autostart = await import("../src/flows/autostart");
      bridge.on("run_cli", (a) => ok((a.args as string[])[0] === "status" ? { tunnel_running: true, connection_state: "connected" } : { supported: true, owned: true }));
      bridge.on("run_elevated", () => ({ status: "ok", detail: "" }));
      await autostart.read_boot_service_state();
      const caption = document.body.appendChild(document.createElement("div"));
      for (const [on, holder] of [
        [true, null],
        [false, null],
        [true, "an older Halvoran"],
        [false, "an older Halvoran"],
      ] as const) {
        const change = autostart.change_automatic_connection(on, caption, holder);
        for (let i = 0; i < 2 && document.querySelector(".overlay"); i++) {
          const confirm = [...document.querySelectorAll<HTMLButtonElement>(".overlay .modal-actions button")].pop()!;
          confirm.click();
          await settle();
        }
        await change;
      }
      expect(bridge.cli_args()).toContainEqual(["autostart", "status", "--json"]);
      expect(bridge.of("run_elevated").map((c) => c.args.args)).toEqual([
        ["autostart", "on"],
        ["autostart", "off"],
        ["autostart", "on", "--force"],
        ["autostart", "off", "--force"],
      ]);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("the vector dump", () => {
  it("writes the distinct vectors, each a list of texts", () => {
    flush_vectors("cli_vectors.test.ts");
    const dump = JSON.parse(readFileSync(VECTORS_FILE, "utf8")) as Record<string, string[][]>;
    expect(Object.keys(dump)).toEqual(["run_cli", "run_elevated"]);
    for (const kind of ["run_cli", "run_elevated"] as const) {
      const keys = dump[kind]!.map((v) => JSON.stringify(v));
      expect(new Set(keys).size).toBe(keys.length);
      for (const vector of dump[kind]!) expect(vector.every((a) => typeof a === "string")).toBe(true);
      for (const vector of recorded_vectors(kind)) expect(keys).toContain(JSON.stringify(vector));
    }
  });
});
