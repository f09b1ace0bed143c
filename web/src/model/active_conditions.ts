// The conditions of the moment as the home view last ranked them for its banners, collapsed
// ones included. The Diagnostics page lists them too, whether or not the home shows them.

export interface ActiveCondition {
  key: string;
  tier: number;
  tone: string;
  text: string;
}

let current: readonly ActiveCondition[] = [];

/** The home view notes here each ranked list it has drawn banners from. */
export function note_active_conditions(ranked: readonly ActiveCondition[]): void {
  current = ranked;
}

/** Every current condition, collapsed ones included, in rank order. */
export function active_conditions(): ActiveCondition[] {
  return current.map(({ key, tier, tone, text }) => ({ key, tier, tone, text }));
}
