// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { is_character_key, is_key } from "../src/widgets/keys";

const event = (key: string, code: string): KeyboardEvent => new KeyboardEvent("keydown", { key, code });

describe("keys as a keyboard sends them", () => {
  it.each<[string, string, string, "Tab" | "Enter" | "Escape", boolean]>([
    ["Tab", "Tab", "Tab", "Tab", true],
    ["Shift+Tab under X (ISO_Left_Tab)", "Unidentified", "Tab", "Tab", true],
    ["the keypad's Enter", "Enter", "NumpadEnter", "Enter", true],
    ["an unnamed Enter", "Unidentified", "NumpadEnter", "Enter", true],
    ["Escape", "Escape", "Escape", "Escape", true],
    ["another unnamed key", "Unidentified", "F13", "Tab", false],
    ["a letter on the Tab key's place of a remapped layout", "q", "Tab", "Tab", false],
  ])("%s", (_name, key, code, name, expected) => {
    expect(is_key(event(key, code), name)).toBe(expected);
  });

  it.each<[string, string, string, "w" | ",", boolean]>([
    ["W", "w", "KeyW", "w", true],
    ["W with Caps Lock", "W", "KeyW", "w", true],
    ["W of a Cyrillic layout", "ц", "KeyW", "w", true],
    ["a French keyboard's Z where the US W is", "z", "KeyW", "w", false],
    ["a French keyboard's W where the US Z is", "w", "KeyZ", "w", true],
    ["comma", ",", "Comma", ",", true],
    ["the comma key of a Cyrillic layout", "б", "Comma", ",", true],
  ])("%s", (_name, key, code, character, expected) => {
    expect(is_character_key(event(key, code), character)).toBe(expected);
  });
});
