// The signed-in account entry: the e-mail text, or null when signed out. It never counts as
// fresh, so every page that shows it reads it again when it opens; a failed read counts as
// signed out.
import { useQuery } from "@tanstack/react-query";
import { cloudAccount } from "../channel";
import { CLOUD_ACCOUNT_KEY } from "./signIn";

export function useCloudAccount() {
  const q = useQuery({ queryKey: CLOUD_ACCOUNT_KEY, queryFn: cloudAccount, staleTime: 0, refetchOnMount: "always", gcTime: Infinity });
  const account = typeof q.data === "string" ? q.data : null;
  return { account, loading: q.isPending, answered: q.isFetched || q.data !== undefined };
}
