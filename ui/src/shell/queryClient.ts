// The page's one query cache: no retries, no refresh on focus unless a query asks, results
// fresh until marked stale, unused entries dropped after five minutes.
import { QueryClient } from "@tanstack/react-query";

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
