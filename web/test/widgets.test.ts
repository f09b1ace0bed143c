// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { confirm_dialog, copy_to_clipboard, dismissible_error, input_dialog, set_button_busy, set_switch } from "../src/widgets/widgets";
import { return_focus, set_focus_key } from "../src/widgets/focus";
import { answer_dialog, settle } from "./fake_bridge";

beforeEach(() => document.body.replaceChildren());
afterEach(() => vi.restoreAllMocks());

function press(key: string): void {
  window.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
}

describe("confirm_dialog", () => {
  it.each<[string, () => void, boolean]>([
    ["the confirm button", () => answer_dialog("Continue"), true],
    ["the cancel button", () => answer_dialog("Cancel"), false],
    ["Escape", () => press("Escape"), false],
    ["Enter", () => press("Enter"), true],
    ["a click on the backdrop", () => document.querySelector<HTMLElement>(".overlay")!.click(), false],
  ])("answers %s", async (_name, act, expected) => {
    const answer = confirm_dialog("Title", "Line one\nline two", "Continue", "Cancel");
    expect(document.activeElement?.textContent).toBe("Continue");
    act();
    expect(await answer).toBe(expected);
    expect(document.querySelector(".overlay")).toBeNull();
  });

  it("without a cancel text Escape and the backdrop do nothing; a danger dialog ignores Enter", async () => {
    let settled = false;
    void confirm_dialog("Title", "Body", "Done").then(() => (settled = true));
    press("Escape");
    document.querySelector<HTMLElement>(".overlay")!.click();
    await settle();
    expect(settled).toBe(false);
    answer_dialog("Done");
    await settle();
    expect(settled).toBe(true);

    const danger = confirm_dialog("Delete?", "Body", "Delete", "Cancel", true);
    expect(document.querySelector(".overlay .danger")?.textContent).toBe("Delete");
    press("Enter");
    await settle();
    expect(document.querySelector(".overlay")).not.toBeNull();
    press("Escape");
    expect(await danger).toBe(false);
  });
});

describe("stacked dialogs", () => {
  it("only the topmost answers keys; the one underneath gets them once it is alone", async () => {
    const opener = document.createElement("button");
    document.body.appendChild(opener);
    opener.focus();
    let lower_answer: boolean | null = null;
    void confirm_dialog("Lower", "", "Yes", "No").then((v) => (lower_answer = v));
    const upper = input_dialog({ title: "Upper", body: "", placeholder: "", confirm: "Save", cancel: "Cancel", validate: () => true, destructive: false });
    press("Enter");
    await settle();
    expect(lower_answer).toBeNull();
    press("Escape");
    expect(await upper).toBeNull();
    expect(lower_answer).toBeNull();
    expect(document.querySelectorAll(".overlay")).toHaveLength(1);
    press("Enter");
    await settle();
    expect(lower_answer).toBe(true);
    expect(document.activeElement).toBe(opener);
  });

  it("Enter on the focused Cancel button does not confirm, and Tab stays inside the dialog", async () => {
    let settled = false;
    void confirm_dialog("Title", "", "Continue", "Cancel").then(() => (settled = true));
    const [cancel, ok] = [...document.querySelectorAll<HTMLButtonElement>(".overlay button")];
    cancel!.focus();
    cancel!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    await settle();
    expect(settled).toBe(false);
    ok!.focus();
    const tab = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
    ok!.dispatchEvent(tab);
    expect(tab.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(cancel);
    // A keyboard's Shift+Tab as the engine reports it under X: no key name, the Tab key's code.
    const back = new KeyboardEvent("keydown", { key: "Unidentified", code: "Tab", shiftKey: true, bubbles: true, cancelable: true });
    cancel!.dispatchEvent(back);
    expect(back.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(ok);
    press("Escape");
  });

  it("Enter never activates the focused confirm button of a danger dialog", () => {
    void confirm_dialog("Delete?", "", "Delete", "Cancel", true);
    const ok = document.querySelector<HTMLButtonElement>(".overlay .danger")!;
    expect(document.activeElement).toBe(ok);
    const enter = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
    ok.dispatchEvent(enter);
    expect(enter.defaultPrevented).toBe(true);
    press("Escape");
  });
});

describe("the focus after a dialog", () => {
  function control(key: string): HTMLButtonElement {
    return set_focus_key(document.body.appendChild(document.createElement("button")), key);
  }

  it("returns to a control that went busy before its dialog opened, once it is usable again", async () => {
    const main = control("home:main");
    main.focus();
    // The control's action disables it (the focus drops to the body), then asks.
    main.blur();
    main.disabled = true;
    expect(document.activeElement).toBe(document.body);
    const answer = confirm_dialog("Connecting needs administrator access", "", "Continue", "Cancel");
    press("Escape");
    expect(await answer).toBe(false);
    expect(document.activeElement).toBe(document.body);
    main.disabled = false;
    await settle();
    expect(document.activeElement).toBe(main);
  });

  it("waits for a busy control that is still drawn, and takes the next key once it is gone", async () => {
    const opener = control("settings:delete-account");
    opener.focus();
    const answer = confirm_dialog("Account deleted", "", "Done");
    opener.disabled = true;
    answer_dialog("Done");
    await answer;
    const other = control("settings:sign-in");
    return_focus({ element: opener, key: "settings:delete-account" }, "settings:sign-in");
    await settle();
    expect(document.activeElement).toBe(document.body);
    opener.remove();
    await settle();
    expect(document.activeElement).toBe(other);
  });

  it("a dialog on top of another gives the focus back inside the one underneath", async () => {
    const page = control("page");
    page.focus();
    void confirm_dialog("Lower", "", "Yes", "No");
    const lower_yes = document.activeElement;
    const upper = confirm_dialog("Upper", "", "OK", "Cancel");
    press("Escape");
    await upper;
    expect(document.activeElement).toBe(lower_yes);
    press("Escape");
    await settle();
    expect(document.activeElement).toBe(page);
  });
});

describe("input_dialog", () => {
  it("enables the confirm button only for valid text and submits on Enter when asked", async () => {
    const answer = input_dialog({
      title: "Rename",
      body: "",
      placeholder: "Study desktop",
      confirm: "Save name",
      cancel: "Cancel",
      validate: (t) => t.trim().length > 0,
      destructive: false,
      submit_on_enter: true,
    });
    const field = document.querySelector<HTMLInputElement>(".overlay input")!;
    const save = [...document.querySelectorAll<HTMLButtonElement>(".overlay button")].find((b) => b.textContent === "Save name")!;
    expect(field.className).toBe("modal-confirm");
    expect(save.disabled).toBe(true);
    press("Enter");
    expect(document.querySelector(".overlay")).not.toBeNull();
    field.value = "Lab box";
    field.dispatchEvent(new Event("input"));
    expect(save.disabled).toBe(false);
    press("Enter");
    expect(await answer).toBe("Lab box");
  });

  it("is destructive unless told otherwise, and Escape gives nothing", async () => {
    const answer = input_dialog({ title: "T", body: "", placeholder: "", confirm: "Delete", cancel: "Cancel", validate: () => true });
    expect(document.querySelector(".overlay input")?.className).toBe("modal-confirm mono");
    expect(document.querySelector(".overlay .danger")?.textContent).toBe("Delete");
    press("Escape");
    expect(await answer).toBeNull();
  });
});

describe("small widgets", () => {
  it("a busy button is disabled, marked and shows a spinner with its busy text", () => {
    const b = document.createElement("button");
    set_button_busy(b, true, "Send feedback", "Sending…");
    expect(b.disabled).toBe(true);
    expect(b.classList.contains("pending")).toBe(true);
    expect(b.querySelector(".spin")).not.toBeNull();
    expect(b.textContent).toBe("Sending…");
    set_button_busy(b, false, "Send feedback", "Sending…");
    expect([b.disabled, b.classList.contains("pending"), b.textContent]).toEqual([false, false, "Send feedback"]);
  });

  it("a switch carries its state for assistive technology and is disabled while busy", () => {
    const b = document.createElement("button");
    set_switch(b, true, true);
    expect([b.getAttribute("role"), b.getAttribute("aria-checked"), b.classList.contains("on"), b.disabled]).toEqual(["switch", "true", true, true]);
    set_switch(b, false);
    expect([b.getAttribute("aria-checked"), b.classList.contains("on"), b.disabled]).toEqual(["false", false, false]);
  });

  it("a dismissible error closes itself", () => {
    const box = dismissible_error("<i>not markup</i>");
    document.body.appendChild(box);
    expect(box.querySelector("i")).toBeNull();
    box.querySelector<HTMLButtonElement>(".notice-dismiss")!.click();
    expect(document.body.contains(box)).toBe(false);
  });

  it.each<[string, string[], string]>([
    ["the control before it", ["Send code", "box", "Forget"], "Send code"],
    ["the control after it when none is before", ["box", "Forget"], "Forget"],
  ])("a dismissible error closed from the keyboard gives the focus to %s", (_name, order, expected) => {
    const body = document.body.appendChild(document.createElement("div"));
    body.className = "pagebody";
    const disabled = body.appendChild(document.createElement("button"));
    disabled.disabled = true;
    let box: HTMLElement | null = null;
    for (const item of order) {
      if (item === "box") box = body.appendChild(dismissible_error("failed"));
      else body.appendChild(document.createElement("button")).textContent = item;
    }
    const close = box!.querySelector<HTMLButtonElement>(".notice-dismiss")!;
    close.focus();
    close.click();
    expect(document.activeElement?.textContent).toBe(expected);
  });
});

describe("copy_to_clipboard", () => {
  it("uses the copy command and gives the focus back", async () => {
    const input = document.createElement("input");
    document.body.appendChild(input);
    input.focus();
    const exec = vi.fn(() => true);
    document.execCommand = exec;
    await copy_to_clipboard("ssh halvoran");
    expect(exec).toHaveBeenCalledWith("copy");
    expect(document.activeElement).toBe(input);
    expect(document.querySelector("textarea")).toBeNull();
  });

  it("falls back to the clipboard interface, and fails without one", async () => {
    document.execCommand = vi.fn(() => false);
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    await copy_to_clipboard("a");
    expect(writeText).toHaveBeenCalledWith("a");
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: undefined });
    await expect(copy_to_clipboard("a")).rejects.toThrow("Clipboard access is unavailable.");
  });
});
