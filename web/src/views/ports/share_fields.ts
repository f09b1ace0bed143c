// The port editor's values, the rules its fields keep and the command line a save sends. Pure;
// the editor shows a broken rule under its field in the page's words.

import type { Values } from "../../texts/i18n";

export const LOCAL_SOURCE = "127.0.0.1";

const PORT_NAME = /^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$/;

export function is_port_name(text: string): boolean {
  return PORT_NAME.test(text);
}

/** Four groups of 1 to 3 digits, 0 to 255 each, without leading zeros, in a private range. */
export function is_private_ipv4(text: string): boolean {
  const groups = text.split(".");
  if (groups.length !== 4) return false;
  const values: number[] = [];
  for (const group of groups) {
    if (!/^\d{1,3}$/.test(group)) return false;
    // "010" reads as octal to some programs and as decimal to others: refuse it.
    if (group.length > 1 && group.startsWith("0")) return false;
    const value = Number(group);
    if (value > 255) return false;
    values.push(value);
  }
  const [a, b] = values as [number, number, number, number];
  return a === 10 || a === 127 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168);
}

/** A whole number from `min` to `max` written in plain digits, or null. */
export function port_number(text: string, min: number, max: number): number | null {
  const trimmed = text.trim();
  if (!/^\d{1,5}$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return value >= min && value <= max ? value : null;
}

export interface EditorValues {
  name: string;
  duration: string; // "persistent", "1h", "session" or "keep"
  location: "local" | "lan";
  lan_address: string;
  service_port: string;
  worker: string;
  worker_port: string;
  local_only: boolean;
}

/** The arguments of "share add" or "share update" (the runner adds "--json"). */
export function save_vector(values: EditorValues, editing: boolean, expiry_changed: boolean, save_only: boolean): string[] {
  const source = values.location === "local" ? LOCAL_SOURCE : values.lan_address.trim();
  const args = [
    "share",
    editing ? "update" : "add",
    values.name,
    "--target",
    `${source}:${Number(values.service_port.trim())}`,
    "--worker",
    values.worker,
    "--port",
    String(Number(values.worker_port.trim())),
    "--access",
    values.local_only ? "worker" : "private",
  ];
  const sends_expiry = editing ? expiry_changed && values.duration !== "keep" : values.duration !== "keep";
  if (sends_expiry) args.push("--expires", values.duration);
  if (!editing && save_only) args.push("--disabled");
  return args;
}

/** What a field that breaks its rule says: a text of the table and its values. */
export interface FieldProblem {
  text: string;
  values?: Values;
}

export const WHOLE_NUMBER = "Enter a whole number from {min} to {max}.";

function port_problem(text: string, min: number, max: number): FieldProblem | null {
  return port_number(text, min, max) === null ? { text: WHOLE_NUMBER, values: { min, max } } : null;
}

/** Why each field is invalid (null for a valid one), by the editor's field rules. */
export function editor_problems(values: EditorValues, editing: boolean): Record<keyof EditorValues, FieldProblem | null> {
  const lan_address = values.lan_address.trim();
  return {
    name:
      editing || is_port_name(values.name)
        ? null
        : { text: "Use 1 to 64 letters, digits, hyphens or underscores, beginning with a letter or digit." },
    duration: null,
    location: null,
    lan_address: values.location === "lan" && !is_private_ipv4(lan_address) ? { text: "Enter a valid private IPv4 address." } : null,
    service_port: port_problem(values.service_port, 1, 65535),
    worker: values.worker ? null : { text: "Choose a Worker" },
    worker_port: port_problem(values.worker_port, 1024, 65535),
    local_only: null,
  };
}
