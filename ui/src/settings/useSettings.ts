// The settings copy for React: one store per page, read once through the query cache.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { readSettings, updateSettings } from "../channel";
import { SettingsStore } from "./store";
import type { Settings, SettingsPatch } from "./settings";

export interface SettingsApi {
  settings: Settings;
  loaded: boolean;
  update(patch: SettingsPatch): Promise<boolean>;
}

export function useSettings(): SettingsApi {
  const client = useQueryClient();
  const store = useMemo(
    () =>
      new SettingsStore({
        read: () =>
          client.fetchQuery({ queryKey: ["settings"], queryFn: readSettings, staleTime: Infinity, gcTime: Infinity, retry: false }),
        write: (patch) => updateSettings(patch),
      }),
    [client],
  );
  useEffect(() => {
    void store.load();
  }, [store]);
  const snap = useSyncExternalStore(store.subscribe, store.getSnapshot);
  return { settings: snap.settings, loaded: snap.loaded, update: store.update };
}
