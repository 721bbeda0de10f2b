// One wrapper per backend command, in the backend's order. Pages call these and nothing else:
// names are snake_case, argument keys camelCase, unset arguments are sent as null, and a
// command without arguments gets an empty object.
import { invokeRaw } from "./bridge";
import type { Settings, SettingsPatch } from "../settings/settings";
import type {
  BackupSummary, BlockDevice, Board, CloudCard, CloudEnrollment, CloudKeyset, DownloadedImage,
  DroneTailscale, FlashArgs, LocalTailscale, ReleasesResponse, SignIn, SignInPoll, SshKeyFile,
  SshKeyIdentity, VelmoradOutcome, WifiNetworks,
} from "./types";

const call = <T>(name: string, args: Record<string, unknown> = {}): Promise<T> => invokeRaw<T>(name, args);

// The backend picks the channel itself; the front end never narrows it.
export const listReleases = (board: string) =>
  call<ReleasesResponse>("list_releases", { channel: null, board });
export const listBoards = () => call<Board[]>("list_boards");
export const listRunningBoards = () => call<unknown[]>("list_running_boards");
export const listBlockDevices = () => call<BlockDevice[]>("list_block_devices");
export const track = (event: string, props: Record<string, unknown>) => call<null>("track", { event, props });
export const downloadImage = (jobId: string, downloadUrl: string, checksumUrl: string) =>
  call<DownloadedImage>("download_image", { jobId, downloadUrl, checksumUrl });
export const prepareImage = (imagePath: string) => call<null>("prepare_image", { imagePath });
export const prepareVelmorad = (image: string) => call<VelmoradOutcome>("prepare_velmorad", { image });
export const flashImage = (a: FlashArgs) =>
  call<VelmoradOutcome>("flash_image", {
    jobId: a.jobId,
    imagePath: a.imagePath,
    targetDisk: a.targetDisk,
    wifi: a.wifi,
    hostname: a.hostname,
    tailscale: a.tailscale,
    access: a.access,
    encryption: a.encryption,
    fightMode: a.fightMode,
    restore: a.restore,
    cloudEnroll: a.cloudEnroll,
    initFormat: a.initFormat,
  });
export const backupDevice = (url: string) => call<null>("backup_device", { url });
export const setBackgroundBackups = (on: boolean) => call<boolean>("set_background_backups", { on });
export const listBackups = () => call<BackupSummary[]>("list_backups");
export const deleteBackup = (id: string) => call<null>("delete_backup", { id });
export const fetchTangAdv = (url: string) => call<string>("fetch_tang_adv", { url });
export const cloudSignInStart = () => call<SignIn>("cloud_sign_in_start");
export const cloudSignInPoll = (token: string) => call<SignInPoll>("cloud_sign_in_poll", { token });
export const cloudAccount = () => call<string | null>("cloud_account");
export const cloudSignOut = () => call<null>("cloud_sign_out");
export const headscaleUsers = (controlServer: string, apiKey: string) =>
  call<string[]>("headscale_users", { controlServer, apiKey });
export const mintAuthKey = (controlServer: string, apiKey: string, user: string) =>
  call<string>("mint_auth_key", { controlServer, apiKey, user });
export const cloudCreateKeyset = (label: string) => call<CloudKeyset>("cloud_create_keyset", { label });
export const cloudProvisionDevice = (deviceName: string) =>
  call<CloudEnrollment>("cloud_provision_device", { deviceName });
export const cloudListCards = () => call<CloudCard[]>("cloud_list_cards");
export const cloudMarkLost = (id: string) => call<null>("cloud_mark_lost", { id });
export const saveRecoveryFile = (defaultName: string, contents: string) =>
  call<boolean>("save_recovery_file", { defaultName, contents });
export const listWifiNetworks = () => call<WifiNetworks>("list_wifi_networks");
export const allowWifiNames = () => call<null>("allow_wifi_names").catch(() => null);
export const testWifi = (ssid: string, password: string) => call<string>("test_wifi", { ssid, password });
export const detectSshKeys = () => call<SshKeyFile[]>("detect_ssh_keys");
export const readPublicKey = (path: string) => call<string>("read_public_key", { path });
export const identifyPublicKey = (key: string) => call<SshKeyIdentity | null>("identify_public_key", { key });
export const cancelFlash = () => call<null>("cancel_flash").catch(() => null);
export const probeDevice = (url: string) => call<string | null>("probe_device", { url });
export const setDeviceControlServer = (url: string, controlServer: string) =>
  call<null>("set_device_control_server", { url, controlServer });
export const openDeviceWindow = (url: string, title: string) => call<unknown>("open_device_window", { url, title });
export const probeDevices = (urls: string[]) => call<string[]>("probe_devices", { urls });
export const tailscaleLogin = (url: string) => call<string>("tailscale_login", { url });
export const tailscaleStatus = (url: string) => call<DroneTailscale>("tailscale_status", { url });
export const localTailscale = () => call<LocalTailscale>("local_tailscale");
export const joinWifi = (ssid: string, password: string) => call<null>("join_wifi", { ssid, password });
export const readSettings = () => call<Settings>("read_settings");
export const updateSettings = (patch: SettingsPatch) => call<Settings>("update_settings", { patch });
export const revealEventLog = () => call<null>("reveal_event_log");
export const debugReply = (id: number, result: unknown) => call<null>("debug_reply", { id, result });
