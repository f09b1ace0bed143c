// @vitest-environment jsdom
// The sign-in page (code gating, resend countdown, remembered account, failure texts) and the
// account deletion flow of Settings.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deletion_code_valid, sign_in_code_ready } from "../src/model/mailed_code";
import { resend_label } from "../src/views/signin/signin";
import { advance, answer_dialog, cli_failure, cli_failure_without_json, dialog_title, FakeBridge, ok, settle } from "./fake_bridge";
import { boot, status, type App } from "./fixtures";

describe("code rules", () => {
  it.each<[string, boolean]>([
    ["123456", true],
    [" 123456 ", true],
    ["12345", false],
    ["1234567", false],
    ["12a456", true], // six characters: the allow-list refuses it, and the failure is shown
  ])("sign in with %j acts: %s", (code, ready) => {
    expect(sign_in_code_ready(code)).toBe(ready);
  });

  it.each<[string, boolean]>([
    ["123456", true],
    ["12345", false],
    ["12345a", false],
    [" 12345", false],
    ["１２３４５６", false],
  ])("the deletion button for %j is enabled: %s", (code, enabled) => {
    expect(deletion_code_valid(code)).toBe(enabled);
  });

  it("the resend label counts seconds, then offers to resend", () => {
    expect(resend_label(60)).toBe("Resend code (60 s)");
    expect(resend_label(1)).toBe("Resend code (1 s)");
    expect(resend_label(0)).toBe("Resend code");
  });
});

describe("the sign-in page", () => {
  let bridge: FakeBridge;
  let app: App;
  let remembered: string;

  beforeEach(() => {
    vi.useFakeTimers({ now: new Date("2024-05-01T10:00:00Z") });
    bridge = new FakeBridge();
    remembered = "ada@example.com";
    bridge.on("run_cli", (a) => {
      const args = a.args as string[];
      if (args[0] === "status") return ok(status({ logged_in: false }));
      if (args[0] === "remembered-account" && args[1] === "--json") return ok(remembered ? { email: remembered } : {});
      return ok({});
    });
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  async function open_login(language = "en"): Promise<void> {
    app = await boot(bridge, { status: status({ logged_in: false }), language });
    app.frame.open_view("login");
    await advance(20);
  }

  const body = (): HTMLElement => document.querySelector(".pagebody")!;
  const by_text = (text: string): HTMLButtonElement => [...body().querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === text)!;
  const email = (): HTMLInputElement => body().querySelector<HTMLInputElement>("input[type=email]")!;
  const code = (): HTMLInputElement => body().querySelector<HTMLInputElement>("input.codein")!;
  const resend = (): HTMLButtonElement => body().querySelector<HTMLButtonElement>("button.resend")!;

  it("opens prefilled with the remembered account and the focus in the field; Forget clears both", async () => {
    await open_login();
    expect(bridge.of("set_login_frame").map((c) => c.args)).toEqual([{ active: true }]);
    expect(email().value).toBe("ada@example.com");
    expect(document.activeElement).toBe(email());
    by_text("Forget").click();
    await settle();
    expect(bridge.cli_args()).toContainEqual(["remembered-account", "forget"]);
    expect(email().value).toBe("");
    expect(body().textContent).not.toContain("Account remembered on this device");
    expect(document.activeElement).toBe(email());
  });

  it.each([
    ["en", "ada.example.com", "Send code", "Enter a valid email address, such as name@example.com."],
    ["en", "  ", "I already have a code", "Enter your email and we'll send you a 6-digit code."],
    ["zh-CN", "ada@", "发送验证码", "请输入有效的邮箱地址，例如 name@example.com。"],
    ["zh-CN", "", "我已有验证码", "输入你的邮箱，我们会发送一个 6 位验证码。"],
  ])("in %s the address %j is not taken by %s: the page says why under the field until it is changed", async (language, address, button, message) => {
    remembered = "";
    await open_login(language);
    email().value = address;
    by_text(button).focus();
    by_text(button).click();
    await settle();
    expect(bridge.cli_args().filter((a) => a[0] === "login")).toEqual([]);
    const shown = body().querySelector<HTMLElement>(".field-error")!;
    expect([shown.textContent, shown.getAttribute("role")]).toEqual([message, "alert"]);
    expect([email().getAttribute("aria-invalid"), email().getAttribute("aria-describedby")]).toEqual(["true", shown.id]);
    expect(document.activeElement).toBe(email());
    // Asked again, the message is not doubled; typing takes it away.
    by_text(button).click();
    await settle();
    expect(body().querySelectorAll(".field-error")).toHaveLength(1);
    email().value = "ada@example.com";
    email().dispatchEvent(new Event("input", { bubbles: true }));
    expect([body().querySelector(".field-error"), email().hasAttribute("aria-invalid")]).toEqual([null, false]);
  });

  it("sends the code, counts down from 60 s and signs in with six digits", async () => {
    await open_login();
    email().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await settle();
    expect(bridge.cli_args()).toContainEqual(["login", "--email", "ada@example.com", "--send-code", "--json"]);
    expect(body().textContent).toContain("We sent a 6-digit code to ada@example.com (give it a minute; check spam too).");
    expect(document.activeElement).toBe(code());
    expect(resend().textContent).toBe("Resend code (60 s)");
    expect(resend().disabled).toBe(true);
    await advance(59_000);
    expect(resend().textContent).toBe("Resend code (1 s)");
    await advance(1_000);
    expect(resend().textContent).toBe("Resend code");
    expect(resend().disabled).toBe(false);

    code().value = "12345";
    by_text("Sign in").click();
    await settle();
    expect(bridge.cli_args().filter((a) => a.includes("--code"))).toEqual([]);
    code().value = "123456";
    code().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await settle();
    expect(bridge.cli_args()).toContainEqual(["login", "--email", "ada@example.com", "--code", "123456", "--json"]);
    expect(app.state.ui.current_view).toBe("home");
    expect(bridge.of("set_login_frame").map((c) => c.args)).toEqual([{ active: true }, { active: false }]);
  });

  it("a failed resend makes the link usable at once; a rejected code keeps the step", async () => {
    await open_login();
    by_text("Send code").click();
    await settle();
    await advance(60_000);
    bridge.on("run_cli", (a) => {
      const args = a.args as string[];
      if (args.includes("--send-code")) return cli_failure("mail is down");
      if (args.includes("--code")) return cli_failure("no", "login-code-rejected");
      return ok(status({ logged_in: false }));
    });
    resend().click();
    await settle();
    expect(resend().disabled).toBe(false);
    expect(resend().textContent).toBe("Resend code");
    expect(body().querySelector(".error")?.textContent).toContain("mail is down");
    code().value = "000000";
    by_text("Sign in").click();
    await settle();
    expect(body().textContent).toContain("That code didn't match — check the email and try again.");
    expect(document.activeElement).toBe(code());
    expect(by_text("Sign in").disabled).toBe(false);
  });

  it("an address without an account gets the registration box with its link", async () => {
    await open_login();
    by_text("I already have a code").click();
    await settle();
    expect(body().textContent).toContain("Enter the latest 6-digit code from your email for ada@example.com.");
    expect(resend().textContent).toBe("Resend code");
    bridge.on("run_cli", () => cli_failure("no account", "registration-required"));
    code().value = "123456";
    by_text("Sign in").click();
    await settle();
    const box = body().querySelector(".error-slot > .error")!;
    expect(box.textContent).toContain("Finish registration on the Web, then return here to sign in.");
    const link = box.querySelector("a")!;
    expect(link.textContent).toBe("Open registration");
    expect(link.getAttribute("href")).toMatch(/^https:\/\/.+\/register$/);
    expect(link.getAttribute("rel")).toBe("noopener noreferrer");
    expect(link.getAttribute("target")).toBe("_blank");
  });

  it("Change email goes back with the address filled in and stops the countdown", async () => {
    await open_login();
    by_text("Send code").click();
    await settle();
    by_text("Change email").click();
    expect(email().value).toBe("ada@example.com");
    await advance(5_000);
    expect(body().querySelector("button.resend")).toBeNull();
    // The code step drawn again starts without the old countdown.
    by_text("I already have a code").click();
    await advance(3_000);
    expect(resend().textContent).toBe("Resend code");
  });
});

describe("account deletion", () => {
  let bridge: FakeBridge;

  beforeEach(() => {
    vi.useFakeTimers({ now: new Date("2024-05-01T10:00:00Z") });
    bridge = new FakeBridge();
    bridge.on("run_cli", (a) => ((a.args as string[])[0] === "status" ? ok(status()) : ok({})));
  });

  afterEach(() => {
    vi.useRealTimers();
  });

  async function start_deletion(): Promise<App> {
    const app = await boot(bridge);
    app.frame.open_view("settings");
    await advance(20);
    [...document.querySelectorAll<HTMLButtonElement>(".pagebody button")].find((b) => b.textContent === "Delete account")!.click();
    await settle();
    return app;
  }

  const confirm_button = (): HTMLButtonElement =>
    [...document.querySelectorAll<HTMLButtonElement>(".overlay button")].find((b) => b.textContent === "Delete account")!;

  function type(text: string): void {
    const field = document.querySelector<HTMLInputElement>(".overlay input")!;
    field.value = text;
    field.dispatchEvent(new Event("input"));
  }

  it("asks, sends a code, asks for it and deletes only with six digits", async () => {
    await start_deletion();
    expect(dialog_title()).toBe("Permanently delete account?");
    expect(bridge.cli_args().filter((a) => a[0] === "delete-account")).toEqual([]);
    answer_dialog("Send verification code");
    await settle();
    expect(bridge.cli_args()).toContainEqual(["delete-account", "--send-code"]);
    expect(dialog_title()).toBe("Enter verification code");
    for (const [text, enabled] of [
      ["12345", false],
      ["12345a", false],
      ["123456", true],
    ] as const) {
      type(text);
      expect(confirm_button().disabled).toBe(!enabled);
    }
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    await settle();
    expect(dialog_title()).toBe("Enter verification code");
    confirm_button().click();
    await settle();
    expect(bridge.cli_args()).toContainEqual(["delete-account", "--confirm", "DELETE", "--code", "123456"]);
    expect(dialog_title()).toBe("Account deleted");
    answer_dialog("Done");
  });

  it("a rejected code re-enables the link and shows the reason's text", async () => {
    await start_deletion();
    bridge.on("run_cli", (a) => ((a.args as string[])[1] === "--confirm" ? cli_failure_without_json("the deletion code was not accepted", "account-deletion-code-rejected", "request a fresh code") : ok({})));
    answer_dialog("Send verification code");
    await settle();
    type("654321");
    confirm_button().click();
    await settle();
    const link = [...document.querySelectorAll<HTMLButtonElement>(".pagebody button")].find((b) => b.classList.contains("danger") && b.classList.contains("link") && b.textContent === "Delete account")!;
    expect(link.disabled).toBe(false);
    expect(document.querySelector(".pagebody .dismissible-message")?.textContent).toContain(
      "That deletion code is wrong, expired, or already used — request a fresh code and try again.",
    );
  });

  it("cancelling the code dialog ends the flow with the link usable", async () => {
    await start_deletion();
    answer_dialog("Send verification code");
    await settle();
    answer_dialog("Cancel");
    await settle();
    const link = [...document.querySelectorAll<HTMLButtonElement>(".pagebody button")].find((b) => b.textContent === "Delete account")!;
    expect(link.disabled).toBe(false);
    expect(bridge.cli_args().filter((a) => a[1] === "--confirm")).toEqual([]);
  });
});
