import { afterEach, describe, expect, it } from "vitest";
import { setBridge, type NativeBridge } from "../src/bridge/bridge";
import { cli_error_from_output, run_cli_command, run_cli_json, run_cli_report } from "../src/model/cli";
import { CliError } from "../src/model/errors";
import { same_json, scan_json_objects } from "../src/bridge/json_scan";
import { cli_failure, FakeBridge, ok } from "./fake_bridge";

describe("scan_json_objects", () => {
  it.each<[string, string, unknown[]]>([
    ["one object", '{"a":1}', [{ a: 1 }]],
    ["log text around objects", 'starting\n{"a":1} then {"b":{"c":2}}\ndone', [{ a: 1 }, { b: { c: 2 } }]],
    ["braces inside strings", '{"msg":"a } and { b","n":"\\"}"}', [{ msg: "a } and { b", n: '"}' }]],
    ["a quoted brace in the log text is not an object", 'warn "{not json}" {"a":1}', [{ a: 1 }]],
    ["escaped backslash before a closing quote", '{"p":"C:\\\\"} {"q":2}', [{ p: "C:\\" }, { q: 2 }]],
    ["no JSON at all", "plain failure text", []],
    ["a piece that does not parse ends the walk", '{"a":1} {bad} {"b":2}', [{ a: 1 }]],
    ["a stray closing brace ends the walk", '{"a":1} } {"b":2}', [{ a: 1 }]],
    ["an unfinished object is dropped", '{"a":1} {"b":', [{ a: 1 }]],
  ])("%s", (_name, text, expected) => {
    expect(scan_json_objects(text)).toEqual(expected);
  });
});

describe("same_json", () => {
  // JSON.stringify is the judge, except that the order of object members does not count.
  it.each<[string, unknown, unknown, boolean]>([
    ["equal texts and numbers", ["a", 1, true], ["a", 1, true], true],
    ["a different number", { rules: 2 }, { rules: 3 }, false],
    ["a number and its text", [1], ["1"], false],
    ["undefined and null in a list", [undefined], [null], true],
    ["a member that is undefined and an absent one", { a: 1, b: undefined }, { a: 1 }, true],
    ["a member that is null and an absent one", { a: 1, b: null }, { a: 1 }, false],
    ["members in another order", { a: 1, b: [2, { c: 3 }] }, { b: [2, { c: 3 }], a: 1 }, true],
    ["a deeper difference", { b: [2, { c: 3 }] }, { b: [2, { c: 4 }] }, false],
    ["an extra member on either side", { a: 1 }, { a: 1, b: 2 }, false],
    ["lists of other lengths", [1, 2], [1, 2, 3], false],
    ["a list and an object", [], {}, false],
    ["null and an object", null, {}, false],
    ["false and null", false, null, false],
  ])("%s", (_name, a, b, same) => {
    expect([same_json(a, b), same_json(b, a)]).toEqual([same, same]);
    if (!_name.includes("another order")) expect(JSON.stringify(a) === JSON.stringify(b)).toBe(same);
  });
});

describe("the error rule", () => {
  it("reads the program's error object behind log text", () => {
    const out = 'INFO dialing "peer {x}"\n{"schema":"halvoran.cli.status/v1","data":{}}\n{"schema":"halvoran.cli.error/v1","data":{"message":"daemon not running","reason":"daemon-down","hint":"start it"}}';
    const error = cli_error_from_output(out, "some stderr", 3);
    expect(error).toMatchObject({ message: "daemon not running", reason: "daemon-down", hint: "start it", exitCode: 3 });
  });

  it.each([
    ["standard error when there is no error object", "noise", "  broken pipe \n", "broken pipe"],
    ["standard output when standard error is empty", "  only stdout  ", "", "only stdout"],
  ])("falls back to %s", (_name, stdout, stderr, message) => {
    expect(cli_error_from_output(stdout, stderr, 1)).toMatchObject({ message, reason: "", hint: "" });
  });

  it("leaves absent reason and hint empty", () => {
    const error = cli_error_from_output('{"schema":"halvoran.cli.error/v1","data":{"message":"m"}}', "", 1);
    expect(error).toMatchObject({ message: "m", reason: "", hint: "" });
  });
});

describe("the runners", () => {
  let bridge: FakeBridge;
  const use = (): FakeBridge => {
    bridge = new FakeBridge(false);
    setBridge(bridge as unknown as NativeBridge);
    return bridge;
  };
  afterEach(() => setBridge(null));

  it("sends a deadline only when one is given", async () => {
    use().on("run_cli", () => ok({}));
    await run_cli_command(["connect", "--json"]);
    await run_cli_command(["disconnect", "--json"], 60_000);
    expect(bridge.of("run_cli").map((c) => c.args)).toEqual([
      { args: ["connect", "--json"] },
      { args: ["disconnect", "--json"], timeoutMs: 60_000 },
    ]);
  });

  it.each([
    ["a non-zero code", { code: 2, stdout: "", stderr: "boom" }, 2],
    ["no exit code at all", { code: null, stdout: "", stderr: "killed" }, null],
  ])("throws a CliError for %s", async (_name, result, code) => {
    use().on("run_cli", () => result);
    const error = await run_cli_command(["connect", "--json"]).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(CliError);
    expect(error).toMatchObject({ exitCode: code });
  });

  it("passes a rejected invocation on unchanged", async () => {
    use().on("run_cli", () => Promise.reject("command not allowed"));
    await expect(run_cli_command(["nope"])).rejects.toBe("command not allowed");
  });

  it("run_cli_json parses the whole output, and fails on anything else", async () => {
    use().on("run_cli", (a) => ((a.args as string[])[0] === "good" ? ok({ x: 1 }) : { code: 0, stdout: "log\n{}", stderr: "" }));
    expect((await run_cli_json("good")).data).toEqual({ x: 1 });
    await expect(run_cli_json("bad")).rejects.toBeInstanceOf(SyntaxError);
  });

  it("run_cli_report takes the first record even from a failed run", async () => {
    const report = { schema: "halvoran.cli.doctor/v1", data: { checks: [] } };
    use().on("run_cli", () => ({ code: 1, stdout: `checking…\n${JSON.stringify(report)}`, stderr: "" }));
    expect(await run_cli_report("doctor")).toEqual(report);
    expect(bridge.cli_args()).toEqual([["doctor", "--json"]]);
  });

  it("run_cli_report without a record throws the program's error", async () => {
    use().on("run_cli", () => cli_failure("no daemon", "daemon-down"));
    await expect(run_cli_report("doctor")).rejects.toMatchObject({ message: "no daemon", reason: "daemon-down" });
  });
});
