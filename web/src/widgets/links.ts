// Addresses of the product's web pages that the web UI links to. The account web console's base
// address is a build setting (HALVORAN_CONSOLE_URL), handed to the web build by CMake.

const CONSOLE_URL: string = (import.meta.env?.VITE_HALVORAN_CONSOLE_URL as string | undefined) || "https://console.halvoran.example";

export function registration_url(): string {
  return `${CONSOLE_URL.replace(/\/+$/, "")}/register`;
}
