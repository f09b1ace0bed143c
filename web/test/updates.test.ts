// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { answer_dialog, cli_failure, deferred, FakeBridge, ok, settle } from "./fake_bridge";
import { load_app, status, type App } from "./fixtures";

let bridge: FakeBridge;
let app: App;

beforeEach(async () => {
  vi.useFakeTimers();
  bridge = new FakeBridge();
  app = await load_app(bridge);
  bridge.on("run_cli", () => ok(status()));
});

afterEach(() => vi.useRealTimers());

const phase = (): string => app.updates.update_state().phase;

describe("check_for_update", () => {
  it("a silent check that fails changes nothing; a requested one shows the failure", async () => {
    bridge.on("desktop_update_check", () => Promise.reject("could not check any download server for updates"));
    await app.updates.check_for_update(true);
    expect(phase()).toBe("idle");
    await app.updates.check_for_update(false);
    expect(app.updates.update_state()).toMatchObject({ phase: "failed", message: "could not check any download server for updates" });
  });

  it.each([
    [{ version: "0.3.0", body: null, date: null }, "available", "Update to 0.3.0 available"],
    [null, "up-to-date", "Halvoran Desktop is up to date."],
  ])("an answer of %j sets %s", async (answer, expected_phase, message) => {
    bridge.on("desktop_update_check", () => answer);
    await app.updates.check_for_update(true);
    expect(app.updates.update_state()).toMatchObject({ phase: expected_phase, message });
  });
});

describe("one check at a time", () => {
  it("a requested check joins a running silent one and shows that it is checking", async () => {
    const check = deferred<unknown>();
    bridge.on("desktop_update_check", () => check.promise);
    const silent = app.updates.check_for_update(true);
    expect(phase()).toBe("idle");
    const requested = app.updates.check_for_update(false);
    expect(app.updates.update_state()).toMatchObject({ phase: "checking", message: "Checking…" });
    check.resolve({ version: "0.3.0" });
    expect(await requested).toMatchObject({ phase: "available", version: "0.3.0" });
    expect(await silent).toMatchObject({ phase: "available" });
    expect(bridge.of("desktop_update_check")).toHaveLength(1);
  });

  it("a status query that fails stops the install before anything is downloaded", async () => {
    bridge.on("desktop_update_check", () => ({ version: "0.3.0" }));
    bridge.on("run_cli", () => cli_failure("the service is not running"));
    await app.updates.install_update_now();
    expect(bridge.of("desktop_update_install")).toEqual([]);
    expect(app.updates.update_state()).toMatchObject({ phase: "failed", version: "0.3.0", message: "the service is not running" });
  });
});

describe("install_update_now", () => {
  it("waits for a running silent check, then installs what it found with progress", async () => {
    const check = deferred<unknown>();
    bridge.on("desktop_update_check", () => check.promise);
    const install = deferred<unknown>();
    bridge.on("desktop_update_install", () => install.promise);
    bridge.on("plugin:process|restart", () => null);
    void app.updates.check_for_update(true);
    const installing = app.updates.install_update_now();
    check.resolve({ version: "0.3.0" });
    await settle();
    expect(bridge.of("desktop_update_check")).toHaveLength(1);
    expect(bridge.of("desktop_update_install")[0]?.args).toMatchObject({ version: "0.3.0", restoreTunnel: false });
    const channel = bridge.channels[0]!;
    channel.deliver({ downloaded: 10, total: null, percent: null });
    expect(app.updates.update_state().message).toBe("Downloading…");
    channel.deliver({ downloaded: 42, total: 100, percent: 42 });
    expect(app.updates.update_state()).toMatchObject({ phase: "downloading", message: "Downloading… 42%", percent: 42 });
    install.resolve(null);
    await installing;
    expect(bridge.of("plugin:process|restart")).toHaveLength(1);
    expect(app.updates.update_state()).toMatchObject({ phase: "failed", version: "0.3.0", message: "The update was installed, but Halvoran could not restart automatically." });
  });

  it("announces each whole percent once, however many messages carry it", async () => {
    bridge.on("desktop_update_check", () => ({ version: "0.3.0" }));
    bridge.on("desktop_update_install", () => new Promise(() => {}));
    void app.updates.install_update_now();
    await settle();
    const seen: string[] = [];
    const stop = app.updates.subscribe_update_state((s) => seen.push(s.message));
    const channel = bridge.channels[0]!;
    for (let downloaded = 0; downloaded <= 1000; downloaded += 4) {
      const percent = Math.floor(downloaded / 10);
      channel.deliver({ downloaded, total: 1000, percent });
    }
    channel.deliver({ downloaded: 1000, total: 1000, percent: 100 });
    stop();
    // The subscriber's first call has the state it found, then one call for each percent.
    expect(seen.slice(1)).toEqual(Array.from({ length: 101 }, (_, p) => `Downloading… ${p}%`));
  });

  it("a failed install leaves the version for a retry", async () => {
    bridge.on("desktop_update_check", () => ({ version: "0.3.0" }));
    bridge.on("desktop_update_install", () => Promise.reject("signature does not verify"));
    await app.updates.install_update_now();
    expect(app.updates.update_state()).toMatchObject({ phase: "failed", version: "0.3.0", message: "signature does not verify" });
    bridge.on("desktop_update_install", () => new Promise(() => {}));
    void app.updates.install_update_now();
    await settle();
    expect(bridge.of("desktop_update_check")).toHaveLength(2);
    expect(phase()).toBe("verifying");
  });

  it("the tunnel is restored only when this installation runs it", async () => {
    bridge.on("desktop_update_check", () => ({ version: "0.3.0" }));
    bridge.on("run_cli", () => ok(status({ tunnel_running: true, tunnel_owner: "the command-line client" })));
    bridge.on("desktop_update_install", () => new Promise(() => {}));
    void app.updates.install_update_now();
    await settle();
    expect(bridge.of("desktop_update_install")[0]?.args).toMatchObject({ restoreTunnel: false });
  });
});

describe("a post-update hand-off that does not finish", () => {
  const stale = { logged_in: true, version: "2.0.0", tunnel_running: true, tunnel_version: "1.9.0", connection_state: "connecting" };

  const start_handoff = async (): Promise<void> => {
    app.state.ui.post_update_recovering = true;
    const handoff = app.updates.apply_post_update_rule(stale);
    expect(handoff).not.toBeNull();
    await handoff!();
    await settle();
  };

  const expect_expired = (text: string): void => {
    expect(bridge.of("desktop_update_handoff_complete").map((c) => c.args)).toEqual([{ outcome: "expired" }]);
    expect(app.state.ui.post_update_recovering).toBe(false);
    expect(app.state.ui.action_error).toBe(text);
    expect(app.state.ui.failed_action).toEqual(["desktop-service", "handoff"]);
    // The recovery is over: later refreshes neither complete it again nor start a hand-off.
    expect(app.updates.apply_post_update_rule(stale, Date.now() + 60_000)).toBeNull();
    expect(bridge.of("desktop_update_handoff_complete")).toHaveLength(1);
  };

  it("a failed hand-off completes as expired and offers it again with its own error", async () => {
    bridge.on("run_cli", (a) =>
      (a.args as string[])[0] === "desktop-service" ? cli_failure("the helper could not be replaced") : ok(status()),
    );
    await start_handoff();
    expect_expired("the helper could not be replaced");
  });

  it("a declined administrator prompt completes as expired and says what is left", async () => {
    bridge.on("run_cli", (a) =>
      (a.args as string[])[0] === "desktop-service" ? cli_failure("needs admin", "elevation-required") : ok(status()),
    );
    app.state.ui.post_update_recovering = true;
    const handoff = app.updates.apply_post_update_rule(stale)!;
    const running = handoff();
    await settle();
    answer_dialog("Cancel");
    await running;
    await settle();
    expect_expired(app.actions.HANDOFF_UNFINISHED_TEXT);
    expect(bridge.of("run_elevated")).toEqual([]);
  });

  it("the hand-off stays on offer after a retry that is declined again", async () => {
    bridge.on("run_cli", (a) =>
      (a.args as string[])[0] === "desktop-service" ? cli_failure("needs admin", "elevation-required") : ok(status()),
    );
    app.state.ui.post_update_recovering = true;
    let running = app.updates.apply_post_update_rule(stale)!();
    await settle();
    answer_dialog("Cancel");
    await running;
    await settle();
    // The error box's "Try again" runs the hand-off once more; declined again, it stays offered.
    running = app.actions.run_action(...app.state.ui.failed_action).then(() => {});
    await settle();
    answer_dialog("Cancel");
    await running;
    expect(app.state.ui.failed_action).toEqual(["desktop-service", "handoff"]);
    expect(app.state.ui.action_error).toBe(app.actions.HANDOFF_UNFINISHED_TEXT);
    expect(bridge.of("desktop_update_handoff_complete")).toHaveLength(1);
  });

  it("a denied elevated run keeps the declined text and offers the hand-off again", async () => {
    bridge.on("run_cli", (a) =>
      (a.args as string[])[0] === "desktop-service" ? cli_failure("needs admin", "elevation-required") : ok(status()),
    );
    bridge.on("run_elevated", () => ({ status: "denied", detail: "" }));
    app.state.ui.post_update_recovering = true;
    const running = app.updates.apply_post_update_rule(stale)!();
    await settle();
    answer_dialog("Continue");
    await running;
    await settle();
    expect_expired(app.actions.DECLINED_TEXT);
  });

  it("an unreachable control plane is not an expiry", async () => {
    bridge.on("run_cli", (a) =>
      (a.args as string[])[0] === "desktop-service"
        ? cli_failure("control plane unreachable", "handoff-preflight-unavailable")
        : ok(status()),
    );
    await start_handoff();
    expect(bridge.of("desktop_update_handoff_complete")).toEqual([]);
    expect(app.state.ui.post_update_recovering).toBe(true);
  });
});

describe("the Updates row", () => {
  const row_of = async (): Promise<{ row: HTMLElement; button: () => HTMLButtonElement; message: () => string }> => {
    const module = await import("../src/views/settings/update_row");
    const row = module.render_update_row();
    document.body.replaceChildren(row);
    return {
      row,
      button: () => row.querySelector<HTMLButtonElement>("button")!,
      message: () => row.querySelector(".update-message")!.textContent ?? "",
    };
  };

  it.each<[string, Record<string, unknown>, string, boolean]>([
    ["idle", { phase: "idle", version: "" }, "Check & install", false],
    ["available", { phase: "available", version: "0.3.0" }, "Install 0.3.0", false],
    ["failed with a version", { phase: "failed", version: "0.3.0" }, "Retry", false],
    ["failed without a version", { phase: "failed", version: "" }, "Check & install", false],
    ["up to date", { phase: "up-to-date", version: "" }, "Check again", false],
    ["checking", { phase: "checking", version: "" }, "Checking…", true],
    ["downloading", { phase: "downloading", version: "0.3.0" }, "Installing…", true],
    ["restarting", { phase: "restarting", version: "0.3.0" }, "Installing…", true],
  ])("when %s the button reads its label", async (_name, s, label, busy) => {
    const module = await import("../src/views/settings/update_row");
    const view = module.update_button_view({ message: "", ...s } as never);
    const text = view.busy ? view.busy_text : app.i18n.translate(view.label, view.values);
    expect(text).toBe(label);
    expect(view.busy).toBe(busy);
  });

  it("up to date, a click checks and installs what the check found, showing the progress", async () => {
    bridge.on("desktop_update_check", () => null);
    await app.updates.check_for_update(true);
    const { button, message } = await row_of();
    expect(button().textContent).toBe("Check again");
    expect(message()).toBe("Halvoran Desktop is up to date.");
    bridge.on("desktop_update_check", () => ({ version: "0.3.0" }));
    bridge.on("desktop_update_install", () => new Promise(() => {}));
    button().click();
    await settle();
    expect(bridge.of("desktop_update_install")[0]?.args).toMatchObject({ version: "0.3.0" });
    bridge.channels[0]!.deliver({ downloaded: 42, total: 100, percent: 42 });
    expect(button().disabled).toBe(true);
    expect(button().textContent).toBe("Installing…");
    expect(message()).toBe("Downloading… 42%");
    button().click();
    await settle();
    expect(bridge.of("desktop_update_install")).toHaveLength(1);
  });

  it("a click that finds no update only checks", async () => {
    bridge.on("desktop_update_check", () => null);
    const { button } = await row_of();
    button().click();
    await settle();
    expect(bridge.of("desktop_update_check")).toHaveLength(1);
    expect(bridge.of("desktop_update_install")).toEqual([]);
    expect(button().textContent).toBe("Check again");
  });

  it("stops following the update state once it has left the page", async () => {
    bridge.on("desktop_update_check", () => ({ version: "0.3.0" }));
    const { row, button } = await row_of();
    row.remove();
    await app.updates.check_for_update(false);
    document.body.append(row);
    await app.updates.check_for_update(false);
    expect(button().textContent).toBe("Check & install");
  });
});
