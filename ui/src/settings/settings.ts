// The operator's remembered choices as the backend stores them in settings.json, and the
// placeholder record the page shows until the backend has answered.

export type SshMode = "key-only" | "password" | "disabled";

export interface KeyWrite {
  hostname: string;
  at: string;
}

export interface Settings {
  ssid: string | null;
  hostname: string | null;
  wifiPassword: string;
  controlServer: string;
  authorizedKey: string | null;
  noWifi: boolean;
  telemetry: boolean | null;
  installId: string | null;
  flashedHostnames: string[];
  tangUrls: string[];
  tangThreshold: number;
  tangCloud: boolean;
  cloudLink: boolean | null;
  authKey: string;
  authKeyWrittenTo: KeyWrite | null;
  remoteAccess: boolean | null;
  selfHosted: boolean;
  headscaleUser: string;
  sshMode: SshMode | null;
  devicePassword: string;
  fightMode: boolean;
  encryption: boolean;
  useLocalImage: boolean;
  localImagePath: string | null;
  board: string | null;
  backgroundBackups: boolean | null;
}

export type SettingsPatch = Partial<Settings>;

export const defaultSettings: Readonly<Settings> = Object.freeze({
  ssid: null,
  hostname: null,
  wifiPassword: "",
  controlServer: "",
  authorizedKey: null,
  noWifi: false,
  telemetry: null,
  installId: null,
  flashedHostnames: [],
  tangUrls: [],
  tangThreshold: 1,
  tangCloud: false,
  cloudLink: null,
  authKey: "",
  authKeyWrittenTo: null,
  remoteAccess: null,
  selfHosted: false,
  headscaleUser: "",
  sshMode: null,
  devicePassword: "",
  fightMode: false,
  encryption: false,
  useLocalImage: false,
  localImagePath: null,
  board: null,
  backgroundBackups: null,
});

// A stored threshold below 1 (the backend answers 0 before anything was stored) counts as 1.
export function effectiveThreshold(settings: Pick<Settings, "tangThreshold">): number {
  const t = Number(settings.tangThreshold);
  return Number.isFinite(t) && t >= 1 ? Math.floor(t) : 1;
}

export const remoteAccessOn = (s: Pick<Settings, "remoteAccess">): boolean => s.remoteAccess !== false;
export const cloudLinkOn = (s: Pick<Settings, "cloudLink">): boolean => s.cloudLink !== false;

// Every change of the pre-auth key forgets which card the previous key went to.
export function authKeyPatch(authKey: string): SettingsPatch {
  return { authKey, authKeyWrittenTo: null };
}

export const FLASHED_HOSTNAMES_KEPT = 200;

// Appends a written card's host name to the remembered list (kept to the newest entries).
export function withFlashedHostname(list: readonly string[], hostname: string): string[] {
  const name = hostname.trim();
  if (name === "" || list.includes(name)) return [...list];
  return [...list, name].slice(-FLASHED_HOSTNAMES_KEPT);
}
