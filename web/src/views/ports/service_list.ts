// The list of published ports: one box a service, with its state, target and Worker, the
// addresses it is reachable at (with copy links), its reason and traffic, and its Edit, Pause or
// Publish, and Remove links. The page runs what the links ask for.

import { el } from "../../widgets/dom";
import { set_focus_key } from "../../widgets/focus";
import { copy_to_clipboard } from "../../widgets/widgets";
import type { SharedService } from "./share_status";
import { expiry_text, message_line_error, reason_text, service_badge, ssh_command, traffic_text } from "./share_texts";

/** What the boxes' links need of the page. */
export interface ServiceActions {
  /** The services of the status shown. */
  services(): readonly SharedService[];
  worker_label(id: string): string;
  edit(service: SharedService): void;
  /** Runs a share command for `name`; the focus goes to the first key of `next` when its control is gone. */
  run(args: string[], name: string, next?: string[]): void;
  show_message(text: string): void;
}

function action(text: string, key: string, on_click: () => void): HTMLButtonElement {
  return set_focus_key(el("button", { cls: "link share-action", text, on_click }), key);
}

function copy_link(text: string, key: string, value: string, actions: ServiceActions): HTMLButtonElement {
  return action(text, key, () => {
    copy_to_clipboard(value).catch((error: unknown) => actions.show_message(message_line_error(error)));
  });
}

/** Where the focus goes once a removed service is gone: the next box's Remove, else the one before, else "Publish port". */
function after_removal(service: SharedService, services: readonly SharedService[]): string[] {
  const at = services.findIndex((s) => s.name === service.name);
  const neighbours = [services[at + 1], services[at - 1]].filter((s): s is SharedService => !!s);
  return [...neighbours.map((s) => `share:${s.name}:remove`), "share:new"];
}

function reachability_lines(box: HTMLElement, service: SharedService, actions: ServiceActions): void {
  const key = (what: string): string => `share:${service.name}:${what}`;
  for (const [label, reach, what] of [
    ["From other devices", service.worker_private, "private"],
    ["On the Worker", service.worker_local, "local"],
  ] as const) {
    if (!reach.ready || !reach.address) continue;
    const line = el("div", { cls: "row btnrow", children: [el("span", { cls: "mono grow", data: reach.address })] });
    line.appendChild(copy_link("Copy address", key(`copy-${what}`), reach.address, actions));
    const command = service.target.endsWith(":22") ? ssh_command(service.port, reach.address) : null;
    if (command) line.appendChild(copy_link("Copy SSH command", key(`ssh-${what}`), command, actions));
    box.append(el("div", { cls: "caption", text: label }), line);
  }
}

function service_links(service: SharedService, actions: ServiceActions): HTMLElement {
  const key = (what: string): string => `share:${service.name}:${what}`;
  const links = el("div", { cls: "row btnrow share-service-actions" });
  links.appendChild(action(service.reason_code === "port_unavailable" ? "Change port" : "Edit", key("edit"), () => actions.edit(service)));
  links.appendChild(
    action(service.enabled ? "Pause" : "Publish port", key("toggle"), () => {
      actions.run(["share", service.enabled ? "pause" : "resume", service.name], service.name);
    }),
  );
  links.appendChild(
    action("Remove", key("remove"), () => actions.run(["share", "remove", service.name], service.name, after_removal(service, actions.services()))),
  );
  return links;
}

function service_box(service: SharedService, actions: ServiceActions): HTMLElement {
  const badge = el("span", {
    cls: service.state === "published" ? "tag share-badge active" : "tag share-badge",
    text: service_badge(service.state),
  });
  const box = el("div", {
    cls: "list share-service service",
    children: [
      el("div", { cls: "row", children: [el("span", { cls: "label grow", data: service.name }), badge] }),
      el("div", { cls: "mono", data: `${service.target} → Worker :${service.port}` }),
      el("div", { cls: "caption", data: `${actions.worker_label(service.worker_id)} · ${expiry_text(service, Date.now())}` }),
    ],
  });
  reachability_lines(box, service, actions);
  const reason = reason_text(service);
  if (reason) box.appendChild(el("div", { cls: service.state === "error" ? "caption error-text" : "caption", data: reason }));
  box.appendChild(el("div", { cls: "caption", data: traffic_text(service) }));
  box.appendChild(service_links(service, actions));
  return box;
}

/** Draws the services into `list`, or the line that says there are none yet. */
export function draw_service_list(list: HTMLElement, services: readonly SharedService[], actions: ServiceActions): void {
  if (services.length === 0) {
    list.replaceChildren(el("p", { cls: "caption pad", text: "No published ports yet. Add SSH, Web or a custom TCP port." }));
    return;
  }
  list.replaceChildren(...services.map((service) => service_box(service, actions)));
}
