// The Velmora Cloud sign-in button shared by the Cloud page, the Storage page, the encryption
// section and the write screens. The sign-in itself runs in ../cloud/signIn.
import { useSyncExternalStore } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { signIn, signInState, watchSignIn } from "../cloud/signIn";
import { Spinner } from "../ui/icons";

// `onSignedIn` runs once the sign-in is complete (the write's signed-out screen retries then).
export function CloudSignInButton({ large = false, onSignedIn }: { large?: boolean; onSignedIn?: () => void } = {}) {
  const client = useQueryClient();
  const { running, error } = useSyncExternalStore(watchSignIn, signInState);
  return (
    <span className="signin">
      <button
        type="button"
        className={large ? "btn btn-primary btn-lg" : "btn btn-secondary btn-sm"}
        disabled={running}
        onClick={() => void signIn(client, onSignedIn)}
      >
        {running && <Spinner />}
        {running ? "Waiting for Google sign-in…" : "Sign in with Google"}
      </button>
      {error !== null && (
        <span className="hint hint-error" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}
