// The front end's side of the debug HTTP API: answers "state" from what the screen shows and
// carries out actions through the same operations the pages use. Every check of a request's
// content is made here; the answer is always one object, a refusal being { ok: false, reason }.
import type { SshMode } from "../settings/settings";
import type { DebugView } from "./debugView";

export type SettableText = "hostname" | "ssid" | "wifiPassword" | "authKey" | "devicePassword";
export type SettableSwitch = "noWifi" | "remoteAccess" | "encryption" | "fightMode";
export type GotoPage = "os" | "network" | "access" | "storage" | "devices" | "cloud";

export interface DebugControls {
  view: DebugView;
  consent(share: boolean): void;
  goto(page: GotoPage): void;
  board(id: string): void;
  version(version: string): void;
  disk(path: string): void;
  text(key: SettableText, value: string): void;
  toggle(key: SettableSwitch, value: boolean): void;
  sshMode(mode: SshMode): void;
  flash(): void;
  cancel(): void;
}

export type DebugAnswer = { ok: true; [key: string]: unknown } | { ok: false; reason: string; problems?: string[] };

const ACTIONS = ["state", "consent", "goto", "set", "flash", "cancel"] as const;
const PAGES: readonly GotoPage[] = ["os", "network", "access", "storage", "devices", "cloud"];
const SSH_MODES: readonly SshMode[] = ["key-only", "password", "disabled"];
const TEXT_KEYS: readonly SettableText[] = ["hostname", "ssid", "wifiPassword", "authKey", "devicePassword"];
const SWITCH_KEYS: readonly SettableSwitch[] = ["noWifi", "remoteAccess", "encryption", "fightMode"];

const refuse = (reason: string): DebugAnswer => ({ ok: false, reason });
const oneOf = (what: string, list: readonly string[]) => `${what} must be one of: ${list.join(", ")}`;
const includes = <T extends string>(list: readonly T[], v: unknown): v is T => typeof v === "string" && (list as readonly string[]).includes(v);

// The refusal message for one key of "set", or null when its value is acceptable.
function checkSetting(key: string, value: unknown, view: DebugView): string | null {
  switch (key) {
    case "board":
      return includes(view.boards, value) ? null : oneOf("board", view.boards);
    case "version":
      return includes(view.versions, value) ? null : oneOf("version", view.versions);
    case "disk": {
      const paths = view.disks.map((d) => d.path);
      return includes(paths, value) ? null : `disk must be one of the offered cards: ${paths.length ? paths.join(", ") : "none"}`;
    }
    case "sshMode":
      return includes(SSH_MODES, value) ? null : oneOf("sshMode", SSH_MODES);
  }
  if (includes(TEXT_KEYS, key)) return typeof value === "string" ? null : `${key} must be text`;
  if (includes(SWITCH_KEYS, key)) return typeof value === "boolean" ? null : `${key} must be true or false`;
  return `unknown setting ${key}`;
}

function applySetting(key: string, value: unknown, c: DebugControls): void {
  if (key === "board") c.board(value as string);
  else if (key === "version") c.version(value as string);
  else if (key === "disk") c.disk(value as string);
  else if (key === "sshMode") c.sshMode(value as SshMode);
  else if (includes(TEXT_KEYS, key)) c.text(key, value as string);
  else if (includes(SWITCH_KEYS, key)) c.toggle(key, value as boolean);
}

function set(request: Record<string, unknown>, c: DebugControls): DebugAnswer {
  const keys = Object.keys(request).filter((k) => k !== "action");
  if (keys.length === 0) return refuse("set needs at least one setting");
  // Every key is checked against the view as it was before this request.
  const failures = keys.map((k) => checkSetting(k, request[k], c.view)).filter((m): m is string => m !== null);
  if (failures.length > 0) return refuse(failures.join("; "));
  for (const k of keys) applySetting(k, request[k], c);
  return { ok: true, applied: keys };
}

export function handleDebugRequest(request: unknown, c: DebugControls): DebugAnswer {
  const r = request !== null && typeof request === "object" && !Array.isArray(request) ? (request as Record<string, unknown>) : {};
  switch (r.action) {
    case "state":
      return { ok: true, ...c.view };
    case "consent":
      if (typeof r.share !== "boolean") return refuse("consent needs share: true or false");
      c.consent(r.share);
      return { ok: true };
    case "goto":
      if (!includes(PAGES, r.page)) return refuse(oneOf("page", PAGES));
      if (c.view.writing) return refuse("A card is being written; cancel it first");
      c.goto(r.page);
      return { ok: true };
    case "set":
      return set(r, c);
    case "flash":
      if (c.view.writing) return refuse("A card is being written");
      if (!c.view.canFlash) return { ok: false, reason: "Not ready to write", problems: c.view.problems };
      c.flash();
      return { ok: true };
    case "cancel":
      if (!c.view.writing) return refuse("Nothing is being written");
      c.cancel();
      return { ok: true };
    default:
      return refuse(oneOf("action", ACTIONS));
  }
}

// One request end to end: whatever goes wrong still gets an answer.
export function answerDebugRequest(request: unknown, controls: DebugControls): DebugAnswer {
  try {
    return handleDebugRequest(request, controls);
  } catch (e) {
    return refuse(e instanceof Error ? e.message : String(e));
  }
}
