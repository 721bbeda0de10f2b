// The problem lists that block the pages' Next buttons and the write.
import { effectiveThreshold } from "../settings/settings";
import type { SetupStep } from "./steps";
import {
  controlServerMissing, devicePasswordTooShort, fightModeNeedsRemote, headscaleUserMissing, isValidHostname,
  minDevicePassword, sshKeyMalformed, ssidMissing, wifiPasswordInvalid,
} from "./fields";
import {
  boardOfSelectedMaker, chosenBackup, chosenBoard, chosenRelease, chosenTarget, effectiveKey, effectiveSshMode,
  encryptionOn, fightOn, keyServerCount, offeredTargets, rejoinsTailnet, requiredBytes, rowFilled, rowTested,
  selectedMaker, shownHostname, shownSsid, tooSmall, usbFamily, usedAuthKey, usedControlServer, type Situation,
} from "./situation";

export type Fix = { kind: "focus"; field: string } | { kind: "pickImage" } | { kind: "step"; step: SetupStep };

export interface Problem {
  field?: string;
  message: string;
  fix?: Fix;
}

const focus = (field: string, message: string): Problem => ({ field, message, fix: { kind: "focus", field } });

export function tangProblems(s: Situation): Problem[] {
  const n = keyServerCount(s);
  if (n === 0)
    return [focus("tang-server-0", "Add a key server for disk encryption, or turn on unlock through Velmora Cloud")];
  const i = s.tangRows.findIndex((r) => rowFilled(r) && !rowTested(r));
  if (i >= 0) return [focus(`tang-server-${i}`, "Test the connection to your key server")];
  const t = effectiveThreshold(s.settings);
  if (t < 1 || t > n) return [focus("threshold", `Set the key servers needed to unlock between 1 and ${n}`)];
  return [];
}

export function encryptionProblems(s: Situation): Problem[] {
  if (!encryptionOn(s)) return [];
  const out = tangProblems(s);
  if (!s.recoverySaved)
    out.push(focus("recovery-key", "Save the recovery key — download it, or confirm you saved it elsewhere"));
  return out;
}

export function restoreProblems(s: Situation): Problem[] {
  const r = s.restore;
  if (r === null) return [];
  if (r.backup === null) return [focus("restore-drone", "Pick the drone whose backup goes on this card")];
  if (!chosenBackup(s))
    return [focus("restore-drone", "Pick the backup to restore — the chosen one is no longer on this computer")];
  if (r.sameDrone === null)
    return [focus("restore-same-drone", "Say whether the backup goes back onto the same drone or a new one")];
  return [];
}

export function imageProblems(s: Situation): Problem[] {
  const st = s.settings;
  if (st.useLocalImage) {
    return st.localImagePath ? [] : [{ message: "Choose the image file to write", fix: { kind: "pickImage" } }];
  }
  if (!boardOfSelectedMaker(s)) {
    const maker = selectedMaker(s);
    const several = maker !== null && s.boards.filter((b) => b.maker === maker).length > 1;
    return [{ message: several ? `Choose the ${maker} model` : "Choose the board this card is for" }];
  }
  if (chosenRelease(s)) return [];
  if (s.releases.status === "loading" || s.releases.status === "idle")
    return [{ message: "Wait for the Velmora OS releases to load" }];
  return [
    { message: "Velmora OS isn't available right now — choose a local image file instead", fix: { kind: "pickImage" } },
  ];
}

export function networkProblems(s: Situation): Problem[] {
  const out: Problem[] = [];
  const st = s.settings;
  if (ssidMissing(st.noWifi, shownSsid(s)))
    out.push(focus("ssid", "Enter the WiFi network the device joins, or choose Ethernet or cellular only"));
  if (!st.noWifi && wifiPasswordInvalid(st.wifiPassword))
    out.push(focus("password", "Make the WiFi password 8–63 characters"));
  const host = shownHostname(s).trim();
  if (host === "") out.push(focus("hostname", "Enter a hostname"));
  else if (!isValidHostname(host))
    out.push(focus("hostname", "Use only lowercase letters, numbers and hyphens in the hostname"));
  return out;
}

export const networkPageProblems = (s: Situation): Problem[] => [...networkProblems(s), ...restoreProblems(s)];

export function accessProblems(s: Situation): Problem[] {
  const out: Problem[] = [];
  const st = s.settings;
  const fight = fightOn(s);
  const mode = effectiveSshMode(s);
  const sshKey = effectiveKey(s);
  const key = usedAuthKey(s);
  if (mode === "key-only" && sshKeyMalformed(sshKey))
    out.push(focus("ssh-key", "Paste a full SSH public key — it starts with ssh-ed25519, ssh-rsa, …"));
  if (mode === "password" && devicePasswordTooShort(st.devicePassword, fight))
    out.push(focus("device-password", `Make the device password at least ${minDevicePassword(fight)} characters`));
  if (fight && mode === "key-only" && sshKey.trim() === "")
    out.push(focus("ssh-key", "Add an SSH key, pick Password, or turn SSH off — in fight mode the image's default login would stay on"));
  if (fightNeedsRemoteItem(s)) {
    out.push(
      key.trim() === ""
        ? focus("auth-key", "Add a pre-auth key — in fight mode the tailnet is the only way in")
        : focus("control-server", "Enter your control server URL — in fight mode the tailnet is the only way in"),
    );
  }
  if (headscaleUserMissing(st.selfHosted, key, st.headscaleUser))
    out.push(focus("headscale-user", "Pick the Headscale user the drone joins as"));
  out.push(...encryptionProblems(s));
  return out;
}

// Item 4 of the Access list; the fight-mode section shows its hint while it holds.
export function fightNeedsRemoteItem(s: Situation): boolean {
  const fight = fightOn(s);
  const key = usedAuthKey(s);
  return (
    !rejoinsTailnet(s) &&
    (fightModeNeedsRemote(fight, key, usedControlServer(s)) ||
      (fight && controlServerMissing(s.settings.selfHosted, s.settings.controlServer, key)))
  );
}

export function writeProblems(s: Situation): Problem[] {
  const out: Problem[] = [];
  const st = s.settings;
  const toStep = (step: SetupStep): Fix => ({ kind: "step", step });
  const hasImage = st.useLocalImage ? !!st.localImagePath : chosenRelease(s) !== null;
  if (!hasImage) out.push({ message: "Pick the operating system to write", fix: toStep("os") });
  const target = chosenTarget(s);
  if (!target) {
    out.push({
      message:
        offeredTargets(s).length > 0
          ? "Pick where to write"
          : usbFamily(chosenBoard(s))
            ? "Insert an SD card or connect the board in flashing mode"
            : "Insert an SD card",
    });
  } else if (tooSmall(target, requiredBytes(s))) {
    out.push({ message: "This card is too small for the image — insert a bigger one" });
  }
  const fight = fightOn(s);
  const key = usedAuthKey(s);
  if (!rejoinsTailnet(s) && fightModeNeedsRemote(fight, key, usedControlServer(s)))
    out.push({ message: "Fight mode needs Remote access with a pre-auth key — the tailnet is the only way in", fix: toStep("access") });
  if (headscaleUserMissing(st.selfHosted, key, st.headscaleUser))
    out.push({ message: "Pick the Headscale user the drone joins as", fix: toStep("access") });
  const mode = effectiveSshMode(s);
  if (
    fight &&
    ((mode === "key-only" && effectiveKey(s).trim() === "") ||
      (mode === "password" && devicePasswordTooShort(st.devicePassword, true)))
  )
    out.push({
      message: "Fight mode needs an SSH key, a password of 12+ characters, or SSH turned off — the image's default login would stay on",
      fix: toStep("access"),
    });
  for (const p of encryptionProblems(s)) out.push({ ...p, fix: toStep("access") });
  for (const p of restoreProblems(s)) out.push({ ...p, fix: toStep("network") });
  // The Network and Access pages check these before their Next buttons, but a value can also
  // be set another way (the debug API writes settings directly): the write is held to the same
  // rules, or a refused host name would be dropped from the card while the screens show it.
  for (const p of networkProblems(s)) out.push({ ...p, fix: toStep("network") });
  for (const p of accessFieldProblems(s)) out.push({ ...p, fix: toStep("access") });
  return out;
}

// The Access page's checks that the write's own list does not already make in its words.
function accessFieldProblems(s: Situation): Problem[] {
  const out: Problem[] = [];
  const fight = fightOn(s);
  const mode = effectiveSshMode(s);
  if (mode === "key-only" && sshKeyMalformed(effectiveKey(s)))
    out.push(focus("ssh-key", "Paste a full SSH public key — it starts with ssh-ed25519, ssh-rsa, …"));
  if (!fight && mode === "password" && devicePasswordTooShort(s.settings.devicePassword, false))
    out.push(focus("device-password", `Make the device password at least ${minDevicePassword(false)} characters`));
  const key = usedAuthKey(s);
  if (!rejoinsTailnet(s) && fight && key.trim() !== "" && controlServerMissing(s.settings.selfHosted, s.settings.controlServer, key))
    out.push(focus("control-server", "Enter your control server URL — in fight mode the tailnet is the only way in"));
  return out;
}

export function problemBoxTitle(count: number): string {
  return count === 1 ? "Fix this to continue" : `Fix these ${count} things to continue`;
}
