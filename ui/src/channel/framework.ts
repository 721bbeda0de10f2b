// Calls into the window layer's own services: version, file dialog, opening URLs, restart and
// self-update.
import { bridge, invokeRaw } from "./bridge";
import { readPublicKey } from "./commands";
import type { Update, UpdateProgress } from "./types";

interface DialogFilter {
  name: string;
  extensions: string[];
}

function openOneFile(filters: DialogFilter[]): Promise<string | null> {
  return invokeRaw<string | null>("dialog.open", { multiple: false, directory: false, filters }).then(
    (path) => (typeof path === "string" ? path : null),
  );
}

export const pickImageFile = () => openOneFile([{ name: "Image", extensions: ["img", "xz", "gz"] }]);

export async function pickPublicKeyFile(): Promise<string | null> {
  const path = await openOneFile([{ name: "SSH public key", extensions: ["pub"] }]);
  if (path === null) return null;
  return readPublicKey(path);
}

// The native opener accepts only http, https, mailto and tel; the page does not widen that.
export const openUrl = (url: string) => invokeRaw<null>("opener.open_url", { url });

export const appVersion = () => invokeRaw<string>("app.version", {});

// A failed check is reported as "no update": the banner simply stays hidden.
export async function checkForUpdate(): Promise<Update | null> {
  try {
    const found = await invokeRaw<Update | null>("updater.check", {});
    return found && typeof found === "object" && typeof found.version === "string" ? found : null;
  } catch {
    return null;
  }
}

export async function installUpdate(update: Update, onProgress: (m: UpdateProgress) => void): Promise<void> {
  const b = bridge();
  const channel = b.registerCallback((message) => onProgress(message as UpdateProgress));
  try {
    await invokeRaw<null>("updater.download_and_install", { rid: update.rid, onEvent: channel });
  } finally {
    b.unregisterCallback(channel);
  }
  await invokeRaw<null>("process.restart", {});
}
