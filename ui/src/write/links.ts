// Addresses of the maker's pages that the write step and the finder open in the browser. They
// are source constants: change them here (and rebuild) to point a build elsewhere.
export const VELMORA_SITE = "https://velmora.one";
// "Prefer a desktop app?" on the Written screen.
export const QGC_DOWNLOAD_URL = `${VELMORA_SITE}/download/qgroundcontrol`;
// The finder's "Setup notes for each board" tip.
export const BOARD_NOTES_URL = `${VELMORA_SITE}/docs/boards`;
// The maker's Tailscale page: the Devices page's "Get Tailscale", "How to sign in" and "Why isn't
// my device here?", and the finder's "Get Tailscale".
export const TAILSCALE_GUIDE_URL = `${VELMORA_SITE}/docs/tailscale`;
