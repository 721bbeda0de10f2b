// The answer to the diagnostics question (consent page, sidebar switch, debug action).
import { trackEvent } from "../channel";
import type { SettingsPatch } from "../settings/settings";

export function answerDiagnostics(update: (p: SettingsPatch) => Promise<boolean>, share: boolean): void {
  void update({ telemetry: share }).then((ok) => {
    if (ok && share) trackEvent("telemetry_enabled");
  });
}
