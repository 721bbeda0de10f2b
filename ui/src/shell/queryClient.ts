// The page's one query cache: no retries, no refresh on focus unless a query asks, results
// fresh until marked stale, unused entries dropped after five minutes.
import { QueryClient, focusManager } from "@tanstack/react-query";

// The query library learns of focus from visibilitychange alone. WebKitGTK keeps the page
// visible while its window loses and regains focus, so lists meant to be fetched again when the
// operator comes back (the WiFi networks, the releases, the disks) would go stale: follow the
// window's own focus and blur events too. Returns the function that stops listening.
export function followWindowFocus(target: Window = window): () => void {
  focusManager.setEventListener((handleFocus) => {
    const focused = () => handleFocus(true);
    const blurred = () => handleFocus(false);
    const visibility = () => handleFocus(target.document.visibilityState !== "hidden");
    target.addEventListener("focus", focused);
    target.addEventListener("blur", blurred);
    target.document.addEventListener("visibilitychange", visibility);
    return () => {
      target.removeEventListener("focus", focused);
      target.removeEventListener("blur", blurred);
      target.document.removeEventListener("visibilitychange", visibility);
    };
  });
  return () => focusManager.setEventListener(() => undefined);
}

export function makeQueryClient(): QueryClient {
  return new QueryClient({
    defaultOptions: {
      queries: {
        retry: false,
        refetchOnWindowFocus: false,
        refetchOnReconnect: false,
        staleTime: Infinity,
        gcTime: 300_000,
      },
      mutations: { retry: false },
    },
  });
}
