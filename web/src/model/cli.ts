// Runs of the command-line program through the shell, and how their output is read: exit code 0
// is success; a failure is described by the program's error object when it printed one.

import { invoke } from "../bridge/bridge";
import { begin_activity, cli_activity_label, log_activity_done, scrub_error_text } from "./activity";
import { CliError } from "./errors";
import { as_text, is_object, scan_json_objects, type JsonObject } from "../bridge/json_scan";

export const CLI_ERROR_SCHEMA = "halvoran.cli.error/v1";

export interface CliRunResult {
  code: number | null;
  stdout: string;
  stderr: string;
}

export interface CliEnvelope {
  data?: unknown;
  schema?: unknown;
  [key: string]: unknown;
}

function read_run_result(answer: unknown): CliRunResult {
  const record = is_object(answer) ? answer : {};
  return {
    code: typeof record.code === "number" ? record.code : null,
    stdout: as_text(record.stdout),
    stderr: as_text(record.stderr),
  };
}

/** The error rule: the first error object in standard output, else the trimmed streams. */
export function cli_error_from_output(stdout: string, stderr: string, code: number | null): CliError {
  const envelope = scan_json_objects(stdout).find((o) => o.schema === CLI_ERROR_SCHEMA);
  if (envelope) {
    const data: JsonObject = is_object(envelope.data) ? envelope.data : {};
    return new CliError(as_text(data.message), code, as_text(data.reason), as_text(data.hint));
  }
  const message = stderr.trim() || stdout.trim();
  return new CliError(message, code, "", "");
}

/** Runs the program; resolves to its standard output, or throws a `CliError` for a failed run. */
export async function run_cli_command(args: readonly string[], deadline_ms?: number): Promise<string> {
  const label = cli_activity_label(args);
  const activity = label ? begin_activity(label) : null;
  // The bridge writes the arguments out as it is called, so the caller's list is sent as it is.
  const request: Record<string, unknown> = { args };
  if (deadline_ms !== undefined) request.timeoutMs = deadline_ms;
  let result: CliRunResult;
  try {
    result = read_run_result(await invoke("run_cli", request));
  } catch (error) {
    if (activity) {
      activity.failed();
      log_activity_done(`${label} error ${scrub_error_text(error)}`);
    }
    throw error;
  }
  if (result.code !== 0) {
    const error = cli_error_from_output(result.stdout, result.stderr, result.code);
    if (activity) {
      activity.failed();
      log_activity_done(
        `${label} error exit=${result.code ?? "none"} reason=${error.reason || "none"} ${scrub_error_text(error)}`,
      );
    }
    throw error;
  }
  activity?.done();
  return result.stdout;
}

/** Reads the whole output of a run with "--json" as one envelope (a parse error is thrown). */
export function read_cli_envelope(stdout: string): CliEnvelope {
  const parsed: unknown = JSON.parse(stdout);
  return (is_object(parsed) ? parsed : {}) as CliEnvelope;
}

/** Runs the program with "--json" and reads its whole output as one envelope. */
export async function run_cli_json(...args: string[]): Promise<CliEnvelope> {
  return read_cli_envelope(await run_cli_command([...args, "--json"]));
}

/** For commands that print their record also when they fail (the diagnostics report). */
export async function run_cli_report(...args: string[]): Promise<CliEnvelope> {
  const activity = begin_activity(`CLI ${args[0] ?? "report"}`);
  let result: CliRunResult;
  try {
    result = read_run_result(await invoke("run_cli", { args: [...args, "--json"] }));
  } catch (error) {
    activity.failed(error);
    throw error;
  }
  const report = scan_json_objects(result.stdout).find((o) => "data" in o && o.schema !== CLI_ERROR_SCHEMA);
  if (report) {
    activity.done();
    return report as CliEnvelope;
  }
  const error = cli_error_from_output(result.stdout, result.stderr, result.code);
  activity.failed(error);
  throw error;
}
