// The checks of one Diagnostics run: the command-line program's own ("doctor") and three local
// ones (the login item, the tunnel boot service and the renderer), their marks, the summary
// line and the text report. Pure; the page draws what comes back.

import { as_list, as_text, is_object, type JsonObject } from "../../bridge/json_scan";
import type { AutostartState } from "../../flows/autostart";
import { error_text } from "../../model/errors";
import { format_time_of_day, translate } from "../../texts/i18n";

export interface DoctorCheck {
  name: string;
  status: string;
  detail: string;
  hint: string;
  remedy: string;
}

const OK = "CHECK_STATUS_OK";
const WARN = "CHECK_STATUS_WARN";
const FAIL = "CHECK_STATUS_FAIL";

export function check_mark(status: string): { mark: string; tone: string } {
  if (status === OK) return { mark: "✓", tone: "ok" };
  if (status === WARN) return { mark: "⚠", tone: "warn" };
  if (status === FAIL) return { mark: "✕", tone: "fail" };
  return { mark: "·", tone: "" };
}

function read_check(value: JsonObject): DoctorCheck {
  return {
    name: as_text(value.name),
    status: as_text(value.status),
    detail: as_text(value.detail),
    hint: as_text(value.hint),
    remedy: as_text(value.remedy),
  };
}

function uninspected(name: string, error: unknown): DoctorCheck {
  return { name, status: WARN, detail: "could not inspect", hint: error_text(error), remedy: "" };
}

function ok_check(name: string, detail: string, hint = ""): DoctorCheck {
  return { name, status: OK, detail, hint, remedy: "" };
}

/** The settled answers of one run's five queries. */
export interface RunAnswers {
  doctor: PromiseSettledResult<unknown>;
  login: PromiseSettledResult<unknown>;
  boot: PromiseSettledResult<AutostartState>;
  shell: PromiseSettledResult<unknown>;
}

/** The list of one run: the program's checks (or one that says it could not ask) and the three local ones. */
export function collect_checks(answers: RunAnswers): DoctorCheck[] {
  const checks: DoctorCheck[] = [];
  if (answers.doctor.status === "fulfilled") {
    const data = is_object(answers.doctor.value) ? answers.doctor.value.data : undefined;
    const record = is_object(data) ? data : {};
    for (const check of as_list(record.checks)) if (is_object(check)) checks.push(read_check(check));
  } else {
    checks.push(uninspected("Diagnostics", answers.doctor.reason));
  }

  if (answers.login.status === "fulfilled") {
    const enabled = is_object(answers.login.value) && answers.login.value.enabled === true;
    checks.push(ok_check("Desktop login item", enabled ? "enabled" : "disabled"));
  } else {
    checks.push(uninspected("Desktop login item", answers.login.reason));
  }

  if (answers.boot.status === "fulfilled") {
    const boot = answers.boot.value;
    const standing = boot.supported !== true ? "not supported" : boot.installed !== true ? "not installed" : "installed";
    checks.push(ok_check("Tunnel boot service", `${translate(standing)} · ${as_text(boot.state)}`, as_text(boot.registration)));
  } else {
    checks.push(uninspected("Tunnel boot service", answers.boot.reason));
  }

  if (answers.shell.status === "fulfilled") {
    const shell: JsonObject = is_object(answers.shell.value) ? answers.shell.value : {};
    const reloads = typeof shell.watchdog_reloads === "number" ? shell.watchdog_reloads : 0;
    const detail = `${translate("WebView runtime")} ${as_text(shell.webview_runtime)} · ${translate("watchdog active")} · ${reloads} ${translate("reloads")}`;
    const log_path = as_text(shell.log_path);
    checks.push(ok_check("Desktop renderer", detail, log_path ? `${translate("Shell log")}: ${log_path}` : ""));
  } else {
    checks.push(uninspected("Desktop renderer", answers.shell.reason));
  }
  return checks;
}

export function summary_text(checks: readonly DoctorCheck[], at: Date): string {
  const passed = checks.filter((c) => c.status === OK).length;
  return translate("Last run {time} · {passed} of {total} passed", { time: format_time_of_day(at), passed, total: checks.length });
}

export function report_text(checks: readonly DoctorCheck[], activity: string): string {
  let text = "";
  for (const check of checks) {
    text += `${check_mark(check.status).mark} ${translate(check.name)}  ${translate(check.detail)}\n`;
    if (check.hint) text += `    → ${translate(check.hint)}\n`;
  }
  text += `\n${translate("Recent activity")}\n${activity || translate("No recent activity")}\n`;
  return text;
}
