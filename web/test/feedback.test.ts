// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { FakeBridge, settle } from "./fake_bridge";
import { open_page, type_into } from "./pages_harness";

function sent(id: string) {
  return { code: 0, stdout: JSON.stringify({ schema: "halvoran.cli.feedback/v1", data: { feedback_id: id } }), stderr: "" };
}

describe("counting bytes", () => {
  it.each<[string, string, number, boolean]>([
    ["4,096 ASCII characters", "a".repeat(4096), 4096, true],
    ["one character more", "a".repeat(4097), 4097, false],
    ["1,366 Chinese characters", "字".repeat(1366), 4098, false],
    ["white space around the text", "  \n\t hello \r\n ", 5, true],
    ["white space only", " \n\n ", 0, false],
    ["emoji, four bytes each", "🙂".repeat(1024), 4096, true],
  ])("%s", async (_name, text, bytes, sendable) => {
    const feedback = await import("../src/views/diagnostics/feedback");
    expect(feedback.feedback_bytes(text)).toBe(bytes);
    expect(feedback.feedback_sendable(text)).toBe(sendable);
  });
});

describe("the feedback form", () => {
  it("counts as the user types, turns red over the limit and sends the trimmed text", async () => {
    const bridge = new FakeBridge().on("submit_feedback", () => sent("fb-7a1c"));
    const page = await open_page(bridge, "feedback", () => import("../src/views/diagnostics/feedback"));
    const area = page.body().querySelector<HTMLTextAreaElement>("textarea.feedback-input")!;
    const counter = page.body().querySelector(".feedback-count")!;
    const send = page.button("Send feedback");
    expect(document.activeElement).toBe(area);
    expect([counter.textContent, send.disabled]).toEqual(["0 of 4096 bytes", true]);
    type_into(area, "x".repeat(4097));
    expect([counter.textContent, counter.classList.contains("error-text"), send.disabled]).toEqual(["4097 of 4096 bytes", true, true]);
    type_into(area, "\n  The tray icon is blurry  \n");
    expect([counter.textContent, counter.classList.contains("error-text"), send.disabled]).toEqual(["23 of 4096 bytes", false, false]);
    send.click();
    await settle();
    expect(bridge.of("submit_feedback").map((c) => c.args)).toEqual([{ content: "The tray icon is blurry", diagnosticReportId: "" }]);
    expect(page.body().textContent).toContain("Feedback sent");
    expect(page.body().querySelector(".mono")?.textContent).toBe("fb-7a1c");
    const lines = bridge.of("record_client_activity").map((c) => c.args.entry as string);
    expect(lines.filter((l) => l.includes("CLI feedback"))).toEqual([
      expect.stringMatching(/^#\d{4} CLI feedback start$/),
      expect.stringMatching(/^#\d{4} CLI feedback done \d+ms$/),
    ]);
  });

  it("sends a lone surrogate as the replacement character it was counted as", async () => {
    const bridge = new FakeBridge().on("submit_feedback", () => sent("fb-7a1d"));
    const page = await open_page(bridge, "feedback", () => import("../src/views/diagnostics/feedback"));
    const area = page.body().querySelector<HTMLTextAreaElement>("textarea.feedback-input")!;
    type_into(area, "cut \uD83D here \uDE42 and \uD83D\uDE42");
    expect(page.body().querySelector(".feedback-count")!.textContent).toBe("25 of 4096 bytes");
    page.button("Send feedback").click();
    await settle();
    const content = bridge.of("submit_feedback").map((c) => c.args.content);
    expect(content).toEqual(["cut \uFFFD here \uFFFD and \u{1F642}"]);
    expect(new TextEncoder().encode(content[0] as string).length).toBe(25);
  });

  it("keeps the text and shows the failure; a linked form sends its report id and Send another forgets it", async () => {
    let fail = true;
    const bridge = new FakeBridge().on("submit_feedback", () =>
      fail
        ? { code: 1, stdout: JSON.stringify({ schema: "halvoran.cli.error/v1", data: { message: "feedback service unavailable", reason: "", hint: "" } }), stderr: "" }
        : sent("fb-2"),
    );
    const page = await open_page(bridge, "feedback", () => import("../src/views/diagnostics/feedback"));
    const feedback = await import("../src/views/diagnostics/feedback");
    feedback.draw_feedback_form(page.body(), page.foot(), "dr-4f2a");
    expect(page.body().textContent).toContain("linked to diagnostic report dr-4f2a");
    const area = page.body().querySelector<HTMLTextAreaElement>("textarea")!;
    type_into(area, "slow after wake");
    page.button("Send feedback").click();
    await settle();
    expect(page.body().querySelector(".error")?.textContent).toBe("feedback service unavailable×");
    expect(area.value).toBe("slow after wake");
    expect(page.button("Send feedback").disabled).toBe(false);
    fail = false;
    page.button("Send feedback").click();
    await settle();
    expect(bridge.of("submit_feedback").map((c) => c.args.diagnosticReportId)).toEqual(["dr-4f2a", "dr-4f2a"]);
    page.button("Send another").click();
    expect(page.body().textContent).toContain("Only the text you enter is sent.");
    type_into(page.body().querySelector<HTMLTextAreaElement>("textarea")!, "again");
    page.button("Send feedback").click();
    await settle();
    expect(bridge.of("submit_feedback").at(-1)?.args).toEqual({ content: "again", diagnosticReportId: "" });
  });
});
