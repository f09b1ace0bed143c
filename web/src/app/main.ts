import "../styles.css";

import { open_view } from "../widgets/frame";
import type { ViewId } from "../model/state";
import { start_app } from "./startup";

// Pages that install their builders in the page table when their module loads.
import "../views/rules/rules";
import "../views/devices/devices";
import "../views/diagnostics/diagnostics";
import "../views/diagnostics/feedback";
import "../views/worker/worker";
import "../views/ports/ports";

// Test builds let the integration tests open any page directly; release builds leave this out.
if (import.meta.env.VITE_HALVORAN_TEST_AUTOMATION === "1") {
  (window as Window & { __halvoranOpenView?: (view: ViewId) => void }).__halvoranOpenView = open_view;
}

void start_app();
