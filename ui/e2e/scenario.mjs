// Realistic backend answers for the browser tests; each test copies and adjusts them.
export const boards = [
  { id: "rpi", name: "Raspberry Pi", maker: "Raspberry Pi", detail: "Pi 4, Pi 5, Pi Zero 2 W", builtinWifi: true, beta: false, tested: true },
  { id: "orangepi5", name: "Orange Pi 5", maker: "Orange Pi", detail: "RK3588S", builtinWifi: false, beta: false, tested: true },
  { id: "orangepi5-plus", name: "Orange Pi 5 Plus", maker: "Orange Pi", detail: "RK3588", builtinWifi: false, beta: false, tested: true },
  { id: "orangepi3b", name: "Orange Pi 3B", maker: "Orange Pi", detail: "RK3566", builtinWifi: true, beta: true, tested: false },
  { id: "rock-5b", name: "Radxa ROCK 5B", maker: "Radxa", detail: "RK3588", builtinWifi: false, beta: false, tested: true },
  { id: "rock-3a", name: "Radxa ROCK 3A", maker: "Radxa", detail: "RK3568", builtinWifi: false, beta: false, tested: true },
  { id: "radxa-zero3w", name: "Radxa ZERO 3W", maker: "Radxa", detail: "RK3566", builtinWifi: true, beta: false, tested: true },
  { id: "bananapim64", name: "Banana Pi BPI-M64", maker: "Banana Pi", detail: "Allwinner A64", builtinWifi: true, beta: true, tested: true },
];

const image = (v) => ({
  filename: `velmora-${v}-arm64.img.xz`, size: 1_234_000_000, uncompressed_size: 7_500_000_000,
  download_url: `https://images.invalid/${v}/velmora.img.xz`, checksum_url: `https://images.invalid/${v}/velmora.img.xz.sha256`,
});
export const releases = {
  releases: [
    { version: "0.4.0-beta.2", prerelease: true, created_at: "2026-11-20T10:00:00Z", image: image("0.4.0-beta.2") },
    { version: "0.3.10", prerelease: false, created_at: "2026-10-02T10:00:00Z", image: image("0.3.10") },
    { version: "0.3.5", prerelease: false, created_at: "2026-06-01T10:00:00Z", image: image("0.3.5") },
  ],
  min_card_bytes: 8_000_000_000,
};

export const settings = {
  ssid: null, hostname: null, wifiPassword: "", controlServer: "", authorizedKey: null, noWifi: false, telemetry: false,
  installId: "0011223344556677", flashedHostnames: ["velmora-01"], tangUrls: [], tangThreshold: 0, tangCloud: false,
  cloudLink: null, authKey: "", authKeyWrittenTo: null, remoteAccess: null, selfHosted: false, headscaleUser: "",
  sshMode: null, devicePassword: "", fightMode: false, encryption: false, useLocalImage: false, localImagePath: null,
  board: "rpi", backgroundBackups: null,
};

export const sd = (name, size, extra = {}) => ({
  path: `/dev/${name}`, name, size, size_human: `${Math.round(size / 1e9)} GB`, removable: true, mounted: false, mount_points: [], ...extra,
});

export const key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDk2rtn9TPomFIZHMZG62jyhhQXu/8vnaNxQhIQdnFUG operator@groundstation";

export function scenario(overrides = {}, settingsOverrides = {}) {
  return {
    read_settings: { value: { ...settings, ...settingsOverrides } },
    list_boards: { value: boards },
    list_releases: { value: releases },
    list_wifi_networks: { value: { current: "Hangar-5G", nearby: ["Hangar-5G", "Field-Ops", "<b>Guest</b>"], known: ["Field-Ops", "Workshop"], country: "de" } },
    local_tailscale: {
      value: {
        installed: true, running: true, name: "groundstation", tailnet: "fleet.example", magicDnsSuffix: "fleet.ts.net", controlUrl: null, selfHosted: false,
        peers: [
          { hostName: "velmora-02", dnsName: "velmora-02.fleet.ts.net", os: "linux", online: true, ip: "100.64.0.2", sameTailnet: true },
          { hostName: "falcon-01", dnsName: "falcon-01.fleet.ts.net", os: "linux", online: true, ip: "100.64.0.3", sameTailnet: true },
        ],
      },
    },
    detect_ssh_keys: { value: [] },
    list_backups: { value: [] },
    cloud_account: { value: null },
    list_block_devices: { value: [sd("sdb", 32_000_000_000)] },
    list_running_boards: { value: [] },
    prepare_velmorad: { value: "builtIn" },
    download_image: { value: { image_path: "/home/op/.cache/one.velmora.flasher/images/velmora.img.xz", checksum: "00", cached: true } },
    prepare_image: { value: null },
    allow_wifi_names: { value: null },
    "opener.open_url": { value: null },
    identify_public_key: { value: null },
    ...overrides,
  };
}
