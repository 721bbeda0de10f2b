// Choosing a backup to restore: the settings patch it writes and the backup groups it lists.
import type { BackupCard, BackupSummary } from "../../channel/types";
import type { SettingsPatch } from "../../settings/settings";
import type { RestoreState } from "../../rules/situation";

// The card's recorded access settings as a settings patch.
export function cardToSettings(card: BackupCard): SettingsPatch {
  const patch: SettingsPatch = { fightMode: card.fightMode };
  if (card.fightMode) patch.remoteAccess = true;
  if (card.passwordLogin) patch.sshMode = "password";
  patch.encryption = card.encryption !== null;
  if (card.encryption && card.encryption.threshold > 0) {
    patch.tangUrls = [...card.encryption.tangUrls];
    patch.tangThreshold = card.encryption.threshold;
    patch.tangCloud = card.encryption.cloud;
  }
  patch.selfHosted = card.controlServer !== "";
  if (card.controlServer !== "") patch.controlServer = card.controlServer;
  return patch;
}

export interface RestoreOutcome {
  patch: SettingsPatch;
  // The card whose settings were applied (only when another backup was picked).
  applied: BackupCard | null;
}

// A card is copied once, when a different backup is picked; choosing Same or New drone later
// does not undo the operator's edits on the Access page.
export function restoreChoiceOutcome(
  previous: RestoreState | null,
  next: RestoreState | null,
  backups: readonly BackupSummary[],
): RestoreOutcome {
  const found = next?.backup ? (backups.find((b) => b.id === next.backup) ?? null) : null;
  const changed = !!next?.backup && next.backup !== (previous?.backup ?? null);
  const applied = changed && found?.card ? found.card : null;
  const patch: SettingsPatch = {};
  if (next?.sameDrone === true && found) patch.hostname = found.hostname;
  if (applied) Object.assign(patch, cardToSettings(applied));
  return { patch, applied };
}

export interface BackupGroup {
  hostname: string;
  newest: BackupSummary;
  earlier: BackupSummary[];
}

export function backupGroups(backups: readonly BackupSummary[]): BackupGroup[] {
  const groups = new Map<string, BackupGroup>();
  for (const b of backups) {
    const g = groups.get(b.hostname);
    if (g) g.earlier.push(b);
    else groups.set(b.hostname, { hostname: b.hostname, newest: b, earlier: [] });
  }
  return [...groups.values()].sort((a, b) => a.hostname.localeCompare(b.hostname));
}
