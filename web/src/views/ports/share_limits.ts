// The shared traffic limits of port publishing: upload and download in Mbps and the most
// connections at once, filled once from the first status and saved with one command.

import { el } from "../../widgets/dom";
import { set_focus_key } from "../../widgets/focus";
import { WHOLE_NUMBER } from "./share_fields";
import { field_label, mark_field } from "./share_form";
import type { ShareStatus } from "./share_status";

function number_field(min: string, max: string, value: string): HTMLInputElement {
  const field = el("input", { attrs: { type: "number", min, max, step: "1", required: "" } });
  field.value = value;
  return field;
}

export class ShareLimits {
  readonly details = el("details", { cls: "share-limits" });
  readonly save: HTMLButtonElement;
  private readonly upload = number_field("0", "10000", "10");
  private readonly download = number_field("0", "10000", "10");
  private readonly max_connections = number_field("1", "256", "32");
  private filled = false;

  constructor(on_save: () => void) {
    this.save = set_focus_key(el("button", { cls: "link", text: "Save limits", on_click: on_save }), "share:limits");
    this.details.append(
      el("summary", { text: "Shared traffic limits" }),
      el("div", {
        cls: "share-limits-form",
        children: [
          field_label("Upload Mbps (0 unlimited)", this.upload),
          field_label("Download Mbps (0 unlimited)", this.download),
          field_label("Maximum connections", this.max_connections),
          el("div", { cls: "row", children: [this.save] }),
        ],
      }),
    );
  }

  /** Takes the program's limits from the first status; later ones leave what the user typed. */
  fill_once(status: ShareStatus): void {
    if (this.filled) return;
    this.filled = true;
    if (status.upload_mbps !== null) this.upload.value = String(status.upload_mbps);
    if (status.download_mbps !== null) this.download.value = String(status.download_mbps);
    if (status.max_connections !== null) this.max_connections.value = String(status.max_connections);
  }

  /**
   * The arguments of "share limits", or null when a field breaks its rule: then each such field
   * says why and the first of them has the focus.
   */
  checked_vector(): string[] | null {
    let first: HTMLInputElement | null = null;
    for (const field of [this.upload, this.download, this.max_connections]) {
      const problem = field.checkValidity() ? null : { text: WHOLE_NUMBER, values: { min: field.min, max: field.max } };
      mark_field(field, problem);
      if (problem && !first) first = field;
    }
    if (first) {
      first.focus();
      return null;
    }
    const value = (field: HTMLInputElement): string => String(Number(field.value));
    return ["share", "limits", "--upload-mbps", value(this.upload), "--download-mbps", value(this.download), "--max-connections", value(this.max_connections)];
  }
}
