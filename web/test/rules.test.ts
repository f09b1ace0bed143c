// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cli_failure, deferred, FakeBridge, ok, settle, type CliRunResult } from "./fake_bridge";
import { open_page, type_into } from "./pages_harness";

const RULES = {
  apply_state: "applied",
  rules: [
    { index: 1, match: "DOMAIN-SUFFIX,example.com", action: "worker" },
    { index: 2, match: "IP-CIDR,10.0.0.0/8", action: "direct" },
  ],
};

let bridge: FakeBridge;
let routing_answers: number;

function rules_bridge(add: (line: string) => CliRunResult = () => ok({})): FakeBridge {
  routing_answers = 0;
  return new FakeBridge().on("run_cli", (a) => {
    const args = a.args as string[];
    if (args.join(" ") === "routing --json") {
      routing_answers++;
      return ok(RULES);
    }
    if (args[1] === "rule" && args[2] === "add") return add(args[3]!);
    return ok({});
  });
}

const open = () => open_page(bridge, "rules", () => import("../src/views/rules/rules"));

beforeEach(() => {
  bridge = rules_bridge();
});
afterEach(() => vi.useRealTimers());

describe("adding pasted rule lines", () => {
  // The program's rules: each add that it takes shows in the next list; it refuses "b.com".
  function program_bridge(): { bridge: FakeBridge; held: Array<{ match: string; action: string }> } {
    const held = RULES.rules.map(({ match, action }) => ({ match, action }));
    routing_answers = 0;
    const fake = new FakeBridge().on("run_cli", (a) => {
      const args = a.args as string[];
      if (args.join(" ") === "routing --json") {
        routing_answers++;
        return ok({ apply_state: "applied", rules: held.map((rule, at) => ({ index: at + 1, ...rule })) });
      }
      if (args[2] === "add") {
        if (args[3] === "b.com") return cli_failure("cannot read the rule line: b.com", "invalid-rule");
        held.push({ match: `DOMAIN-SUFFIX,${args[3]!}`, action: "worker" });
      }
      if (args[2] === "rm") held.splice(Number(args[3]) - 1, 1);
      return ok({});
    });
    return { bridge: fake, held };
  }

  it.each<[string, string, string[], string, number, boolean]>([
    ["a failure part-way keeps the failed line and the rest, and lists what was added", "a.com\n  b.com \n\nc.com", ["a.com", "b.com"], "b.com\nc.com", 2, false],
    ["a failure at the first line changes nothing, so nothing is read again", "b.com\nc.com", ["b.com"], "b.com\nc.com", 1, false],
    ["adds every line and empties the box", " a.com\r\nc.com\n", ["a.com", "c.com"], "", 2, true],
    ["adds nothing for blank lines and reloads", " \n\n ", [], "", 2, true],
  ])("%s", async (_name, text, sent, left, lists, reloaded) => {
    const program = program_bridge();
    bridge = program.bridge;
    const page = await open();
    const area = page.body().querySelector<HTMLTextAreaElement>(".addbox textarea")!;
    type_into(area, text);
    area.focus();
    page.button("Add").click();
    await settle(40);
    const adds = bridge.cli_args().filter((a) => a[2] === "add");
    expect(adds).toEqual(sent.map((line) => ["routing", "rule", "add", line, "--wait", "45s"]));
    expect(routing_answers).toBe(lists);
    // The list is what the program holds now, whether the page was drawn again or only its list.
    const matches = [...page.body().querySelectorAll(".listrow.rule .mono")].map((m) => m.textContent);
    expect(matches).toEqual(program.held.map((rule) => rule.match));
    const shown = page.body().querySelector<HTMLTextAreaElement>(".addbox textarea")!;
    expect(shown.value).toBe(left);
    if (!reloaded) {
      // The box the user typed into stays, with the focus, and the error names the line.
      expect(shown).toBe(area);
      expect(document.activeElement).toBe(area);
      expect(page.body().querySelector(".addbox .error")?.textContent).toBe("b.com\ncannot read the rule line: b.com×");
      expect(page.button("Add").disabled).toBe(false);
    }
  });

  it("the rules added before a failure can be removed from the list at once", async () => {
    bridge = program_bridge().bridge;
    const page = await open();
    type_into(page.body().querySelector<HTMLTextAreaElement>(".addbox textarea")!, "a.com\nb.com");
    page.button("Add").click();
    await settle(40);
    page.body().querySelector<HTMLButtonElement>('button.x[aria-label="Remove rule 3"]')!.click();
    await settle(40);
    expect(bridge.cli_args().filter((a) => a[2] === "rm")).toEqual([["routing", "rule", "rm", "3", "--wait", "45s"]]);
    expect([...page.body().querySelectorAll(".listrow.rule .mono")].map((m) => m.textContent)).toEqual(RULES.rules.map((r) => r.match));
  });
});

describe("removing a rule", () => {
  it("disables every remove button while one runs, and a failure gives them all back", async () => {
    const removal = deferred<CliRunResult>();
    bridge = rules_bridge();
    bridge.on("run_cli", (a) => {
      const args = a.args as string[];
      if (args[2] === "rm") return removal.promise;
      routing_answers++;
      return ok(RULES);
    });
    const page = await open();
    const [first, second] = [...page.body().querySelectorAll<HTMLButtonElement>("button.x")];
    expect(first!.getAttribute("aria-label")).toBe("Remove rule 1");
    second!.click();
    first!.click();
    await settle();
    expect(bridge.cli_args().filter((a) => a[2] === "rm")).toEqual([["routing", "rule", "rm", "2", "--wait", "45s"]]);
    expect([first!.disabled, second!.disabled]).toEqual([true, true]);
    expect(second!.getAttribute("aria-label")).toBe("Removing rule 2…");
    removal.resolve(cli_failure("there is no rule 2", "rule-not-found"));
    await settle();
    expect([first!.disabled, second!.disabled]).toEqual([false, false]);
    expect(second!.getAttribute("aria-label")).toBe("Remove rule 2");
    const slots = [...page.body().querySelectorAll(".rule-error")];
    expect(slots.map((s) => s.textContent)).toEqual(["", "there is no rule 2×"]);
    expect(document.activeElement).toBe(second);
  });

  // The rules are numbered anew after a removal, as the program does.
  it.each<[string, number, number, string | null]>([
    ["the row that takes the removed one's place", 3, 1, "IP-CIDR,10.0.0.0/8"],
    ["the row before when the last one went", 3, 3, "IP-CIDR,10.0.0.0/8"],
    ["the box for new rules when no rule is left", 1, 1, null],
  ])("puts the focus on %s", async (_name, count, removed, focused_match) => {
    const rules = [
      { match: "DOMAIN-SUFFIX,example.com", action: "worker" },
      { match: "IP-CIDR,10.0.0.0/8", action: "direct" },
      { match: "DOMAIN,github.com", action: "worker" },
    ].slice(0, count);
    bridge = new FakeBridge().on("run_cli", (a) => {
      const args = a.args as string[];
      if (args[2] === "rm") rules.splice(Number(args[3]) - 1, 1);
      return ok({ apply_state: "applied", rules: rules.map((rule, at) => ({ index: at + 1, ...rule })) });
    });
    const page = await open();
    const button = page.body().querySelector<HTMLButtonElement>(`button.x[aria-label="Remove rule ${removed}"]`)!;
    button.focus();
    button.click();
    await settle(40);
    const focused = document.activeElement as HTMLElement;
    if (focused_match === null) expect(focused.matches(".addbox textarea")).toBe(true);
    else expect(focused.closest(".rule")?.textContent).toContain(focused_match);
  });
});

describe("testing a destination", () => {
  it.each<[string, Record<string, unknown>, string, string]>([
    [
      "a custom rule before connecting",
      { matched_by: "user-rule", rule_index: 1, match: "DOMAIN-SUFFIX,example.com", action: "worker", runtime: "not-running" },
      "→ rule 1 (DOMAIN-SUFFIX,example.com) → worker · applies after connect",
      "Reason: user-rule",
    ],
    [
      "the smart policy with its revision",
      { matched_by: "smart-policy", action: "direct", runtime: "running", reason: "local site", smart_policy: "smart-standard-v1", smart_policy_revision: 3 },
      "→ smart-policy → direct",
      "Reason: local site · smart-standard-v1 r3",
    ],
    [
      "manual proxy without a revision",
      { matched_by: "global-mode", action: "worker", runtime: "manual-proxy", smart_policy: "smart-cn-v1" },
      "→ global-mode → worker · automatic capture off; manual proxy only",
      "Reason: global-mode · smart-cn-v1",
    ],
  ])("shows %s", async (_name, data, line, reason) => {
    bridge.on("run_cli", (a) => ((a.args as string[])[1] === "test" ? ok(data) : ok(RULES)));
    const page = await open();
    const field = page.body().querySelector<HTMLInputElement>(".testbox input")!;
    type_into(field, "  example.com ");
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await settle();
    expect(bridge.cli_args().at(-1)).toEqual(["routing", "test", "example.com", "--wait", "45s", "--json"]);
    expect(page.body().querySelector(".testbox .result")?.textContent).toBe(line);
    expect(page.body().querySelector(".testbox .result + .caption")?.textContent).toBe(reason);
  });

  it("sends nothing for a blank field", async () => {
    const page = await open();
    type_into(page.body().querySelector<HTMLInputElement>(".testbox input")!, "   ");
    page.button("Test").click();
    await settle();
    expect(bridge.cli_args()).toEqual([["routing", "--json"]]);
  });

  it("shows the pending and failed policy states", async () => {
    bridge.on("run_cli", () => ok({ apply_state: "fail_closed", rules: [] }));
    const page = await open();
    expect(page.body().querySelector(".error")?.textContent).toBe(
      "The saved routing policy is not active. Run Diagnostics before relying on these rules.",
    );
    expect(page.body().textContent).toContain("No custom rules yet.");
  });
});

describe("a rules change from the command line", () => {
  it.each([
    ["an empty rule box draws the page again with the new rules", "", 2],
    ["typed lines are kept: the page is not drawn again", "github.com", 1],
  ])("%s", async (_name, typed, routing_reads) => {
    vi.useFakeTimers({ now: new Date("2024-05-01T10:00:00Z") });
    const { boot, status } = await import("./fixtures");
    let revision = 4;
    let change: Record<string, unknown> | undefined;
    routing_answers = 0;
    bridge = new FakeBridge().on("run_cli", (a) => {
      const args = a.args as string[];
      if (args[0] === "status") return ok(status({ profile_revision: revision, last_profile_change: change }));
      if (args.join(" ") === "routing --json") {
        routing_answers++;
        return ok(RULES);
      }
      return ok({});
    });
    const app = await boot(bridge);
    await import("../src/views/rules/rules");
    app.frame.open_view("rules");
    await settle();
    expect(routing_answers).toBe(1);
    type_into(document.querySelector<HTMLTextAreaElement>(".addbox textarea")!, typed);

    revision = 5;
    change = { source: "cli", revision: 5, operation_id: "op-1", changed_at_unix_ms: Date.now(), kind: "rules" };
    await app.poll.request_refresh();
    await settle();
    expect(routing_answers).toBe(routing_reads);
    expect(document.querySelector<HTMLTextAreaElement>(".addbox textarea")!.value).toBe(typed);
  });
});
