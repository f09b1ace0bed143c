// Installs the Settings and sign-in pages in the page table.

import { register_page } from "../widgets/pages";
import { build_settings } from "../views/settings/settings";
import { build_sign_in } from "../views/signin/signin";

register_page("settings", build_settings);
register_page("login", build_sign_in);
