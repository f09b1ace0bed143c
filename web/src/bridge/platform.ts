// The platform the web view runs on, read once from its user-agent text. Views branch on the
// class this puts on the root element, and on the flags below.

export type Platform = "win" | "mac" | "linux";

export function platform_from_user_agent(user_agent: string): Platform {
  if (user_agent.includes("Windows")) return "win";
  if (user_agent.includes("Mac")) return "mac";
  return "linux";
}

let current: Platform = platform_from_user_agent(globalThis.navigator?.userAgent ?? "");

export function platform(): Platform {
  return current;
}

export function is_windows(): boolean {
  return current === "win";
}

export function is_mac(): boolean {
  return current === "mac";
}

/** Re-reads the user agent and marks the root element with "plat-win", "plat-mac" or "plat-linux". */
export function apply_platform_class(root: HTMLElement): Platform {
  current = platform_from_user_agent(globalThis.navigator?.userAgent ?? "");
  root.classList.remove("plat-win", "plat-mac", "plat-linux");
  root.classList.add(`plat-${current}`);
  return current;
}
