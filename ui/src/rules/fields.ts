// Field checks of the card-preparation pages. Pure functions: lengths are UTF-16 code units,
// and text is trimmed only where a rule says so.
import type { SshMode } from "../settings/settings";

export const ssidMissing = (noWifi: boolean, ssid: string): boolean => !noWifi && ssid.trim() === "";

export function wifiPasswordInvalid(password: string): boolean {
  if (password === "") return false;
  if (/^[0-9a-fA-F]{64}$/.test(password)) return false;
  return password.length < 8 || password.length > 63;
}

export const isValidHostname = (hostname: string): boolean =>
  /^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$/.test(hostname.trim());

export function isUrlOrEmpty(url: string): boolean {
  const u = url.trim();
  return u === "" || /^https?:\/\/.+/.test(u);
}

export const controlServerMissing = (selfHosted: boolean, controlServer: string, key: string): boolean =>
  selfHosted && controlServer.trim() === "" && key.trim() !== "";

export const remoteAccessReady = (key: string, controlServer: string): boolean =>
  key.trim() !== "" && isUrlOrEmpty(controlServer);

// Documented prefixes: Tailscale API access tokens and Headscale API keys. Anything else is
// taken for a pre-auth key and written to the card as it is.
export const TAILSCALE_API_KEY_PREFIX = "tskey-api-";
export const HEADSCALE_API_KEY_PREFIX = "hskey-api-";
export const TAILSCALE_AUTH_KEY_PREFIX = "tskey-auth-";
export const HEADSCALE_AUTH_KEY_PREFIX = "hskey-auth-";

export const isHeadscaleApiKey = (key: string): boolean => key.trim().startsWith(HEADSCALE_API_KEY_PREFIX);
export const isApiKey = (key: string): boolean =>
  key.trim().startsWith(TAILSCALE_API_KEY_PREFIX) || isHeadscaleApiKey(key);

export const headscaleUserMissing = (selfHosted: boolean, key: string, user: string): boolean =>
  selfHosted && isHeadscaleApiKey(key) && user.trim() === "";

export const fightModeNeedsRemote = (fight: boolean, key: string, controlServer: string): boolean =>
  fight && !remoteAccessReady(key, controlServer);

// The length-prefixed fields of an OpenSSH public-key blob, or null when the bytes are not one.
function blobFields(base64: string): Uint8Array[] | null {
  let bytes: Uint8Array;
  try {
    bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  } catch {
    return null;
  }
  const fields: Uint8Array[] = [];
  let at = 0;
  while (at < bytes.length) {
    if (bytes.length - at < 4) return null;
    const length = new DataView(bytes.buffer, bytes.byteOffset + at, 4).getUint32(0);
    at += 4;
    if (length > bytes.length - at) return null;
    fields.push(bytes.subarray(at, at + length));
    at += length;
  }
  return fields;
}

// Does the base64 body hold a key of the type that the line names? sshd refuses any other
// line, and in key-only mode a refused key locks the operator out of the drone.
function blobMatchesType(type: string, base64: string): boolean {
  const fields = blobFields(base64);
  if (fields === null || fields.length < 2) return false;
  const [named, ...rest] = fields as [Uint8Array, ...Uint8Array[]];
  if (new TextDecoder().decode(named) !== type) return false;
  if (type === "ssh-ed25519") return rest.length === 1 && rest[0]!.length === 32;
  return rest.every((field) => field.length > 0);
}

export function sshKeyMalformed(key: string): boolean {
  const k = key.trim();
  if (k === "") return false;
  if (!/^[a-z][a-z0-9@.-]*\s+[A-Za-z0-9+/]+=*(\s.*)?$/i.test(k)) return true;
  const [type = "", body = ""] = k.split(/\s+/);
  return !blobMatchesType(type, body);
}

export const minDevicePassword = (fight: boolean): number => (fight ? 12 : 8);

export function devicePasswordTooShort(password: string, fight: boolean): boolean {
  if (fight) return password.trim().length < 12;
  return password !== "" && password.length < 8;
}

export const defaultSshMode = (key: string): SshMode => (key.trim() === "" ? "disabled" : "key-only");
