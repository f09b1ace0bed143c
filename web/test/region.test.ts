// @vitest-environment jsdom
// The home view's traffic, routing and region controls: captions, region order and labels, the
// pending choices, the region cache and the region commands' wait.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { region_caption, region_order, routing_caption, traffic_caption, type ExitRegionStatus } from "../src/model/region_model";
import type { CliStatus } from "../src/model/status";
import { advance, answer_dialog, cli_failure, deferred, dialog_title, FakeBridge, ok, settle } from "./fake_bridge";
import { boot, connected, status, type App } from "./fixtures";

describe("region order and captions", () => {
  it.each<[string[], string[]]>([
    [["hk", "de", "us"], ["worker", "us", "hk", "de"]],
    [["worker", "us", "worker"], ["worker", "us"]],
    [[], ["worker"]],
    [["jp", "sg"], ["worker", "jp", "sg"]],
  ])("allowed %j gives %j", (allowed, order) => {
    expect(region_order(allowed)).toEqual(order);
  });

  it.each<[string, ExitRegionStatus, string]>([
    ["switching with an active exit", { desired: "us", actual: "worker", transition_phase: "preparing" }, "Switching to US… Internet remains on Worker"],
    ["verifying without one", { desired: "hk", actual: "", transition_phase: "verifying" }, "Connecting to HK…"],
    ["failed with the program's words", { desired: "us", actual: "worker", transition_phase: "failed", transition_message: "US edge is full" }, "US edge is full"],
    ["failed with an active exit", { desired: "us", actual: "worker", transition_phase: "failed" }, "Couldn’t switch to US — still using Worker"],
    ["failed without one", { desired: "us", transition_phase: "failed" }, "Couldn’t connect to US"],
    ["ready on the Worker", { desired: "worker", actual: "worker", status: "ready", transition_phase: "idle" }, "Using Worker egress"],
    ["ready through the edge", { desired: "us", actual: "hk", status: "ready", transition_phase: "idle" }, "Outbound via HK through Managed Edge"],
    ["ready, actual unknown", { desired: "us", actual: "", status: "ready", transition_phase: "idle" }, "Outbound via US through Managed Edge"],
    ["connecting", { desired: "us", status: "connecting", transition_phase: "idle" }, "Switching to US…"],
    ["unavailable with a message", { desired: "us", status: "unavailable", message: "edge down" }, "edge down"],
    ["unavailable", { desired: "us", status: "unavailable" }, "US unavailable — outbound traffic is blocked"],
    ["nothing known", { desired: "us" }, ""],
  ])("%s", (_name, s, caption) => {
    expect(region_caption(s)).toBe(caption);
  });

  it.each<[string, string, boolean, string]>([
    ["off", "", false, "Nothing is captured automatically"],
    ["off", "127.0.0.1:8080", false, "Nothing is captured automatically · manual proxy 127.0.0.1:8080"],
    ["proxy", "127.0.0.1:7890", false, "Only apps that follow the system proxy · 127.0.0.1:7890"],
    ["tun", "", false, "All traffic incl. UDP & IPv6 · DNS protected"],
    ["tun", "", true, "Configured, but automatic capture is not active"],
  ])("traffic %s %s degraded=%s", (network, address, degraded, caption) => {
    expect(traffic_caption(network, address, degraded)).toBe(caption);
  });

  it.each<[string, string, string]>([
    ["smart", "", "Local networks go direct, everything else via Worker · 3 custom rules"],
    ["smart", "smart-cn-v1", "Local networks go direct, everything else via Worker · 3 custom rules"],
    ["smart", "smart-standard-v1", "Local traffic direct; managed services and your rules via Worker · 3 custom rules"],
    ["smart", "smart-next", "Smart routing is active · 3 custom rules"],
    ["global", "smart-next", "3 custom rules"],
  ])("routing %s with %s", (routing, policy, caption) => {
    expect(routing_caption(routing, policy, 3)).toBe(caption);
  });
});

describe("the controls in the home view", () => {
  let bridge: FakeBridge;
  let app: App;
  let current: CliStatus;
  let region: ExitRegionStatus;

  beforeEach(() => {
    vi.useFakeTimers({ now: new Date("2024-05-01T10:00:00Z") });
    bridge = new FakeBridge();
    current = connected({ network: "proxy", proxy_address: "127.0.0.1:7890" });
    region = { desired: "worker", actual: "worker", status: "ready", transition_phase: "idle", allowed_regions: ["hk", "de", "us"] };
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  function answer(args: string[]): unknown {
    if (args[0] === "status") return ok(current);
    if (args[0] === "exit") return ok(region);
    return ok({});
  }

  async function start(): Promise<void> {
    bridge.on("run_cli", (a) => answer(a.args as string[]));
    app = await boot(bridge, { status: () => current });
    await settle();
  }

  const panel = (): HTMLElement => document.querySelector(".homep")!;
  const control = (label: string): HTMLElement =>
    [...panel().querySelectorAll<HTMLElement>(".control")].find((c) => c.querySelector(".label")?.textContent === label)!;
  const buttons = (label: string): HTMLButtonElement[] => [...control(label).querySelectorAll<HTMLButtonElement>(".seg button")];
  const option = (label: string, text: string): HTMLButtonElement => buttons(label).find((b) => b.textContent === text)!;
  const caption = (label: string): string => control(label).querySelector(".caption")?.textContent ?? "";

  it("draws the region buttons in order, the current one marked", async () => {
    await start();
    expect(buttons("Internet region").map((b) => b.textContent)).toEqual(["Worker", "US", "HK", "DE"]);
    expect(option("Internet region", "Worker").classList.contains("on")).toBe(true);
    expect(caption("Internet region")).toBe("Using Worker egress");
  });

  it("a transition shows the spinner on the target, disables the buttons and offers Cancel switch", async () => {
    region = { ...region, desired: "us", actual: "worker", status: "connecting", transition_phase: "preparing" };
    await start();
    const us = option("Internet region", "US");
    expect(us.classList.contains("pending")).toBe(true);
    expect(us.querySelector(".spin")).not.toBeNull();
    expect(buttons("Internet region").every((b) => b.disabled)).toBe(true);
    expect(caption("Internet region")).toBe("Switching to US… Internet remains on Worker");
    panel().querySelector<HTMLButtonElement>(".exit-cancel")!.click();
    await settle();
    expect(bridge.cli_args()).toContainEqual(["exit", "--cancel", "--json"]);
  });

  it("queries the region again only once the cache is 10 s old", async () => {
    await start();
    const exits = (): number => bridge.cli_args().filter((a) => a[0] === "exit").length;
    expect(exits()).toBe(1);
    await app.poll.request_refresh();
    await settle();
    expect(exits()).toBe(1);
    await advance(10_000);
    await app.poll.request_refresh();
    await settle();
    expect(exits()).toBe(2);
  });

  it("choosing a region runs it, shows the choice as pending and stores the answer", async () => {
    await start();
    const run = deferred<unknown>();
    bridge.on("run_cli", (a) => ((a.args as string[])[1] === "hk" ? run.promise : answer(a.args as string[])));
    option("Internet region", "HK").click();
    await settle();
    expect(bridge.cli_args()).toContainEqual(["exit", "hk", "--json"]);
    expect(option("Internet region", "HK").classList.contains("pending")).toBe(true);
    expect(caption("Internet region")).toBe("Switching to HK… Internet remains on Worker");
    expect(panel().querySelector<HTMLButtonElement>(".homehead .connect-action")!.disabled).toBe(true);
    region = { ...region, desired: "hk", actual: "hk" };
    run.resolve(ok(region));
    await settle();
    expect(caption("Internet region")).toBe("Outbound via HK through Managed Edge");
    expect(option("Internet region", "HK").classList.contains("on")).toBe(true);
  });

  it("a region command that hangs frees Disconnect after 60 s and its late answer replaces the notice", async () => {
    await start();
    const run = deferred<unknown>();
    bridge.on("run_cli", (a) => ((a.args as string[])[1] === "us" ? run.promise : answer(a.args as string[])));
    option("Internet region", "US").click();
    await settle();
    await advance(60_000);
    expect(app.state.ui.action_in_flight).toBe(false);
    expect(panel().querySelector<HTMLButtonElement>(".homehead .connect-action")!.disabled).toBe(false);
    expect(panel().querySelector(".errorbox .error")?.textContent).toBe(
      "This action is still running in the background. Its result will appear here when ready.",
    );
    run.resolve(cli_failure("the US edge refused", "region-unavailable"));
    await settle();
    expect(panel().querySelector(".errorbox .error")?.textContent).toBe("the US edge refused");
  });

  it("a failed choice shows the program's message at the end of the home view", async () => {
    await start();
    bridge.on("run_cli", (a) => ((a.args as string[])[1] === "de" ? cli_failure("not on your plan", "region-not-allowed") : answer(a.args as string[])));
    option("Internet region", "DE").click();
    await settle();
    const box = panel().querySelector(".errorbox")!;
    expect(box.querySelector(".error")?.textContent).toBe("not on your plan");
    expect(box.nextElementSibling?.classList.contains("homefoot")).toBe(true);
    expect(option("Internet region", "DE").classList.contains("pending")).toBe(false);
  });

  it("choosing TUN from Proxy asks first and offers Stay on Proxy; Off from TUN does not ask", async () => {
    await start();
    option("Device traffic", "TUN").click();
    await settle();
    expect(dialog_title()).toBe("Switch to TUN?");
    answer_dialog("Stay on Proxy");
    await settle();
    expect(bridge.cli_args()).not.toContainEqual(["network", "tun", "--json"]);
    current = connected({ network: "tun" });
    await app.poll.request_refresh();
    await settle();
    option("Device traffic", "Off").click();
    await settle();
    expect(dialog_title()).toBeNull();
    expect(bridge.cli_args()).toContainEqual(["network", "off", "--json"]);
  });

  it("while connected a traffic change is pending until the status shows it", async () => {
    await start();
    const run = deferred<unknown>();
    bridge.on("run_cli", (a) => ((a.args as string[])[0] === "network" ? run.promise : answer(a.args as string[])));
    option("Device traffic", "Off").click();
    await settle();
    expect(option("Device traffic", "Off").classList.contains("pending")).toBe(true);
    expect(buttons("Device traffic").every((b) => b.disabled)).toBe(true);
    current = connected({ network: "off" });
    run.resolve(ok({ network: "off" }));
    await settle();
    expect(option("Device traffic", "Off").classList.contains("pending")).toBe(false);
    expect(option("Device traffic", "Off").classList.contains("on")).toBe(true);
  });

  it("while disconnected a traffic change shows no spinner and the caption says it is saved", async () => {
    current = status({ network: "tun" });
    await start();
    expect(caption("Device traffic")).toBe("Saved for next connection · All traffic incl. UDP & IPv6 · DNS protected");
    const run = deferred<unknown>();
    bridge.on("run_cli", (a) => ((a.args as string[])[0] === "network" ? run.promise : answer(a.args as string[])));
    option("Device traffic", "Off").click();
    await settle();
    expect(control("Device traffic").querySelector(".spin")).toBeNull();
  });

  it("a routing choice shows at once, pending while it runs, and a failure drops it", async () => {
    await start();
    const run = deferred<unknown>();
    bridge.on("run_cli", (a) => ((a.args as string[])[0] === "routing" ? run.promise : answer(a.args as string[])));
    option("Routing", "Global").click();
    await settle();
    expect(bridge.cli_args()).toContainEqual(["routing", "global", "--wait", "45s", "--json"]);
    expect(option("Routing", "Global").classList.contains("pending")).toBe(true);
    expect(caption("Routing")).toBe("2 custom rules");
    run.resolve(cli_failure("routing busy"));
    await settle();
    expect(option("Routing", "Smart").classList.contains("on")).toBe(true);
    expect(control("Routing").nextElementSibling?.querySelector(".error")?.textContent).toBe("routing busy");
  });

  it("on Proxy, Learn more opens the note; with capture degraded it is not offered", async () => {
    await start();
    const link = [...control("Device traffic").querySelectorAll("button.link")].find((b) => b.textContent === "Learn more") as HTMLButtonElement;
    link.click();
    expect(control("Device traffic").textContent).toContain("no UDP, no DNS protection.");
    expect(control("Device traffic").querySelector("button.link")?.textContent).toBe("Collapse");
    current = connected({ network: "proxy", capture_degraded: true });
    await app.poll.request_refresh();
    await settle();
    expect(caption("Device traffic")).toBe("Configured, but automatic capture is not active");
    expect(control("Device traffic").querySelector("button.link")).toBeNull();
  });
});
