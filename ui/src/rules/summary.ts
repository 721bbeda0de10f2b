// The "What will be written" rows of the Storage page.
import type { SetupStep } from "./steps";
import { isApiKey, isUrlOrEmpty, remoteAccessReady } from "./fields";
import { dateTimeText, fileName } from "./format";
import {
  backupMarks, chosenBackup, chosenBoard, chosenRelease, cloudKeyServerCounts, effectiveKey, effectiveSshMode,
  encryptionOn, fightOn, rejoinsTailnet, shownHostname, shownSsid, testedRowCount, usedAuthKey, usedControlServer,
  type Situation,
} from "./situation";

export interface SummaryRow {
  label: string;
  value: string;
  step: SetupStep;
  warn: boolean;
  fromBackup: boolean;
  changeLink: boolean;
}

// The OS image's own login for pi, shown where a card would keep it.
export const DEFAULT_PI_PASSWORD = "moontulip";

const row = (label: string, value: string, step: SetupStep, warn = false, fromBackup = false, changeLink = true): SummaryRow => ({
  label, value, step, warn, fromBackup, changeLink,
});

export function velmoradText(outcome: Situation["velmorad"]): string {
  if (outcome === undefined) return "Checking for the newest…";
  if (outcome === "builtIn") return "The version built into the image";
  if ("skipped" in outcome) return `The version built into the image · ${outcome.skipped}`;
  return `${outcome.added} · installs on first boot if newer`;
}

export function summaryRows(s: Situation): SummaryRow[] {
  const st = s.settings;
  const board = chosenBoard(s);
  const marks = backupMarks(s);
  const rows: SummaryRow[] = [];

  if (st.useLocalImage) rows.push(row("Image", st.localImagePath ? fileName(st.localImagePath) : "No file", "os"));
  else {
    const r = chosenRelease(s);
    rows.push(row("Image", r ? `Velmora OS ${r.version} for ${board?.name ?? "this board"}` : "No release", "os"));
  }

  rows.push(row("velmorad", velmoradText(s.velmorad), "storage", false, false, false));

  const host = shownHostname(s).trim();
  rows.push(row("Hostname", host ? `${host}.local` : "Image default", "network"));

  const ssid = shownSsid(s).trim();
  if (st.noWifi) rows.push(row("WiFi", "Ethernet or cellular only", "network"));
  else if (ssid === "") rows.push(row("WiFi", "Not configured", "network", true));
  else if (!st.useLocalImage && board && !board.builtinWifi)
    rows.push(row("WiFi", `${ssid} — ${board.name} needs a USB WiFi adapter`, "network", true));
  else rows.push(row("WiFi", ssid, "network"));

  const key = usedAuthKey(s);
  const cs = usedControlServer(s);
  if (rejoinsTailnet(s)) {
    rows.push(row("Remote access", `Rejoins your tailnet as ${chosenBackup(s)!.hostname} · no key needed`, "access", false, marks.remote));
  } else if (key.trim() === "") rows.push(row("Remote access", "Off", "access", false, marks.remote));
  else if (!isUrlOrEmpty(cs)) rows.push(row("Remote access", "Off — control server isn't a URL", "access", true, marks.remote));
  else {
    const server = cs.trim();
    let value = server === "" ? "Tailscale" : `Headscale · ${server.replace(/^https?:\/\//, "")}`;
    if (isApiKey(key)) value += " · new key per card";
    const used = st.authKeyWrittenTo;
    if (used) value += ` · key already used on ${used.hostname || "a card"}`;
    rows.push(row("Remote access", value, "access", used !== null, marks.remote));
  }

  const mode = effectiveSshMode(s);
  const sshKey = effectiveKey(s).trim();
  let access: string;
  let accessWarn = false;
  if (mode === "disabled") access = "SSH disabled";
  else if ((mode === "key-only" && sshKey === "") || (mode === "password" && st.devicePassword === "")) {
    access = `Image default (pi / ${DEFAULT_PI_PASSWORD})`;
    accessWarn = true;
  } else if (mode === "password") access = "Password for pi";
  else {
    const detected = s.detectedKeys.find((k) => k.contents.trim() === sshKey);
    const comment = sshKey.split(/\s+/)[2];
    access = `SSH key · ${detected ? detected.label : comment ? comment : "pasted"}`;
  }
  rows.push(row("Device access", access, "access", accessWarn, marks.ssh));

  if (!encryptionOn(s)) rows.push(row("Disk encryption", "Off", "access", false, marks.encryption));
  else {
    const tested = testedRowCount(s) > 0;
    const cloud = cloudKeyServerCounts(s);
    const value = tested && cloud ? "LUKS2 · your key server + Velmora Cloud" : cloud ? "LUKS2 · Velmora Cloud" : tested ? "LUKS2 · your key server" : "On · no key server yet";
    rows.push(row("Disk encryption", value, "access", !tested && !cloud, marks.encryption));
  }

  const fight = fightOn(s);
  if (fight && (rejoinsTailnet(s) || remoteAccessReady(key, cs)))
    rows.push(row("Fight mode", "On · no logs, tailnet only", "access", false, marks.fight));
  else if (fight) rows.push(row("Fight mode", "On · needs remote access", "access", true, marks.fight));
  else rows.push(row("Fight mode", "Off", "access", false, marks.fight));

  const r = s.restore;
  if (r === null) rows.push(row("Restore", "Off", "network"));
  else if (r.backup === null) rows.push(row("Restore", "No drone picked yet", "network", true));
  else {
    const b = chosenBackup(s);
    if (!b) rows.push(row("Restore", "Backup no longer on this computer", "network", true));
    else {
      const base = `${b.hostname} · ${dateTimeText(b.created)} · `;
      if (r.sameDrone === null) rows.push(row("Restore", `${base}same or new drone not chosen`, "network", true));
      else rows.push(row("Restore", base + (r.sameDrone ? "same drone" : "new drone"), "network"));
    }
  }
  return rows;
}
