// Records the backend answers, as the front end reads them. Keys keep the backend's JSON
// spelling (snake_case for image, device and progress records, camelCase elsewhere).

export interface Board {
  id: string;
  name: string;
  maker: string;
  detail: string;
  builtinWifi: boolean;
  beta: boolean;
  tested: boolean;
}

export interface ImageInfo {
  filename: string;
  size: number;
  uncompressed_size?: number | null;
  download_url: string;
  checksum_url: string;
}

export interface Release {
  version: string;
  prerelease: boolean;
  created_at: string;
  image: ImageInfo;
}

export interface ReleasesResponse {
  releases: Release[];
  min_card_bytes: number;
}

export interface BlockDevice {
  path: string;
  name: string;
  size: number;
  size_human: string;
  removable: boolean;
  mounted: boolean;
  mount_points: string[];
}

export interface DownloadedImage {
  image_path: string;
  checksum?: string;
  cached: boolean;
}

export interface DownloadProgress {
  downloaded_bytes: number;
  total_bytes: number;
  percent: number;
  speed_bps: number;
}

export type FlashPhase = "decompressing" | "writing" | "verifying" | "customizing";

export interface FlashProgressPayload {
  phase: FlashPhase;
  bytes_processed: number;
  total_bytes: number;
  percent: number | null;
  speed_bps: number;
}

export type VelmoradOutcome = "builtIn" | { added: string } | { skipped: string };

export interface CardEncryption {
  threshold: number;
  tangUrls: string[];
  cloud: boolean;
}

export interface BackupCard {
  fightMode: boolean;
  passwordLogin: boolean;
  encryption: CardEncryption | null;
  controlServer: string;
  tailnetNode: boolean;
}

export interface BackupSummary {
  id: string;
  hostname: string;
  created: string;
  card: BackupCard | null;
}

export interface SignIn {
  token: string;
  authUrl: string;
}

export type SignInPoll = { status: "pending" } | { status: "signedIn"; email: string };

export interface CloudKeyset {
  id: string;
  url: string;
  advertisement: unknown;
}

export interface CloudEnrollment {
  issuer: string;
  token: string;
}

export interface CloudCard {
  id: string;
  label: string;
  createdAt: string;
  lostAt: string | null;
  lastUnlockAt: string | null;
  lastUnlockIp: string | null;
}

export interface WifiNetworks {
  current: string | null;
  nearby: string[];
  known: string[];
  country: string | null;
}

export interface SshKeyFile {
  label: string;
  contents: string;
}

export interface SshKeyIdentity {
  algorithm: string;
  comment: string;
  fingerprint: string;
}

export interface TailnetPeer {
  hostName: string;
  dnsName: string;
  os: string;
  online: boolean;
  ip: string;
  sameTailnet: boolean;
}

export interface LocalTailscale {
  installed: boolean;
  running: boolean;
  name: string | null;
  tailnet: string | null;
  magicDnsSuffix: string | null;
  controlUrl: string | null;
  selfHosted: boolean;
  peers: TailnetPeer[];
}

export interface DroneTailscale {
  connected: boolean;
  name: string | null;
}

// The parts of a card that flash_image carries; their fields belong to the provisioning records.
export interface WifiConfig {
  ssid: string;
  password: string;
  country: string;
}

export interface TailscaleConfig {
  controlServer: string;
  authKey: string;
}

export type AccessConfig =
  | { ssh: "disabled" }
  | { ssh: "key-only"; authorizedKey: string }
  | { ssh: "password"; password: string };

export interface TangServer {
  url: string;
  adv: string;
}

export interface EncryptionConfig {
  tangServers: TangServer[];
  threshold: number;
  recoveryKey: string;
}

export interface RestoreChoice {
  backup: string;
  sameDrone: boolean;
}

export type InitFormat = "cloud-init" | "first-run";

export interface FlashArgs {
  jobId: string;
  imagePath: string;
  targetDisk: string;
  wifi: WifiConfig | null;
  hostname: string | null;
  tailscale: TailscaleConfig | null;
  access: AccessConfig | null;
  encryption: EncryptionConfig | null;
  fightMode: boolean;
  restore: RestoreChoice | null;
  cloudEnroll: CloudEnrollment | null;
  initFormat: InitFormat;
}

export interface Update {
  version: string;
  currentVersion?: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
  rid: number;
}

export type UpdateProgress =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface DebugRequest {
  id: number;
  request: unknown;
}
