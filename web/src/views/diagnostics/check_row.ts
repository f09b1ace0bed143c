// One row of the Diagnostics list: a check's mark, name and detail, and under them either its
// remedy (a takeover this app can offer) or its hint.

import { el } from "../../widgets/dom";
import { set_focus_key } from "../../widgets/focus";
import { check_mark, type DoctorCheck } from "./checks";
import { take_over_boot, take_over_tunnel, type RemedyHost } from "./takeover";

function remedy(kind: string, host: RemedyHost): HTMLElement | null {
  if (kind !== "REMEDY_TAKEOVER_TUNNEL" && kind !== "REMEDY_TAKEOVER_BOOT") return null;
  const tunnel = kind === "REMEDY_TAKEOVER_TUNNEL";
  const live = el("div", { cls: "caption remedy-outcome", attrs: { "aria-live": "polite" } });
  const action = set_focus_key(
    el("button", {
      cls: "chipbtn",
      text: tunnel ? "Run the tunnel from this app" : "Start it from this app at boot",
      on_click: () => void (tunnel ? take_over_tunnel(live, action, host) : take_over_boot(live, action, host)),
    }),
    `diag:remedy:${kind}`,
  );
  return el("div", {
    cls: "remedy",
    children: [
      el("div", {
        cls: "caption",
        text: tunnel
          ? "Halvoran can move it here — your connection drops for a few seconds."
          : "Halvoran can move start-at-boot here; the running tunnel is untouched.",
      }),
      el("div", { cls: "row", children: [action] }),
      live,
    ],
  });
}

export function check_row(check: DoctorCheck, host: RemedyHost): HTMLElement {
  const { mark, tone } = check_mark(check.status);
  const column = el("div", { cls: "grow", children: [el("div", { cls: "label", text: check.name })] });
  if (check.detail) column.appendChild(el("div", { cls: "caption checkdetail", text: check.detail }));
  const offered = remedy(check.remedy, host);
  if (offered) column.appendChild(offered);
  else if (check.hint) column.appendChild(el("div", { cls: "caption hint", text: check.hint }));
  return el("div", {
    cls: "listrow checkrow",
    children: [el("span", { cls: tone ? `checkmark ${tone}` : "checkmark", data: mark }), column],
  });
}
