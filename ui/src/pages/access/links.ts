// Pages opened in the system browser from the Access page. The hosts are settings of this
// build; only the paths are fixed.
export const TAILSCALE_ADMIN_HOST = "https://login.tailscale.com";
export const VELMORA_DOCS_HOST = "https://docs.velmora.one";
export const KEYS_PAGE_URL = `${TAILSCALE_ADMIN_HOST}/admin/settings/keys`;
export const TAILSCALE_DOCS_URL = `${VELMORA_DOCS_HOST}/docs/software/tailscale`;
