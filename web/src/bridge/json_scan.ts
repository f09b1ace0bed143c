// Finds the top-level JSON objects in command-line output that may also hold log lines or other
// text. Quotes outside objects still open and close strings, so a brace inside quoted log text is
// never taken for the start of an object.

export type JsonObject = Record<string, unknown>;

export function scan_json_objects(text: string): JsonObject[] {
  const found: JsonObject[] = [];
  let depth = 0;
  let in_string = false;
  let escaped = false;
  let start = -1;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c === "\\") escaped = true;
      else if (c === '"') in_string = false;
      continue;
    }
    if (c === '"') {
      in_string = true;
    } else if (c === "{") {
      if (depth === 0) start = i;
      depth++;
    } else if (c === "}") {
      depth--;
      if (depth < 0) break;
      if (depth === 0) {
        let value: unknown;
        try {
          value = JSON.parse(text.slice(start, i + 1));
        } catch {
          break;
        }
        found.push(value as JsonObject);
      }
    }
  }
  return found;
}

export function is_object(value: unknown): value is JsonObject {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function as_text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export function as_list(value: unknown): unknown[] {
  return Array.isArray(value) ? value : [];
}

/**
 * Whether two JSON values would be written as the same JSON text, up to the order of object
 * members, without writing either: undefined counts as null (as JSON writes it in a list), and
 * an object member that is undefined as absent. Comparing this way lets a poll that brings
 * nothing new decide so without building any text.
 */
export function same_json(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (a === null || a === undefined) return b === null || b === undefined;
  if (typeof a !== "object" || typeof b !== "object" || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!same_json(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  const left = a as JsonObject;
  const right = b as JsonObject;
  let members = 0;
  for (const key in left) {
    if (!Object.prototype.hasOwnProperty.call(left, key) || left[key] === undefined) continue;
    if (!Object.prototype.hasOwnProperty.call(right, key) || !same_json(left[key], right[key])) return false;
    members++;
  }
  for (const key in right) {
    if (Object.prototype.hasOwnProperty.call(right, key) && right[key] !== undefined) members--;
  }
  return members === 0;
}
