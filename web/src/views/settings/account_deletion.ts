// The account deletion of Settings: a warning, a six-digit code mailed to the account's address,
// and the deletion itself. The command-line program does both exchanges; the row's link shows
// where the flow stands.

import { run_cli_command } from "../../model/cli";
import { error_text } from "../../model/errors";
import { dialog_opener, return_focus } from "../../widgets/focus";
import { translate } from "../../texts/i18n";
import { CODE_LENGTH, deletion_code_valid } from "../../model/mailed_code";
import { confirm_dialog, dismissible_error, input_dialog } from "../../widgets/widgets";

export async function start_account_deletion(link: HTMLButtonElement, body: HTMLElement, reload: () => void): Promise<void> {
  if (link.disabled) return;
  const opener = dialog_opener();
  const restore = (): void => {
    link.disabled = false;
    link.textContent = translate("Delete account");
  };
  const fail = (failure: unknown): void => {
    restore();
    body.appendChild(dismissible_error(error_text(failure)));
  };
  const yes = await confirm_dialog(
    "Permanently delete account?",
    translate(
      "This permanently deletes your account, devices, Workers, managed persistent data, and live service records. Encrypted backups age out under the retention schedule; records required by law may be retained.\n\nTo continue, we'll send a 6-digit verification code to your account email.",
    ),
    "Send verification code",
    "Cancel",
    true,
  );
  if (!yes) return;
  link.disabled = true;
  link.textContent = translate("Sending code…");
  try {
    await run_cli_command(["delete-account", "--send-code"]);
  } catch (failure) {
    fail(failure);
    return;
  }
  const code = await input_dialog({
    title: "Enter verification code",
    body: "We sent a 6-digit code to your account email. It expires in 10 minutes.",
    placeholder: "6-digit code",
    confirm: "Delete account",
    cancel: "Cancel",
    validate: deletion_code_valid,
    destructive: true,
    max_length: CODE_LENGTH,
    input_mode: "numeric",
    autocomplete: "one-time-code",
  });
  if (code === null) {
    restore();
    return;
  }
  link.textContent = translate("Deleting…");
  try {
    await run_cli_command(["delete-account", "--confirm", "DELETE", "--code", code]);
  } catch (failure) {
    fail(failure);
    return;
  }
  await confirm_dialog("Account deleted", "Your account and hosted data were deleted. This device is signed out.", "Done");
  reload();
  // Signed out, the account row offers "Sign in" where the deleted account was.
  return_focus(opener, "settings:sign-in");
}
