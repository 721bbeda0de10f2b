// Text formatters shared by the pages.

export function sizeText(bytes: unknown): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes <= 0) return "—";
  const gb = bytes / 1e9;
  if (gb >= 1) return `${gb < 10 ? (Math.round(gb * 10) / 10).toFixed(1) : Math.round(gb)} GB`;
  return `${Math.round(bytes / 1e6)} MB`;
}

const parse = (time: string): Date | null => {
  const d = new Date(time);
  return Number.isNaN(d.getTime()) ? null : d;
};

export function dateText(time: string): string {
  const d = parse(time);
  return d ? d.toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" }) : time;
}

export function dateTimeText(time: string): string {
  const d = parse(time);
  return d ? d.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" }) : time;
}

const UNITS: Array<[Intl.RelativeTimeFormatUnit, number]> = [
  ["day", 86_400_000],
  ["hour", 3_600_000],
  ["minute", 60_000],
];

export function ageText(time: string, now: number): string {
  const d = parse(time);
  if (!d) return time;
  const diff = now - d.getTime();
  const rtf = new Intl.RelativeTimeFormat("en", { numeric: "always" });
  for (const [unit, ms] of UNITS) {
    if (diff >= ms) return rtf.format(-Math.floor(diff / ms), unit);
  }
  return "just now";
}

// Local date with numeric day, short month and two-digit hour and minute.
export function keyWriteWhen(time: string): string {
  const d = parse(time);
  return d
    ? d.toLocaleString(undefined, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" })
    : time;
}

export const fileName = (path: string): string => path.split(/[/\\]/).pop() ?? path;
