// The one rule for turning a failure into what the operator reads: the backend's text is shown
// exactly as written (even when empty); our own Error objects show their message; anything
// else gets the caller's fallback sentence.
export function errorText(failure: unknown, fallback: string): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return fallback;
}
