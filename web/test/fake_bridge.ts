// A stand-in for the shell's native bridge: answers commands through handlers the test sets,
// remembers every call, delivers events and channel messages on request.

import { afterAll, expect, vi } from "vitest";
import { flush_vectors, record_vector } from "./cli_vectors";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export type Handler = (args: Record<string, unknown>) => unknown;

export interface CliRunResult {
  code: number | null;
  stdout: string;
  stderr: string;
}

export function ok(data: unknown): CliRunResult {
  return { code: 0, stdout: JSON.stringify({ schema: "halvoran.cli.status/v1", data }), stderr: "" };
}

export function cli_failure(message: string, reason = "", code = 1, prefix = "", hint = ""): CliRunResult {
  const error = { schema: "halvoran.cli.error/v1", data: { message, reason, hint } };
  return { code, stdout: `${prefix}${JSON.stringify(error)}\n`, stderr: "" };
}

/**
 * A failure of a vector without "--json" for which the program still prints its error object
 * (the account deletion), as the stand-in program answers it: the object on standard output,
 * the text on standard error.
 */
export function cli_failure_without_json(message: string, reason: string, hint: string): CliRunResult {
  const error = { schema: "halvoran.cli.error/v1", data: { message, reason, hint } };
  return { code: 1, stdout: `${JSON.stringify(error)}\n`, stderr: `error: ${message}\nhint: ${hint}\n` };
}

export class FakeBridge {
  readonly calls: Call[] = [];
  /**
   * Whether the vectors go into the contract dump. Tests that feed the runners made-up vectors
   * turn this off; everything the views and actions send stays recorded.
   */
  constructor(private readonly record_vectors = true) {}

  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  readonly channels: Array<{ ref: { channel: number }; deliver: (message: unknown) => void }> = [];

  /** Answers `cmd` with the handler's value (a throw or a rejected promise rejects the call). */
  on(cmd: string, handler: Handler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  /** Like `on`, but keeps a handler the test has already set. */
  on_default(cmd: string, handler: Handler): this {
    if (!this.handlers.has(cmd)) this.handlers.set(cmd, handler);
    return this;
  }

  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    // A copy, as the real bridge serialises the arguments when the call is made.
    const copy = JSON.parse(JSON.stringify(args ?? {})) as Record<string, unknown>;
    this.calls.push({ cmd, args: copy });
    if (this.record_vectors && (cmd === "run_cli" || cmd === "run_elevated")) record_vector(cmd, copy.args);
    const handler = this.handlers.get(cmd);
    if (!handler) return Promise.resolve(null);
    return new Promise((resolve) => resolve(handler(args)));
  }

  listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return Promise.resolve(() => set.delete(handler));
  }

  channel(onMessage: (message: unknown) => void): unknown {
    const ref = { channel: this.channels.length + 1 };
    this.channels.push({ ref, deliver: onMessage });
    return ref;
  }

  emit(event: string, payload: unknown = null): void {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  listening(event: string): boolean {
    return (this.listeners.get(event)?.size ?? 0) > 0;
  }

  of(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /** The argument vectors of every `run_cli` call so far. */
  cli_args(): string[][] {
    return this.of("run_cli").map((c) => c.args.args as string[]);
  }

  clear(): void {
    this.calls.length = 0;
  }
}

/** Lets pending promise callbacks run (also under fake timers). */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

/** Advances fake time and lets the callbacks it released run. */
export async function advance(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
}

export function expect_no_call(bridge: FakeBridge, cmd: string): void {
  expect(bridge.of(cmd)).toEqual([]);
}

afterAll(() => {
  flush_vectors(expect.getState().testPath ?? "unknown");
});

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Clicks the button of the open dialog whose text is `label`. */
export function answer_dialog(label: string): void {
  const overlay = document.querySelector(".overlay");
  if (!overlay) throw new Error("no dialog is open");
  const target = [...overlay.querySelectorAll("button")].find((b) => b.textContent === label);
  if (!target) throw new Error(`the dialog has no "${label}" button`);
  target.click();
}

export function dialog_title(): string | null {
  return document.querySelector(".overlay .modal-title")?.textContent ?? null;
}
