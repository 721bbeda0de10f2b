// What a Velmora Cloud card row says about the card.
import type { CloudCard } from "../channel/types";

export type CardState = "lost" | "unlocked" | "never-unlocked";

export function cardState(card: CloudCard): CardState {
  if (card.lostAt !== null && card.lostAt !== undefined) return "lost";
  if (card.lastUnlockAt !== null && card.lastUnlockAt !== undefined) return "unlocked";
  return "never-unlocked";
}

// The stored text read as a date, in the locale's default date-and-time form.
export function cloudTimeText(time: string): string {
  const d = new Date(time);
  return Number.isNaN(d.getTime()) ? time : d.toLocaleString();
}

export function cardLine(card: CloudCard, timeText: (t: string) => string = cloudTimeText): string {
  switch (cardState(card)) {
    case "lost":
      return `Marked lost ${timeText(card.lostAt!)} — it can no longer unlock`;
    case "unlocked": {
      const ip = card.lastUnlockIp ?? "";
      return `Last unlocked ${timeText(card.lastUnlockAt!)}${ip !== "" ? ` from ${ip}` : ""}`;
    }
    default:
      return `Flashed ${timeText(card.createdAt)} — not unlocked yet`;
  }
}
