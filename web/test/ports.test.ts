// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advance, cli_failure, FakeBridge, ok, settle } from "./fake_bridge";
import { choose, open_page, type_into } from "./pages_harness";

const WORKER = { id: "wk-home", name: "home-worker" };

function service(overrides: Record<string, unknown> = {}) {
  return {
    name: "ssh",
    state: "published",
    enabled: true,
    target: "127.0.0.1:22",
    port: 2223,
    worker_id: "wk-home",
    access: "private",
    expiry: "persistent",
    expires_at: "",
    duration: "",
    reason: "",
    reason_code: "",
    worker_private: { ready: true, address: "100.64.0.2:2223" },
    worker_local: { ready: true, address: "127.0.0.1:2223" },
    connections: 1,
    upload_bytes: 1200,
    download_bytes: 5400,
    ...overrides,
  };
}

function share(overrides: Record<string, unknown> = {}, config: Record<string, unknown> = {}) {
  return {
    supported: true,
    reason: "",
    config: { all_paused: false, upload_mbps: 20, download_mbps: 50, max_connections: 64, ...config },
    authority: { workers: [WORKER] },
    services: [service()],
    ...overrides,
  };
}

let current: ReturnType<typeof share>;
let bridge: FakeBridge;

function share_bridge(command: (args: string[]) => unknown = () => undefined): FakeBridge {
  return new FakeBridge().on("run_cli", (a) => {
    const args = a.args as string[];
    const special = command(args);
    if (special !== undefined) return special;
    return ok(current);
  });
}

const sent = (verb: string) => bridge.cli_args().filter((a) => a[1] === verb);

async function open() {
  const page = await open_page(bridge, "sharing", () => import("../src/views/ports/ports"));
  await advance(0);
  return page;
}

function field(page: Awaited<ReturnType<typeof open>>, label: string): HTMLInputElement & HTMLSelectElement {
  const found = [...page.body().querySelectorAll("label.field")].find((l) => l.firstElementChild?.textContent === label);
  if (!found) throw new Error(`no field ${label}`);
  return found.querySelector("input, select") as HTMLInputElement & HTMLSelectElement;
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
  current = share();
  bridge = share_bridge();
});
afterEach(() => vi.useRealTimers());

describe("field rules", () => {
  it.each<[string, boolean]>([
    ["192.168.1.20", true],
    ["172.31.0.5", true],
    ["127.0.0.1", true],
    ["10.0.0.1", true],
    ["172.15.0.1", false],
    ["192.168.1.300", false],
    ["203.0.113.5", false],
    ["192.168.01.2", false],
    ["010.0.0.1", false],
    ["192.168.1", false],
    ["192.168.1.2.3", false],
    [" 192.168.1.2", false],
    ["192.168.1.2a", false],
  ])("%s is a private IPv4 address: %s", async (text, expected) => {
    const ports = await import("../src/views/ports/share_fields");
    expect(ports.is_private_ipv4(text)).toBe(expected);
  });

  it.each<[string, boolean]>([
    ["dev-web", true],
    ["a", true],
    ["9_x", true],
    ["-ssh", false],
    ["_ssh", false],
    ["dev web", false],
    ["x".repeat(64), true],
    ["x".repeat(65), false],
    ["ssh✓", false],
  ])("%j is a port name: %s", async (text, expected) => {
    const ports = await import("../src/views/ports/share_fields");
    expect(ports.is_port_name(text)).toBe(expected);
  });

  it.each<[string, string, string | null]>([
    ["2223", "100.64.0.2:2223", "ssh -p 2223 user@100.64.0.2"],
    ["2223", "home-worker.halvoran.test:2223", "ssh -p 2223 user@home-worker.halvoran.test"],
    ["22x", "100.64.0.2:22", null],
    ["2223", "100.64.0.2;reboot:2223", null],
    ["2223", "$(id):2223", null],
    ["2223", "-oProxyCommand=x:2223", null],
    ["2223", ":2223", null],
    ["2223", "100.64.0.999:2223", null],
  ])("port %s at %s copies %s", async (port, address, command) => {
    const ports = await import("../src/views/ports/share_texts");
    expect(ports.ssh_command(port, address)).toBe(command);
  });

  it.each<[string, Record<string, string>, string]>([
    ["61 seconds ahead", { expiry: "deadline", expires_at: new Date(Date.parse("2026-03-01T12:01:01Z")).toISOString(), duration: "1h" }, "2 min left"],
    ["already past", { expiry: "deadline", expires_at: "2026-03-01T11:00:00Z", duration: "1h" }, "0 min left"],
    ["not yet published", { expiry: "deadline", expires_at: "", duration: "1h" }, "1h after publishing"],
    ["without a duration", { expiry: "deadline", expires_at: "", duration: "" }, "— after publishing"],
    ["for the session", { expiry: "session", expires_at: "", duration: "" }, "This connection session"],
    ["until disabled", { expiry: "persistent", expires_at: "", duration: "" }, "Until disabled"],
  ])("expiry %s", async (_name, s, text) => {
    const ports = await import("../src/views/ports/share_texts");
    expect(ports.expiry_text({ expiry: s.expiry!, expires_at: s.expires_at!, duration: s.duration! }, Date.parse("2026-03-01T12:00:00Z"))).toBe(text);
  });
});

describe("the list", () => {
  it("shows a service with its addresses, copy links and traffic", async () => {
    const page = await open();
    const box = page.body().querySelector(".share-service")!;
    expect(box.querySelector(".share-badge")?.textContent).toBe("Published");
    expect(box.textContent).toContain("127.0.0.1:22 → Worker :2223");
    expect(box.textContent).toContain("home-worker · Until disabled");
    expect(box.textContent).toContain("Connections: 1 · ↑ 1200 B / ↓ 5400 B");
    expect(page.buttons("Copy SSH command")).toHaveLength(2);
    const exec = vi.fn(() => true);
    document.execCommand = exec;
    page.buttons("Copy SSH command")[0]!.click();
    expect(exec).toHaveBeenCalledWith("copy");
  });

  it("offers Resume publishing whenever publishing is paused, also with no services", async () => {
    current = share({ services: [] }, { all_paused: true });
    const page = await open();
    const link = page.button("Resume publishing");
    expect(link.hidden).toBe(false);
    expect(page.body().textContent).toContain("All publishing is paused.");
    link.click();
    await settle();
    expect(sent("resume")).toEqual([["share", "resume", "--all", "--json"]]);

    current = share({ services: [] });
    bridge = share_bridge();
    const unpaused = await open();
    expect(unpaused.button("Pause all").hidden).toBe(true);
  });

  it("polls every 1,500 ms after the last poll ended and stops once the page is gone", async () => {
    const page = await open();
    const polls = () => bridge.cli_args().filter((a) => a[1] === "status").length;
    expect(polls()).toBe(1);
    await advance(1_500);
    expect(polls()).toBe(2);
    page.panel.remove();
    await advance(3_000);
    expect(polls()).toBe(2);
  });

  it("keeps the focus on the control that had it when a poll redraws the list", async () => {
    const page = await open();
    const edit = page.button("Edit");
    edit.focus();
    await advance(1_500);
    expect(edit.isConnected).toBe(false);
    expect(document.activeElement?.getAttribute("data-focus-key")).toBe("share:ssh:edit");
  });

  it.each([
    ["en", "Error: worker refused pause"],
    ["zh-CN", "操作失败：worker refused pause"],
  ])("writes a failed command into the message line in %s", async (language, line) => {
    bridge = share_bridge((args) => (args[1] === "pause" ? cli_failure("worker refused pause", "worker-refused") : undefined));
    bridge.on("get_language_preference", () => ({ preference: language, effective_locale: language }));
    current = share({ services: [service()] });
    const page = await open();
    await page.app.i18n.fetch_language_preference();
    const pause = [...page.body().querySelectorAll<HTMLButtonElement>(".share-service button")].find((b) => b.getAttribute("data-focus-key") === "share:ssh:toggle")!;
    pause.click();
    await settle();
    expect(page.body().querySelector(".share-message")?.textContent).toBe(line);
  });

  it("runs the list actions and reports a saved-but-not-published failure with the reason", async () => {
    bridge = share_bridge((args) => {
      if (args[1] === "resume" && args[2] === "ssh") {
        current = share({ services: [service({ enabled: false, state: "draft", reason: "x", reason_code: "source_unreachable" })] });
        return cli_failure("apply failed rule_saved=true", "share-apply-failed");
      }
      return undefined;
    });
    current = share({ services: [service({ enabled: false, state: "paused" })] });
    const page = await open();
    page.button("Publish port", page.body().querySelector(".share-service")!).click();
    await settle();
    expect(page.body().querySelector(".share-message")?.textContent).toBe("Saved, not published. Cannot connect to the source service.");
    page.button("Remove").click();
    await settle();
    expect(sent("remove")).toEqual([["share", "remove", "ssh", "--json"]]);
  });
});

describe("the editor", () => {
  async function new_port(page: Awaited<ReturnType<typeof open>>) {
    page.button("Publish port", page.body().querySelector(".share-heading")!).click();
  }

  it("a preset fills the ports, names a new port and sends --expires and, for Save only, --disabled", async () => {
    const page = await open();
    await new_port(page);
    expect(document.activeElement).toBe(field(page, "Port name"));
    page.button("Local Web").click();
    expect([field(page, "Port name").value, field(page, "Service port").value, field(page, "Worker port").value]).toEqual(["web", "3000", "3000"]);
    expect(document.activeElement).toBe(field(page, "Service port"));
    expect(field(page, "Publish to Worker").value).toBe("wk-home");
    expect(page.body().querySelector(".share-preview")?.textContent).toBe("Preview — not published: 127.0.0.1:3000 → home-worker:3000");
    choose(field(page, "Duration"), "1h");
    page.button("Save only").click();
    await settle();
    expect(sent("add")).toEqual([
      ["share", "add", "web", "--target", "127.0.0.1:3000", "--worker", "wk-home", "--port", "3000", "--access", "private", "--expires", "1h", "--disabled", "--json"],
    ]);
    expect(page.body().querySelector<HTMLFormElement>(".share-editor")!.hidden).toBe(true);
  });

  const IPV4 = "Enter a valid private IPv4 address.";
  it.each<[string, (page: Awaited<ReturnType<typeof open>>) => void, string, string]>([
    ["a LAN address out of range", (p) => { choose(field(p, "Service location"), "lan"); type_into(field(p, "LAN address"), "192.168.1.300"); }, "LAN address", IPV4],
    ["a public LAN address", (p) => { choose(field(p, "Service location"), "lan"); type_into(field(p, "LAN address"), "203.0.113.5"); }, "LAN address", IPV4],
    ["a LAN address with a leading zero", (p) => { choose(field(p, "Service location"), "lan"); type_into(field(p, "LAN address"), "192.168.001.5"); }, "LAN address", IPV4],
    ["no LAN address", (p) => choose(field(p, "Service location"), "lan"), "LAN address", IPV4],
    ["Worker port 1023", (p) => type_into(field(p, "Worker port"), "1023"), "Worker port", "Enter a whole number from 1024 to 65535."],
    ["a name beginning with -", (p) => type_into(field(p, "Port name"), "-web"), "Port name", "Use 1 to 64 letters, digits, hyphens or underscores, beginning with a letter or digit."],
    ["no name", (p) => type_into(field(p, "Port name"), ""), "Port name", "Use 1 to 64 letters, digits, hyphens or underscores, beginning with a letter or digit."],
    ["a service port of 0", (p) => type_into(field(p, "Service port"), "0"), "Service port", "Enter a whole number from 1 to 65535."],
    ["no Worker chosen", (p) => choose(field(p, "Publish to Worker"), ""), "Publish to Worker", "Choose a Worker"],
  ])("refuses to send %s and says why under that field, in the page's words", async (_name, spoil, label, message) => {
    const page = await open();
    await new_port(page);
    page.button("Custom TCP").click();
    type_into(field(page, "Port name"), "tcp");
    type_into(field(page, "Service port"), "8000");
    type_into(field(page, "Worker port"), "8001");
    spoil(page);
    page.button("Publish port", page.body().querySelector(".share-actions")!).click();
    await settle();
    expect(sent("add")).toEqual([]);
    expect(page.body().querySelector<HTMLFormElement>(".share-editor")!.hidden).toBe(false);
    const shown = [...page.body().querySelectorAll(".field-error")].map((node) => [node.closest("label")?.firstElementChild?.textContent, node.textContent]);
    expect(shown).toEqual([[label, message]]);
    expect(document.activeElement).toBe(field(page, label));
    // The field keeps its name; the message describes it.
    const named = field(page, label);
    expect(named.getAttribute("aria-describedby")).toBe(page.body().querySelector(".field-error")!.id);
    expect(named.getAttribute("aria-labelledby")?.split(" ").map((id) => document.getElementById(id)?.textContent)[0]).toBe(label);
  });

  it("in Simplified Chinese the editor's and the limits' messages are the page's own", async () => {
    bridge.on("get_language_preference", () => ({ preference: "zh-CN", effective_locale: "zh-CN" }));
    const page = await open();
    await page.app.i18n.fetch_language_preference();
    await page.app.frame.render_page(page.panel, "sharing");
    await advance(0);
    page.button("发布端口", page.body().querySelector(".share-heading")!).click();
    type_into(field(page, "端口名称"), "_x");
    type_into(field(page, "服务端口"), "70000");
    page.button("发布端口", page.body().querySelector(".share-actions")!).click();
    await settle();
    const texts = () => [...page.body().querySelectorAll(".field-error")].map((node) => node.textContent);
    expect(texts()).toEqual(["请使用 1 到 64 个字母、数字、连字符或下划线，并以字母或数字开头。", "请输入 1 到 65535 之间的整数。", "请输入 1024 到 65535 之间的整数。"]);
    expect(document.activeElement).toBe(field(page, "端口名称"));
    type_into(field(page, "端口名称"), "x");
    expect(texts()).toHaveLength(2);
    const connections = field(page, "最大连接数");
    type_into(connections, "300");
    page.button("保存限制").click();
    await settle();
    expect(texts().slice(-1)).toEqual(["请输入 1 到 256 之间的整数。"]);
    expect(document.activeElement).toBe(connections);
    expect(sent("limits")).toEqual([]);
  });

  it.each<[string, string]>([
    ["172.31.0.5", "172.31.0.5:8000"],
    ["  192.168.1.20 ", "192.168.1.20:8000"],
  ])("publishes from the LAN address %j", async (address, target) => {
    const page = await open();
    await new_port(page);
    type_into(field(page, "Port name"), "nas");
    choose(field(page, "Service location"), "lan");
    type_into(field(page, "LAN address"), address);
    type_into(field(page, "Service port"), "8000");
    type_into(field(page, "Worker port"), "8001");
    page.button("Publish port", page.body().querySelector(".share-actions")!).click();
    await settle();
    expect(sent("add")).toEqual([
      ["share", "add", "nas", "--target", target, "--worker", "wk-home", "--port", "8001", "--access", "private", "--expires", "persistent", "--json"],
    ]);
  });

  it.each<[string, string[], string[]]>([
    ["untouched duration", [], []],
    ["One hour", ["1h"], ["--expires", "1h"]],
    ["another duration and back to Keep", ["session", "keep"], []],
  ])("an edit with %s", async (_name, durations, expires) => {
    const page = await open();
    page.button("Edit").click();
    expect(page.body().querySelector(".share-editor .label")?.textContent).toBe("Edit port");
    expect(document.activeElement).toBe(field(page, "Service port"));
    expect(field(page, "Port name").readOnly).toBe(true);
    expect(field(page, "Duration").value).toBe("keep");
    expect(page.button("Save only").hidden).toBe(true);
    for (const d of durations) choose(field(page, "Duration"), d);
    page.body().querySelector<HTMLInputElement>(".share-editor input[type=checkbox]")!.click();
    page.button("Save and apply").click();
    await settle();
    expect(sent("update")).toEqual([
      ["share", "update", "ssh", "--target", "127.0.0.1:22", "--worker", "wk-home", "--port", "2223", "--access", "worker", ...expires, "--json"],
    ]);
  });

  it("while all is paused a new port can only be saved as a draft", async () => {
    current = share({}, { all_paused: true });
    const page = await open();
    await new_port(page);
    page.button("Local SSH").click();
    const main = page.button("Publish port", page.body().querySelector(".share-actions")!);
    expect(main.disabled).toBe(true);
    expect(page.body().querySelector(".share-editor")!.textContent).toContain("Use the source computer's account to sign in to SSH.");
    page.button("Save only").click();
    await settle();
    expect(sent("add")).toEqual([
      ["share", "add", "ssh", "--target", "127.0.0.1:22", "--worker", "wk-home", "--port", "2223", "--access", "private", "--expires", "persistent", "--disabled", "--json"],
    ]);
  });

  it("a failed add that the program kept as a draft turns into an edit of it", async () => {
    bridge = share_bridge((args) => {
      if (args[1] === "add") {
        current = share({ services: [service(), service({ name: "web", target: "127.0.0.1:3000", port: 8080, state: "error", reason: "port 8080 is used", reason_code: "port_unavailable" })] });
        return cli_failure("port 8080 is used rule_saved=true", "port-in-use");
      }
      return undefined;
    });
    const page = await open();
    await new_port(page);
    page.button("Local Web").click();
    type_into(field(page, "Worker port"), "8080");
    page.button("Publish port", page.body().querySelector(".share-actions")!).click();
    await settle();
    expect(page.body().querySelector(".share-message")?.textContent).toBe("Saved, not published. Worker port is occupied or unavailable. Choose another port.");
    expect(page.body().querySelector(".share-editor .label")?.textContent).toBe("Edit port");
    expect(page.button("Save and apply").disabled).toBe(false);
  });
});

describe("the limits", () => {
  it("are filled from the first status only, so typing survives the polls", async () => {
    const page = await open();
    const upload = field(page, "Upload Mbps (0 unlimited)");
    expect(upload.value).toBe("20");
    type_into(upload, "75");
    current = share({}, { upload_mbps: 5 });
    await advance(1_500);
    expect(upload.value).toBe("75");
    page.button("Save limits").click();
    await settle();
    expect(sent("limits")).toEqual([["share", "limits", "--upload-mbps", "75", "--download-mbps", "50", "--max-connections", "64", "--json"]]);
  });
});
