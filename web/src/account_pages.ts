// Installs the Settings and sign-in pages in the page table.

import { register_page } from "./pages";
import { build_settings } from "./settings";
import { build_sign_in } from "./signin";

register_page("settings", build_settings);
register_page("login", build_sign_in);
