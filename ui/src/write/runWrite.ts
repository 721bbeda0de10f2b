// One run of a WriteJob: the cloud, key and image steps that must come before the write, in
// their fixed order, then flash_image. A failing step ends the run with its error; nothing
// after it is called.
import * as ch from "../channel";
import type { CloudEnrollment, DownloadedImage, EncryptionConfig, TailscaleConfig } from "../channel/types";
import { isApiKey } from "../rules/fields";
import { cardLabel, type CloudLink, type WriteJob, type WriteProgress, type WriteResult } from "./types";

export interface RunHooks {
  // The ["image", download URL] entry: a result already there, a download of it still running,
  // or a new download_image with this run's job id.
  image(downloadUrl: string, checksumUrl: string, jobId: string): Promise<DownloadedImage>;
  setProgress(p: WriteProgress): void;
}

export const NO_RELEASE = "No Velmora release available.";
export const NO_LOCAL_IMAGE = "No local image selected.";
export const CLOUD_SILENT = "Velmora Cloud did not answer.";

async function imagePath(job: WriteJob, hooks: RunHooks): Promise<string> {
  if (job.sourceKind === "local") {
    if (job.localPath === null) throw new Error(NO_LOCAL_IMAGE);
    return job.localPath;
  }
  if (job.release === null) throw new Error(NO_RELEASE);
  hooks.setProgress({ phase: "downloading", progress: null });
  const image = job.release.image;
  const downloaded = await hooks.image(image.download_url, image.checksum_url, job.jobId);
  return downloaded.image_path;
}

export async function runWriteJob(job: WriteJob, hooks: RunHooks): Promise<WriteResult> {
  const withCloudKeys = job.encryption !== null && job.cloudKeyServer;
  // A signed-out or unreachable cloud stops the run before anything is downloaded or created.
  if (withCloudKeys) await ch.cloudListCards();

  const path = await imagePath(job, hooks);

  let encryption: EncryptionConfig | null = job.encryption;
  let cloudCard: string | null = null;
  if (encryption !== null && withCloudKeys) {
    const keyset = await ch.cloudCreateKeyset(cardLabel(job.hostname));
    cloudCard = keyset.id;
    // The threshold already counted the cloud server.
    encryption = {
      ...encryption,
      tangServers: [...encryption.tangServers, { url: keyset.url, adv: JSON.stringify(keyset.advertisement) }],
    };
  }

  let tailscale: TailscaleConfig | null = job.tailscale;
  if (tailscale !== null && isApiKey(tailscale.authKey)) {
    const minted = await ch.mintAuthKey(tailscale.controlServer, tailscale.authKey, job.headscaleUser);
    tailscale = { ...tailscale, authKey: minted };
  }

  // A failed cloud link never stops the write; the end screen reports it.
  let cloudEnroll: CloudEnrollment | null = null;
  let cloud: CloudLink | null = null;
  if (job.cloudAccount !== null) {
    try {
      cloudEnroll = await ch.cloudProvisionDevice(cardLabel(job.hostname));
      cloud = { account: job.cloudAccount };
    } catch (e) {
      cloud = { error: ch.errorText(e, CLOUD_SILENT) };
    }
  }

  // Whether the card gets touched is told by the write's own progress, not by this call: the
  // job can still fail or be cancelled before anything reaches the card.
  hooks.setProgress({ phase: "flashing", progress: null });
  const velmorad = await ch.flashImage({
    jobId: job.jobId,
    imagePath: path,
    targetDisk: job.targetDisk,
    wifi: job.wifi,
    hostname: job.hostname,
    tailscale,
    access: job.access,
    encryption,
    fightMode: job.fightMode,
    restore: job.restore,
    cloudEnroll,
    initFormat: "cloud-init",
  });
  return { encryption, cloudCard, cloud, velmorad };
}
