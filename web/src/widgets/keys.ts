// Keys by what they are, not only by the text the engine names them with. A real keyboard's
// Shift+Tab is ISO_Left_Tab under X, which the engine hands over with the key "Unidentified"
// and the code "Tab"; a Cyrillic or Greek layout names the letters in its own script. Where the
// key names no character of the Latin keyboard, the key's place on the keyboard (its code)
// says which key it is. A key that names a Latin character is taken as named, so a French
// keyboard's Ctrl+Z stays an undo even though it sits where the W of a US keyboard is.

const NAMED_KEY_CODES = {
  Tab: ["Tab"],
  Enter: ["Enter", "NumpadEnter"],
  Escape: ["Escape"],
} as const;

export type NamedKey = keyof typeof NAMED_KEY_CODES;

function names_no_latin_character(key: string): boolean {
  return key === "Unidentified" || key === "" || (key.length === 1 && key.charCodeAt(0) > 0x7e);
}

/** Whether the event is Tab, Enter or Escape, whatever the engine named it. */
export function is_key(event: KeyboardEvent, name: NamedKey): boolean {
  if (event.key === name) return true;
  return names_no_latin_character(event.key) && (NAMED_KEY_CODES[name] as readonly string[]).includes(event.code);
}

const CHARACTER_CODES: Record<string, string> = { ",": "Comma", w: "KeyW" };

/** Whether the event is the key of `character` ("w", ","), letters without regard to case. */
export function is_character_key(event: KeyboardEvent, character: "w" | ","): boolean {
  if (event.key.toLowerCase() === character) return true;
  return names_no_latin_character(event.key) && event.code === CHARACTER_CODES[character];
}
