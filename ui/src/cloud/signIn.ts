// The one Velmora Cloud sign-in of the window. It lives outside any component, so leaving the
// page that started it does not stop it, and every sign-in button shows the same progress.
import type { QueryClient } from "@tanstack/react-query";
import { cloudSignInPoll, cloudSignInStart, errorText, openUrl } from "../channel";
import { isWebLink } from "./webLink";

export const SIGN_IN_POLL_MS = 2_000;
export const SIGN_IN_FALLBACK = "Something went wrong.";
export const CLOUD_ACCOUNT_KEY = ["cloud-account"] as const;
export const CLOUD_CARDS_KEY = ["cloud-cards"] as const;

export interface SignInState {
  running: boolean;
  error: string | null;
  // Where the button that started the sign-in sits: its failure shows there only.
  place: string | null;
}

export interface SignInTiming {
  pollMs: number;
  sleep(ms: number): Promise<void>;
}

const realTiming: SignInTiming = {
  pollMs: SIGN_IN_POLL_MS,
  sleep: (ms) => new Promise((r) => window.setTimeout(r, ms)),
};

export interface SignInOptions {
  place?: string;
  // Called once the sign-in is complete, whatever the window shows by then: the caller checks
  // that what it wanted the sign-in for still stands.
  onSignedIn?: () => void;
  timing?: SignInTiming;
}

let state: SignInState = { running: false, error: null, place: null };
const watchers = new Set<() => void>();

function publish(next: SignInState) {
  state = next;
  watchers.forEach((w) => w());
}

export const signInState = (): SignInState => state;
export function watchSignIn(w: () => void): () => void {
  watchers.add(w);
  return () => watchers.delete(w);
}

// Start, open the link, poll until signed in. A click while one runs does nothing; a failure of
// any step ends it with its text and the next click starts over.
export async function signIn(client: QueryClient, options: SignInOptions = {}): Promise<void> {
  if (state.running) return;
  const { onSignedIn, timing = realTiming } = options;
  const place = options.place ?? null;
  publish({ running: true, error: null, place });
  try {
    const started = await cloudSignInStart();
    if (!isWebLink(started?.authUrl)) throw new Error("Velmora Cloud sent a sign-in link that isn't a web address.");
    await openUrl(started.authUrl);
    for (;;) {
      const answer = await cloudSignInPoll(started.token);
      if (answer?.status === "signedIn") {
        client.setQueryData(CLOUD_ACCOUNT_KEY, answer.email);
        break;
      }
      await timing.sleep(timing.pollMs);
    }
  } catch (e) {
    publish({ running: false, error: errorText(e, SIGN_IN_FALLBACK), place });
    return;
  }
  publish({ running: false, error: null, place });
  onSignedIn?.();
}

// Tests only: forget a sign-in left over from another test.
export function resetSignIn() {
  publish({ running: false, error: null, place: null });
}
