// Links that come from a server are opened only when they are plain web addresses, so that a
// crafted answer can never make the system opener start some other handler (file:, an app's
// own scheme).
export function isWebLink(link: unknown): link is string {
  if (typeof link !== "string") return false;
  try {
    const url = new URL(link);
    return (url.protocol === "https:" || url.protocol === "http:") && url.host !== "";
  } catch {
    return false;
  }
}
