// Freezes the operator's choices into the input of one run, at the moment the run starts.
import type { AccessConfig, EncryptionConfig, RestoreChoice, TailscaleConfig, WifiConfig } from "../channel/types";
import { remoteAccessReady } from "../rules/fields";
import { randomHex } from "../rules/random";
import {
  chosenRelease, chosenTarget, effectiveKey, effectiveSshMode, encryptionOn, fightOn, rowTested, shownHostname, shownSsid,
  usedAuthKey, usedControlServer, type Situation,
} from "../rules/situation";
import { cloudLinkOn, effectiveThreshold } from "../settings/settings";
import { isBoardTarget, type WriteJob } from "./types";

export interface JobInputs {
  situation: Situation;
  // The country `list_wifi_networks` reported, or null when it reported none (or has not answered).
  wifiCountry: string | null;
  // Made once when the front end starts and used for every card until it restarts.
  recoveryKey: string;
}

export function wifiConfig(s: Situation, country: string | null): WifiConfig | null {
  const ssid = shownSsid(s).trim();
  if (s.settings.noWifi || ssid === "") return null;
  return { ssid, password: s.settings.wifiPassword, country: country ? country.toUpperCase() : "US" };
}

export function tailscaleConfig(s: Situation): TailscaleConfig | null {
  const key = usedAuthKey(s);
  const server = usedControlServer(s);
  return remoteAccessReady(key, server) ? { controlServer: server.trim(), authKey: key.trim() } : null;
}

// Null leaves the image's default login in place.
export function sshAccessRecord(s: Situation): AccessConfig | null {
  switch (effectiveSshMode(s)) {
    case "disabled":
      return { ssh: "disabled" };
    case "key-only": {
      const key = effectiveKey(s).trim();
      return key === "" ? null : { ssh: "key-only", authorizedKey: key };
    }
    case "password":
      return s.settings.devicePassword === "" ? null : { ssh: "password", password: s.settings.devicePassword };
  }
}

export const usesCloudKeyServer = (s: Situation): boolean =>
  encryptionOn(s) && s.settings.tangCloud && s.cloudAccount !== null;

export function encryptionConfig(s: Situation, recoveryKey: string): EncryptionConfig | null {
  if (!encryptionOn(s)) return null;
  const tangServers = s.tangRows.filter(rowTested).map((r) => ({ url: r.url.trim(), adv: r.adv }));
  const count = tangServers.length + (usesCloudKeyServer(s) ? 1 : 0);
  const threshold = effectiveThreshold(s.settings);
  if (count < 1 || threshold > count) return null;
  return { tangServers, threshold, recoveryKey };
}

export function restoreChoice(s: Situation): RestoreChoice | null {
  const r = s.restore;
  return r && r.backup && r.sameDrone !== null ? { backup: r.backup, sameDrone: r.sameDrone } : null;
}

export function buildWriteJob({ situation: s, wifiCountry, recoveryKey }: JobInputs): WriteJob {
  const st = s.settings;
  const targetDisk = chosenTarget(s)?.path ?? "";
  const linkAccount =
    s.cloudAccount !== null && cloudLinkOn(st) && s.restore?.sameDrone !== true && !isBoardTarget(targetDisk);
  return {
    jobId: randomHex(8),
    sourceKind: st.useLocalImage ? "local" : "velmora",
    release: chosenRelease(s),
    localPath: st.localImagePath,
    targetDisk,
    wifi: wifiConfig(s, wifiCountry),
    hostname: shownHostname(s).trim(),
    tailscale: tailscaleConfig(s),
    headscaleUser: st.headscaleUser.trim(),
    access: sshAccessRecord(s),
    encryption: encryptionConfig(s, recoveryKey),
    cloudKeyServer: usesCloudKeyServer(s),
    fightMode: fightOn(s),
    restore: restoreChoice(s),
    cloudAccount: linkAccount ? s.cloudAccount : null,
  };
}
