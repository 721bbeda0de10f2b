// Starts the Velmora Cloud sign-in in the browser and polls until it is finished.
import { useEffect, useRef, useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { cloudSignInPoll, cloudSignInStart, errorText, openUrl } from "../channel";

const POLL_MS = 2_000;

// `onSignedIn` runs once the account is known again (the write's signed-out screen retries then).
export function CloudSignInButton({ large = false, onSignedIn }: { large?: boolean; onSignedIn?: () => void } = {}) {
  const client = useQueryClient();
  const [waiting, setWaiting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);

  const poll = (token: string) => {
    timer.current = window.setTimeout(() => {
      cloudSignInPoll(token).then(
        (answer) => {
          if (answer.status === "signedIn") {
            setWaiting(false);
            void client.invalidateQueries({ queryKey: ["cloud-account"] }).then(() => onSignedIn?.());
          } else poll(token);
        },
        (e: unknown) => {
          setWaiting(false);
          setError(errorText(e, "Couldn't sign in to Velmora Cloud."));
        },
      );
    }, POLL_MS);
  };

  const start = () => {
    setError(null);
    setWaiting(true);
    cloudSignInStart().then(
      (s) => {
        void openUrl(s.authUrl).catch(() => undefined);
        poll(s.token);
      },
      (e: unknown) => {
        setWaiting(false);
        setError(errorText(e, "Couldn't start the Velmora Cloud sign-in."));
      },
    );
  };

  return (
    <span className="signin">
      <button type="button" className={large ? "btn btn-primary btn-lg" : "btn btn-secondary btn-sm"} disabled={waiting} onClick={start}>
        {waiting ? "Waiting for sign-in…" : "Sign in to Velmora Cloud"}
      </button>
      {error !== null && <span className="hint hint-error">{error}</span>}
    </span>
  );
}
