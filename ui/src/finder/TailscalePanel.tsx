// Connects a drone found on the local network to Tailscale from here: a sign-in link from the
// drone's daemon, opened in the browser, then polled until the drone reports it is connected.
import { useEffect } from "react";
import { errorText, openUrl, setDeviceControlServer, tailscaleLogin, tailscaleStatus, trackEvent } from "../channel";
import type { LocalTailscale } from "../channel/types";
import { useApp } from "../shell/appContext";
import { CheckIcon, Spinner } from "../ui/icons";
import { runAlive, useRunState } from "../write/runScope";
import { TAILSCALE_GUIDE_URL } from "../write/links";
import { TAILSCALE_POLL_MS, localTailscaleHint, withoutScheme } from "./finderLogic";

type State =
  | { s: "idle" }
  | { s: "starting" }
  | { s: "signingIn" }
  | { s: "failed"; error: string }
  // `bySignIn`: reached by polling during a sign-in started here, which is reported once.
  | { s: "connected"; name: string | null; bySignIn?: boolean };

export function TailscalePanel({ url, local }: { url: string; local: LocalTailscale | undefined }) {
  const control = local?.selfHosted && local.controlUrl ? local.controlUrl : null;
  // Kept with the run: a fleet view over the Written screen neither resets it nor drops answers.
  const scope = useApp().flow.scope;
  const [state, setState] = useRunState<State>(scope, `tailscale ${url}`, { s: "idle" });
  const alive = runAlive(scope);

  // A drone that is signed in already shows so without a click.
  useEffect(() => {
    const asked = `tailscale-asked ${url}`;
    if (scope.value(asked, () => false)) return;
    scope.set(asked, true, () => false);
    tailscaleStatus(url).then(
      (st) => {
        if (alive.current && st.connected) setState((cur) => (cur.s === "connected" ? cur : { s: "connected", name: st.name }));
      },
      () => undefined,
    );
  }, [scope, url]);

  // While signing in: ask every few seconds, without a limit, ignoring failures.
  useEffect(() => {
    if (state.s !== "signingIn") return;
    const timer = window.setInterval(() => {
      tailscaleStatus(url).then(
        (st) => {
          if (!alive.current || !st.connected) return;
          setState((cur) => (cur.s === "signingIn" ? { s: "connected", name: st.name, bySignIn: true } : cur));
        },
        () => undefined,
      );
    }, TAILSCALE_POLL_MS);
    return () => window.clearInterval(timer);
  }, [state.s, url]);

  // Reported from here, not from the state updater above, which React may run more than once;
  // the run remembers it, so that the panel shown again after a fleet view reports nothing new.
  useEffect(() => {
    if (state.s !== "connected" || !state.bySignIn) return;
    const reported = `tailscale-reported ${url}`;
    if (scope.value(reported, () => false)) return;
    scope.set(reported, true, () => false);
    trackEvent("tailscale_login_connected");
  }, [state, scope, url]);

  const connect = async () => {
    setState({ s: "starting" });
    trackEvent("tailscale_login_attempt", { selfHosted: control !== null });
    try {
      if (control !== null) await setDeviceControlServer(url, control);
      const link = await tailscaleLogin(url);
      if (link === "") {
        const st = await tailscaleStatus(url);
        if (alive.current) setState({ s: "connected", name: st.name });
        return;
      }
      void openUrl(link).catch(() => undefined);
      if (alive.current) setState({ s: "signingIn" });
    } catch (e) {
      const error = errorText(e, "Couldn't start Tailscale sign-in.");
      trackEvent("tailscale_login_failed", { error });
      if (alive.current) setState({ s: "failed", error });
    }
  };

  const droneName = state.s === "connected" ? state.name : null;
  const hint = localTailscaleHint(local, droneName);
  return (
    <div className="tailscale-panel" data-testid="tailscale-panel">
      {state.s === "connected" ? (
        <p className="row ok-text" data-testid="tailscale-connected">
          <CheckIcon /> {`On your tailnet${state.name ? ` as ${state.name}` : ""}`}
        </p>
      ) : (
        <>
          <button type="button" className="btn btn-secondary" disabled={state.s === "starting"} onClick={() => void connect()}>
            {(state.s === "starting" || state.s === "signingIn") && <Spinner />}
            {state.s === "starting"
              ? "Getting a sign-in link…"
              : state.s === "signingIn"
                ? "Waiting for sign-in…"
                : control
                  ? `Connect to ${withoutScheme(control)}`
                  : "Connect to Tailscale"}
          </button>
          <p className={`hint${state.s === "failed" ? " hint-error" : ""}`} data-testid="tailscale-line">
            {state.s === "idle"
              ? "Opens the sign-in page in your browser, then authorizes this device."
              : state.s === "starting"
                ? "Asking Tailscale for a sign-in link — this can take a few seconds."
                : state.s === "signingIn"
                  ? "Finish signing in in your browser. This updates on its own; click again for a fresh link."
                  : state.error}
          </p>
        </>
      )}
      {hint === "install" && (
        <p className="hint" data-testid="tailscale-hint">
          Tailscale isn't installed on this computer — you need it here too to reach the drone from another network.{" "}
          <button
            type="button"
            className="btn btn-secondary btn-sm"
            onClick={() => {
              trackEvent("tailscale_client_download_click");
              void openUrl(TAILSCALE_GUIDE_URL).catch(() => undefined);
            }}
          >
            Get Tailscale
          </button>
        </p>
      )}
      {hint === "signIn" && (
        <p className="hint" data-testid="tailscale-hint">Tailscale is installed here but not signed in. Open it and sign in to the same account you use for the drone.</p>
      )}
      {hint !== null && typeof hint === "object" && (
        <p className="hint" data-testid="tailscale-hint">{`This computer is on a different tailnet (${hint.otherTailnet}). Sign in to the same account you used for the drone.`}</p>
      )}
    </div>
  );
}
