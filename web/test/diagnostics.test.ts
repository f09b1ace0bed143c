// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, answer_dialog, cli_failure, deferred, dialog_title, FakeBridge, ok, settle, type CliRunResult } from "./fake_bridge";
import { open_page } from "./pages_harness";

const CHECKS = [
  { name: "Command-line program", status: "CHECK_STATUS_OK", detail: "version 0.9.4", hint: "" },
  { name: "Tunnel", status: "CHECK_STATUS_WARN", detail: "not connected", hint: "Connect to bring the tunnel up" },
  { name: "Odd", status: "CHECK_STATUS_MAYBE", detail: "", hint: "" },
];

function diag_bridge(extra: (args: string[]) => unknown = () => undefined): FakeBridge {
  return new FakeBridge()
    .on("run_cli", (a) => {
      const args = a.args as string[];
      const special = extra(args);
      if (special !== undefined) return special;
      const joined = args.join(" ");
      if (joined === "doctor --json") return ok({ checks: CHECKS });
      if (joined === "status --local --json") return ok({ tunnel_owner: "the command-line client", boot_owner: "" });
      if (joined === "doctor --report --json") return ok({ report_id: "dr-51c0" });
      return ok({});
    })
    .on("get_launch_at_login", () => ({ enabled: true }))
    .on("get_tunnel_at_boot", () => ({ supported: true, installed: true, state: "active", registration: "halvoran-tunnel.service" }))
    .on("get_shell_diagnostics", () => ({ webview_runtime: "2.50.1", log_path: "/tmp/logs/halvoran-shell.log", watchdog_reloads: 1 }));
}

const open = (bridge: FakeBridge) => open_page(bridge, "diagnostics", () => import("../src/views/diagnostics/diagnostics"));

beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "setInterval", "clearInterval", "clearTimeout", "Date"] }));
afterEach(() => vi.useRealTimers());

describe("a run", () => {
  it("lists the program's checks and the three local ones, with the summary and the report", async () => {
    const bridge = diag_bridge();
    const page = await open(bridge);
    await advance(0);
    const rows = [...page.body().querySelectorAll(".checkrow")];
    expect(rows.map((r) => [r.querySelector(".checkmark")?.textContent, r.querySelector(".label")?.textContent])).toEqual([
      ["✓", "Command-line program"],
      ["⚠", "Tunnel"],
      ["·", "Odd"],
      ["✓", "Desktop login item"],
      ["✓", "Tunnel boot service"],
      ["✓", "Desktop renderer"],
    ]);
    expect(rows[1]!.querySelector(".hint")?.textContent).toBe("Connect to bring the tunnel up");
    expect(rows[4]!.querySelector(".checkdetail")?.textContent).toBe("installed · active");
    expect(rows[5]!.querySelector(".checkdetail")?.textContent).toBe("WebView runtime 2.50.1 · watchdog active · 1 reloads");
    expect(rows[5]!.querySelector(".hint")?.textContent).toBe("Shell log: /tmp/logs/halvoran-shell.log");
    expect(page.body().querySelector(".diag-summary")?.textContent).toMatch(/^Last run .+ · 4 of 6 passed$/);
    expect(page.button("Copy report").disabled).toBe(false);
    expect(page.button("Send diagnostics").disabled).toBe(false);
    expect(bridge.cli_args()).toEqual([["doctor", "--json"], ["status", "--local", "--json"]]);
  });

  it("still lists every check when nothing can be asked", async () => {
    const bridge = new FakeBridge()
      .on("run_cli", () => Promise.reject("sidecar not found at /opt/halvoran/halvoran"))
      .on("get_launch_at_login", () => Promise.reject("no body"))
      .on("get_tunnel_at_boot", () => Promise.reject("the native tunnel boot service is not available on this platform"))
      .on("get_shell_diagnostics", () => Promise.reject("nope"));
    const page = await open(bridge);
    await advance(0);
    const rows = [...page.body().querySelectorAll(".checkrow")];
    expect(rows.map((r) => r.querySelector(".label")?.textContent)).toEqual(["Diagnostics", "Desktop login item", "Tunnel boot service", "Desktop renderer"]);
    for (const row of rows) expect(row.querySelector(".checkdetail")?.textContent).toBe("could not inspect");
    expect(rows[0]!.querySelector(".hint")?.textContent).toBe("sidecar not found at /opt/halvoran/halvoran");
    expect(page.body().querySelector(".diag-summary")?.textContent).toMatch(/ · 0 of 4 passed$/);
  });

  it("shows the live activity log while the checks run", async () => {
    const doctor = deferred<CliRunResult>();
    const bridge = diag_bridge((args) => (args[0] === "doctor" && args.length === 2 ? doctor.promise : undefined));
    const page = await open(bridge);
    const log = page.body().querySelector(".activitylog")!;
    expect(page.body().querySelector(".diag-summary")?.textContent).toBe("Running checks…");
    expect(page.button("Run again").disabled).toBe(true);
    await advance(100);
    expect(log.textContent).toMatch(/CLI doctor — start/);
    doctor.resolve(ok({ checks: [] }));
    await advance(0);
    expect(page.body().querySelector(".activitylog")).toBeNull();
    expect(page.button("Run again").disabled).toBe(false);
  });

  it("builds the report text from the checks and the run's activity", async () => {
    const diagnostics = await import("../src/views/diagnostics/checks");
    const text = diagnostics.report_text(
      [
        { name: "Tunnel", status: "CHECK_STATUS_WARN", detail: "not connected", hint: "Connect first", remedy: "" },
        { name: "Odd", status: "", detail: "", hint: "", remedy: "" },
      ],
      "",
    );
    expect(text).toBe("⚠ Tunnel  not connected\n    → Connect first\n· Odd  \n\nRecent activity\nNo recent activity\n");
  });
});

describe("sending a snapshot", () => {
  it("Cancel sends nothing; after a sent snapshot the button stays off, also after Run again", async () => {
    const bridge = diag_bridge();
    const page = await open(bridge);
    await advance(0);
    page.button("Send diagnostics").click();
    await settle();
    expect(dialog_title()).toBe("Send diagnostic data?");
    answer_dialog("Cancel");
    await settle();
    expect(bridge.cli_args().filter((a) => a.includes("--report"))).toEqual([]);

    page.button("Send diagnostics").click();
    await settle();
    answer_dialog("Send diagnostics");
    await advance(0);
    expect(bridge.cli_args().filter((a) => a.includes("--report"))).toEqual([["doctor", "--report", "--json"]]);
    expect(page.body().querySelector(".diag-report-status")?.textContent).toBe("Sent · reference dr-51c0 Send feedback about this report");
    expect([page.button("Sent").disabled]).toEqual([true]);
    page.button("Run again").click();
    await advance(0);
    expect(page.button("Sent").disabled).toBe(true);

    page.button("Send feedback about this report").click();
    expect(page.body().textContent).toContain("linked to diagnostic report dr-51c0");
  });

  it("a failed send can be tried again", async () => {
    const bridge = diag_bridge((args) => (args.includes("--report") ? cli_failure("upload limit reached", "rate-limited") : undefined));
    const page = await open(bridge);
    await advance(0);
    page.button("Send diagnostics").click();
    await settle();
    answer_dialog("Send diagnostics");
    await advance(0);
    expect(page.body().querySelector(".diag-report-status .error")?.textContent).toBe("upload limit reached×");
    expect(page.button("Send diagnostics").disabled).toBe(false);
  });
});

describe("remedies", () => {
  const takeover = [{ name: "Tunnel owner", status: "CHECK_STATUS_WARN", detail: "run elsewhere", hint: "x", remedy: "REMEDY_TAKEOVER_TUNNEL" }];

  it("moves the tunnel here only after both confirmations, through the elevated copy", async () => {
    const bridge = diag_bridge((args) => (args.join(" ") === "doctor --json" ? ok({ checks: takeover }) : undefined)).on("run_elevated", () => ({
      status: "denied",
      detail: "",
    }));
    const page = await open(bridge);
    await advance(0);
    const row = page.body().querySelector(".checkrow")!;
    expect(row.querySelector(".hint")).toBeNull();
    page.button("Run the tunnel from this app").click();
    await settle();
    expect(document.querySelector(".overlay .modal-body")?.textContent).toContain("run by the command-line client.");
    answer_dialog("Cancel");
    await settle();
    page.button("Run the tunnel from this app").click();
    await settle();
    answer_dialog("Move it here");
    await settle();
    expect(dialog_title()).toBe("Moving the tunnel needs administrator access");
    answer_dialog("Cancel");
    await settle();
    expect(bridge.of("run_elevated")).toEqual([]);

    page.button("Run the tunnel from this app").click();
    await settle();
    answer_dialog("Move it here");
    await settle();
    answer_dialog("Continue");
    await advance(0);
    expect(bridge.of("run_elevated").map((c) => c.args)).toEqual([{ args: ["connect", "--restart"] }]);
    expect(page.body().querySelector(".remedy-outcome")?.textContent).toBe("Administrator access was declined — nothing changed.");
  });
});

describe("the enhanced test", () => {
  it.each<[number, number]>([
    [0, 1],
    [7_999, 1],
    [8_000, 2],
    [16_000, 3],
    [24_000, 4],
    [90_000, 4],
  ])("after %i ms the log shows %i phases", async (ms, phases) => {
    const diagnostics = await import("../src/views/diagnostics/enhanced");
    expect(diagnostics.enhanced_phases_at(ms)).toHaveLength(phases);
  });

  it("asks, shows the phases as they come, then sends the results", async () => {
    const enhanced = deferred<CliRunResult>();
    const bridge = diag_bridge((args) => (args.includes("--enhanced") ? enhanced.promise : undefined));
    const page = await open(bridge);
    await advance(0);
    page.button("Enhanced diagnostics").click();
    expect(page.body().textContent).toContain("Enhanced network diagnostics");
    page.button("Start enhanced test").click();
    await settle();
    answer_dialog("Cancel");
    await settle();
    expect(bridge.cli_args().filter((a) => a.includes("--enhanced"))).toEqual([]);
    page.button("Start enhanced test").click();
    await settle();
    answer_dialog("Start enhanced test");
    await settle();
    const log = () => page.body().querySelector(".activitylog")?.textContent ?? "";
    expect(log()).toBe("Preparing the network check…");
    expect(page.button("Start enhanced test").disabled).toBe(true);
    await advance(8_000);
    expect(log().split("\n")).toHaveLength(2);
    await advance(16_000);
    expect(log().split("\n")).toHaveLength(4);
    enhanced.resolve(ok({ status: "completed" }));
    await advance(0);
    expect(bridge.cli_args().filter((a) => a[0] === "doctor" && a.length > 2)).toEqual([
      ["doctor", "--enhanced", "--json"],
      ["doctor", "--report", "--json"],
    ]);
    expect(page.body().textContent).toBe("Enhanced diagnostics completeResults were sent automatically · reference dr-51c0");
    expect(page.foot().childElementCount).toBe(0);
  });
});
