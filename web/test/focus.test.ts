// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { keep_focus, set_focus_key } from "../src/widgets/focus";

beforeEach(() => document.body.replaceChildren());

function draw(keys: Array<string | null>, options: { disabled?: string } = {}): HTMLDivElement {
  const panel = document.createElement("div");
  for (const [index, key] of keys.entries()) {
    const control = document.createElement("button");
    control.textContent = `button ${index}`;
    if (key) set_focus_key(control, key);
    if (key && key === options.disabled) control.setAttribute("disabled", "");
    panel.appendChild(control);
  }
  return panel;
}

function redraw_into(host: HTMLElement, panel: HTMLElement): void {
  host.replaceChildren(panel);
}

describe("keep_focus", () => {
  it("gives the focus to the new control with the key of the replaced one", () => {
    const host = document.body.appendChild(document.createElement("main"));
    redraw_into(host, draw(["connect", "settings"]));
    host.querySelectorAll("button")[1]!.focus();

    keep_focus(() => redraw_into(host, draw(["connect", "settings"])));

    expect(document.activeElement).toBe(host.querySelectorAll("button")[1]);
  });

  it.each<[string, Array<string | null>, Array<string | null>, { disabled?: string }]>([
    ["the key is gone from the new drawing", ["connect"], ["disconnect"], {}],
    ["the replacement is disabled", ["connect"], ["connect"], { disabled: "connect" }],
    ["the focused control had no key", [null], [null], {}],
  ])("leaves the focus alone when %s", (_case, before, after, options) => {
    const host = document.body.appendChild(document.createElement("main"));
    redraw_into(host, draw(before));
    host.querySelector("button")!.focus();

    keep_focus(() => redraw_into(host, draw(after, options)));

    expect(document.activeElement).toBe(document.body);
  });

  it("does not move a focus that survived the redraw or that the redraw set on purpose", () => {
    const host = document.body.appendChild(document.createElement("main"));
    const kept = set_focus_key(document.body.appendChild(document.createElement("button")), "gear");
    kept.focus();
    keep_focus(() => redraw_into(host, draw(["gear"])));
    expect(document.activeElement).toBe(kept);

    redraw_into(host, draw(["connect", "field"]));
    host.querySelector("button")!.focus();
    const result = keep_focus(() => {
      const panel = draw(["connect", "field"]);
      redraw_into(host, panel);
      panel.querySelectorAll("button")[1]!.focus();
      return "drawn";
    });
    expect(result).toBe("drawn");
    expect(document.activeElement).toBe(host.querySelectorAll("button")[1]);
  });

  it("finds the key on an ancestor of the focused element", () => {
    const host = document.body.appendChild(document.createElement("main"));
    const row = () => {
      const wrapper = set_focus_key(document.createElement("div"), "row-1");
      wrapper.tabIndex = -1;
      const inner = wrapper.appendChild(document.createElement("button"));
      inner.textContent = "inner";
      return wrapper;
    };
    redraw_into(host, row());
    host.querySelector("button")!.focus();

    keep_focus(() => redraw_into(host, row()));

    expect(document.activeElement).toBe(host.querySelector("[data-focus-key='row-1']"));
  });
});
