// What the next card needs to know after a successful write: the host names already used and
// the card that a pasted pre-auth key went to.
import { isApiKey } from "../rules/fields";
import { withFlashedHostname, type Settings, type SettingsPatch } from "../settings/settings";
import type { WriteJob } from "./types";

export function settingsPatchAfterWrite(job: WriteJob, settings: Pick<Settings, "flashedHostnames">, now: Date): SettingsPatch {
  const patch: SettingsPatch = {};
  // An API key made a fresh pre-auth key for this card; a pasted one is now used up.
  if (job.tailscale !== null && !isApiKey(job.tailscale.authKey))
    patch.authKeyWrittenTo = { hostname: job.hostname, at: now.toISOString() };
  if (job.hostname !== "" && !settings.flashedHostnames.includes(job.hostname))
    patch.flashedHostnames = withFlashedHostname(settings.flashedHostnames, job.hostname);
  return patch;
}
