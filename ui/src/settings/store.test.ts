import { describe, expect, it } from "vitest";
import { SettingsStore } from "./store";
import { defaultSettings, withFlashedHostname, type Settings, type SettingsPatch } from "./settings";

function backend(read: () => Promise<Settings>, fail = false) {
  const written: SettingsPatch[] = [];
  let stored: Settings = { ...defaultSettings };
  return {
    written,
    get stored() {
      return stored;
    },
    read,
    write: async (patch: SettingsPatch) => {
      written.push(patch);
      if (fail) throw "Failed to write settings: disk full";
      stored = { ...stored, ...patch };
      return stored;
    },
  };
}

describe("settings store", () => {
  it("refuses updates before the settings have loaded and sends nothing", async () => {
    let release!: (s: Settings) => void;
    const b = backend(() => new Promise((r) => (release = r)));
    const store = new SettingsStore(b);
    const loading = store.load();
    await expect(store.update({ ssid: "Hangar" })).resolves.toBe(false);
    expect(store.settings.ssid).toBeNull();
    expect(b.written).toEqual([]);
    release({ ...defaultSettings, hostname: "falcon-07" });
    await loading;
    expect(store.loaded).toBe(true);
    expect(store.settings.hostname).toBe("falcon-07");
  });

  it("keeps the placeholder for the whole page when the read fails", async () => {
    const b = backend(() => Promise.reject("Failed to create the configuration directory"));
    const store = new SettingsStore(b);
    await store.load();
    expect(store.loaded).toBe(false);
    expect(store.settings).toEqual(defaultSettings);
    await expect(store.update({ telemetry: true })).resolves.toBe(false);
    expect(b.written).toEqual([]);
  });

  it("applies patches at once, sends only their keys, in call order", async () => {
    const b = backend(async () => ({ ...defaultSettings }));
    const store = new SettingsStore(b);
    await store.load();
    const a = store.update({ ssid: "Hangar" });
    const c = store.update({ authKey: "tskey-auth-1", authKeyWrittenTo: null });
    expect(store.settings.ssid).toBe("Hangar");
    expect(store.settings.authKey).toBe("tskey-auth-1");
    await expect(Promise.all([a, c])).resolves.toEqual([true, true]);
    expect(b.written).toEqual([{ ssid: "Hangar" }, { authKey: "tskey-auth-1", authKeyWrittenTo: null }]);
    expect(b.stored.ssid).toBe("Hangar");
    expect(b.stored.authKey).toBe("tskey-auth-1");
  });

  it("replaces lists whole and keeps a failed patch in the copy", async () => {
    const b = backend(async () => ({ ...defaultSettings, tangUrls: ["http://a:7500"] }), true);
    const store = new SettingsStore(b);
    await store.load();
    await expect(store.update({ tangUrls: ["http://b:7500"] })).resolves.toBe(false);
    expect(store.settings.tangUrls).toEqual(["http://b:7500"]);
  });
});

describe("flashed host names", () => {
  it("list each name once, trimmed, and keep only the newest 200", () => {
    let list: string[] = [];
    for (let i = 1; i <= 201; i++) list = withFlashedHostname(list, ` drone-${i} `);
    list = withFlashedHostname(list, "drone-201");
    list = withFlashedHostname(list, "  ");
    expect(list).toHaveLength(200);
    expect(list[0]).toBe("drone-2");
    expect(list.at(-1)).toBe("drone-201");
  });
});
