import "./styles.css";

import { appVersion } from "./bridge";

// Minimal start: the first frame stays until the views replace it.
async function start(): Promise<void> {
  try {
    const version = await appVersion();
    document.documentElement.dataset.version = version;
  } catch {
    // The first frame stays as it is.
  }
}

void start();
