// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, FakeBridge, ok, settle } from "./fake_bridge";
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
