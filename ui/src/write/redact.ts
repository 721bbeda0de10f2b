// Error text shown by the write step never repeats a secret of the job it belongs to, whatever
// a lower layer put into it: WiFi password, remote-access key, device password, recovery key.
import type { WriteJob } from "./types";

const MASK = "••••••";
// Shorter values would mask ordinary words of the message; they are no use as secrets anyway.
const MIN_SECRET = 4;

export function jobSecrets(job: WriteJob | null): string[] {
  if (!job) return [];
  const out = [job.wifi?.password, job.tailscale?.authKey, job.encryption?.recoveryKey];
  if (job.access?.ssh === "password") out.push(job.access.password, job.access.password.trim());
  return out.filter((v): v is string => typeof v === "string" && v.length >= MIN_SECRET);
}

export function redactSecrets(text: string, secrets: readonly string[]): string {
  let out = text;
  for (const secret of [...secrets].sort((a, b) => b.length - a.length)) out = out.split(secret).join(MASK);
  return out;
}
