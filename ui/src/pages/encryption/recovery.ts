// The recovery-key file and the threshold entry of the disk-encryption section.

export interface RecoveryFileInput {
  hostname: string;
  savedAt: Date;
  threshold: number;
  testedUrls: string[];
  cloud: boolean;
  key: string;
}

export function recoveryFileText(i: RecoveryFileInput): string {
  const servers = [...i.testedUrls.map((u) => `  - ${u.trim()}`), ...(i.cloud ? ["  - Velmora Cloud (this card's own key set)"] : [])];
  const host = i.hostname.trim();
  return [
    "Velmora disk-encryption recovery key",
    "KEEP THIS SECRET. It unlocks the device's data partition by hand if the",
    "key servers are unreachable. It is NOT stored on the card.",
    "",
    `Device:    ${host === "" ? "(unnamed device)" : host}`,
    `Saved:     ${i.savedAt.toISOString()}`,
    `Unlock:    ${i.threshold} of ${servers.length} key server(s):`,
    ...(servers.length > 0 ? servers : [""]),
    "",
    `Recovery key: ${i.key}`,
    "",
  ].join("\n");
}

export const recoveryFileName = (hostname: string): string => `${hostname.trim() || "velmora"}-recovery-key.txt`;

// The threshold is stored as a whole number: the backend refuses fractions, and a refused
// patch would silently not be stored.
export function clampThreshold(entry: string, keyServerCount: number): number {
  const n = Number(entry);
  const whole = Number.isFinite(n) && entry.trim() !== "" ? Math.round(n) : 1;
  return Math.min(Math.max(whole, 1), Math.max(keyServerCount, 1));
}

export const TANG_PORT = 7500;

export const TANG_SETUP_COMMANDS = [
  "sudo apt-get install -y tang",
  "sudo mkdir -p /etc/systemd/system/tangd.socket.d",
  `printf '[Socket]\\nListenStream=\\nListenStream=${TANG_PORT}\\n' | sudo tee /etc/systemd/system/tangd.socket.d/port.conf`,
  "sudo systemctl daemon-reload",
  "sudo systemctl enable --now tangd.socket",
];
