// The six-digit codes the service mails, to sign in and to delete the account: what each form
// accepts before it sends a code on.

export const CODE_LENGTH = 6;

/** "Sign in" acts only on a trimmed code of exactly six characters. */
export function sign_in_code_ready(code: string): boolean {
  return Array.from(code.trim()).length === CODE_LENGTH;
}

/** The deletion dialog's button needs exactly six digits. */
export function deletion_code_valid(code: string): boolean {
  return /^[0-9]{6}$/.test(code);
}
