import "./styles.css";

import { start_app } from "./startup";

// Pages that install their builders in the page table when their module loads.
import "./rules";
import "./devices";
import "./diagnostics";
import "./feedback";
import "./worker";
import "./ports";

void start_app();
