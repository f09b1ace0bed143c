// What the traffic, routing and region controls say: their captions, the region labels and the
// order of the region buttons. Pure; texts come back translated.

import { translate } from "../texts/i18n";

export interface ExitRegionStatus {
  desired?: string;
  actual?: string;
  status?: string;
  transition_phase?: string;
  transition_message?: string;
  message?: string;
  allowed_regions?: string[];
}

/** "worker" first, then "us" and "hk" when allowed, then the others in the program's order. */
export function region_order(allowed: readonly string[]): string[] {
  const order = ["worker"];
  for (const preferred of ["us", "hk"]) if (allowed.includes(preferred)) order.push(preferred);
  for (const id of allowed) if (!order.includes(id)) order.push(id);
  return order;
}

export function region_label(id: string): string {
  return id === "worker" ? "Worker" : id.toUpperCase();
}

export function region_caption(s: ExitRegionStatus): string {
  const desired = s.desired ?? "";
  const actual = s.actual ?? "";
  const region = translate(region_label(desired));
  const active = translate(region_label(actual));
  switch (s.transition_phase) {
    case "preparing":
    case "verifying":
      return actual
        ? translate("Switching to {region}… Internet remains on {active}", { region, active })
        : translate("Connecting to {region}…", { region });
    case "failed":
      if (s.transition_message) return translate(s.transition_message);
      return actual
        ? translate("Couldn’t switch to {region} — still using {active}", { region, active })
        : translate("Couldn’t connect to {region}", { region });
  }
  switch (s.status) {
    case "ready":
      if (desired === "worker") return translate("Using Worker egress");
      return translate("Outbound via {region} through Managed Edge", { region: translate(region_label(actual || desired)) });
    case "connecting":
      return translate("Switching to {region}…", { region });
    case "unavailable":
      return s.message ? translate(s.message) : translate("{region} unavailable — outbound traffic is blocked", { region });
  }
  return "";
}

export function traffic_caption(network: string, proxy_address: string, degraded: boolean): string {
  if (degraded) return translate("Configured, but automatic capture is not active");
  switch (network) {
    case "off":
      return proxy_address
        ? translate("Nothing is captured automatically · manual proxy {address}", { address: proxy_address })
        : translate("Nothing is captured automatically");
    case "proxy":
      return proxy_address
        ? translate("Only apps that follow the system proxy · {address}", { address: proxy_address })
        : translate("Only apps that follow the system proxy");
    case "tun":
      return translate("All traffic incl. UDP & IPv6 · DNS protected");
  }
  return "";
}

export function routing_caption(routing: string, smart_policy: string, count: number): string {
  if (routing === "smart") {
    if (smart_policy === "" || smart_policy === "smart-cn-v1") {
      return translate("Local networks go direct, everything else via Worker · {count} custom rules", { count });
    }
    if (smart_policy === "smart-standard-v1") {
      return translate("Local traffic direct; managed services and your rules via Worker · {count} custom rules", { count });
    }
    return translate("Smart routing is active · {count} custom rules", { count });
  }
  return translate("{count} custom rules", { count });
}
