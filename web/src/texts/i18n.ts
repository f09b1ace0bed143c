// Languages of the web UI. Every fixed text is written in English and is its own key into the
// Simplified Chinese table; the shell decides which language is in effect and remembers the
// user's choice.

import { invoke } from "../bridge/bridge";
import { ZH_CN_ENTRIES } from "./i18n_table";

export type Language = "en" | "zh-CN";
export type LanguageChoice = "system" | "en" | "zh-CN";
export type Values = Readonly<Record<string, string | number>>;

export interface LanguagePreference {
  preference: string;
  effective_locale: string;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

function placeholder_names(text: string): string[] {
  return Array.from(text.matchAll(PLACEHOLDER), (m) => m[1]!).sort();
}

/** Throws at the first entry whose key and value do not hold the same placeholders. */
export function check_placeholders(entries: ReadonlyArray<readonly [string, string]>): void {
  for (const [key, value] of entries) {
    const a = placeholder_names(key);
    const b = placeholder_names(value);
    if (a.length !== b.length || a.some((name, i) => name !== b[i])) {
      throw new Error(`i18n placeholder mismatch: ${key}`);
    }
  }
}

// A table that fails here must never reach the user: the module stops and the first frame stays.
check_placeholders(ZH_CN_ENTRIES);

const ZH_CN = new Map<string, string>(ZH_CN_ENTRIES);

export function locale_language(tag: string): Language {
  return tag.toLowerCase().startsWith("zh") ? "zh-CN" : "en";
}

export function system_locale(): string {
  return globalThis.navigator?.language || "en";
}

let effective: Language = locale_language(system_locale());
let preference: LanguageChoice = "system";

export function current_language(): Language {
  return effective;
}

export function current_preference(): LanguageChoice {
  return preference;
}

/** The key's text in the language in effect, with its placeholders filled as plain text. */
export function translate(key: string, values?: Values): string {
  const text = effective === "zh-CN" ? (ZH_CN.get(key) ?? key) : key;
  if (!values) return text;
  // One pass over the looked-up text: a value that itself contains "{name}" stays as written.
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

function set_document_language(): void {
  if (typeof document !== "undefined") document.documentElement.lang = effective;
}

function apply_answer(answer: unknown): void {
  const record = (answer ?? {}) as Partial<LanguagePreference>;
  const choice = record.preference;
  preference = choice === "en" || choice === "zh-CN" ? choice : "system";
  effective = locale_language(typeof record.effective_locale === "string" ? record.effective_locale : system_locale());
  set_document_language();
}

export async function fetch_language_preference(): Promise<void> {
  try {
    apply_answer(await invoke<LanguagePreference>("get_language_preference", { systemLocale: system_locale() }));
  } catch {
    effective = locale_language(system_locale());
    set_document_language();
  }
}

/** Stores a new choice through the shell; a failure goes to the caller. */
export async function set_language(choice: LanguageChoice): Promise<void> {
  apply_answer(
    await invoke<LanguagePreference>("set_language_preference", {
      preference: choice,
      systemLocale: system_locale(),
    }),
  );
}

export function format_time_of_day(date: Date): string {
  return new Intl.DateTimeFormat(effective, { hour: "numeric", minute: "2-digit" }).format(date);
}

export function format_relative_time(value: number, unit: Intl.RelativeTimeFormatUnit): string {
  return new Intl.RelativeTimeFormat(effective, { numeric: "auto" }).format(value, unit);
}
