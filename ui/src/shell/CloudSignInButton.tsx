// The Velmora Cloud sign-in button shared by the Cloud page, the Storage page, the encryption
// section and the write screens. The sign-in itself runs in ../cloud/signIn.
import { useSyncExternalStore } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { signIn, signInState, watchSignIn } from "../cloud/signIn";
import { Spinner } from "../ui/icons";
import { useApp } from "./appContext";

// `onSignedIn` runs once the sign-in is complete (the write's signed-out screen retries then).
// Every button shows that a sign-in runs; its failure shows only under a button on the page
// whose button started it, so the page is the button's place (kept across a fleet view).
export function CloudSignInButton({ large = false, onSignedIn }: { large?: boolean; onSignedIn?: () => void } = {}) {
  const client = useQueryClient();
  const app = useApp();
  const place = app.fleet ?? app.step;
  const { running, error, place: startedAt } = useSyncExternalStore(watchSignIn, signInState);
  return (
    <span className="signin">
      <button
        type="button"
        className={large ? "btn btn-primary btn-lg" : "btn btn-secondary btn-sm"}
        disabled={running}
        onClick={() => void signIn(client, { place, onSignedIn })}
      >
        {running && <Spinner />}
        {running ? "Waiting for Google sign-in…" : "Sign in with Google"}
      </button>
      {error !== null && startedAt === place && (
        <span className="hint hint-error" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}
