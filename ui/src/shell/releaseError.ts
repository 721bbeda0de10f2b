// The text shown (and reported) when the chosen board's release list gives no release.
import { errorText } from "../channel";

export function releaseErrorText(query: { isError: boolean; error: unknown; data: unknown }, hasRelease: boolean): string | null {
  if (query.isError) return errorText(query.error, "Failed to load releases.");
  if (query.data && !hasRelease) return "No releases available.";
  return null;
}
