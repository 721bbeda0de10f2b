// The page's one copy of the settings. A patch is applied to the copy at once and then sent
// to the backend as it stands (only its keys); the backend's answer record is not used, and a
// failed write is not rolled back (the stored value returns on the next start).
import { defaultSettings, type Settings, type SettingsPatch } from "./settings";

export interface SettingsBackend {
  read(): Promise<Settings>;
  write(patch: SettingsPatch): Promise<unknown>;
}

export class SettingsStore {
  private current: Settings = { ...defaultSettings };
  private isLoaded = false;
  private listeners = new Set<() => void>();
  private snapshot: { settings: Settings; loaded: boolean } = { settings: this.current, loaded: false };

  constructor(private readonly backend: SettingsBackend) {}

  get settings(): Settings {
    return this.current;
  }

  get loaded(): boolean {
    return this.isLoaded;
  }

  getSnapshot = () => this.snapshot;

  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  // A failed read leaves the placeholder record and `loaded` false for the life of the page.
  async load(): Promise<void> {
    try {
      const read = await this.backend.read();
      this.current = { ...defaultSettings, ...read };
      this.isLoaded = true;
      this.emit();
    } catch {
      // nothing to show: the placeholder stays and every update is refused
    }
  }

  update = (patch: SettingsPatch): Promise<boolean> => {
    if (!this.isLoaded) return Promise.resolve(false);
    this.current = { ...this.current, ...patch };
    this.emit();
    return this.backend.write(patch).then(
      () => true,
      () => false,
    );
  };

  private emit() {
    this.snapshot = { settings: this.current, loaded: this.isLoaded };
    this.listeners.forEach((fn) => fn());
  }
}
