// The query entries of a release image, shared by the background pre-download and the write:
// an image that is downloaded, or being downloaded, is never fetched a second time.
import { useEffect, useRef } from "react";
import { useQuery, type QueryClient } from "@tanstack/react-query";
import * as ch from "../channel";
import type { DownloadedImage, Release } from "../channel/types";
import { randomHex } from "../rules/random";
import type { PreDownloadState } from "./types";

export const imageKey = (downloadUrl: string) => ["image", downloadUrl] as const;
export const unpackKey = (imagePath: string) => ["unpack", imagePath] as const;

// Kept for the life of the page and never fetched again once they hold a result; a failure is
// not retried by the cache, only by the next write.
const kept = { staleTime: Infinity, gcTime: Infinity, retry: false } as const;

export function fetchImage(client: QueryClient, downloadUrl: string, checksumUrl: string, jobId: string): Promise<DownloadedImage> {
  return client.fetchQuery({ queryKey: imageKey(downloadUrl), queryFn: () => ch.downloadImage(jobId, downloadUrl, checksumUrl), ...kept });
}

// The background pre-download of the chosen release, asked once per key while `active`; the
// queries below only observe the entries, so the write's own fetch shows here too.
export function usePreDownload(client: QueryClient, release: Release | null, active: boolean): PreDownloadState | null {
  const url = release?.image.download_url ?? null;
  const image = useQuery({
    queryKey: imageKey(url ?? ""),
    queryFn: () => ch.downloadImage(randomHex(8), url!, release!.image.checksum_url),
    enabled: false,
    ...kept,
  });
  const path = image.data?.image_path ?? null;
  const unpack = useQuery({ queryKey: unpackKey(path ?? ""), queryFn: () => ch.prepareImage(path!), enabled: false, ...kept });

  const asked = useRef(new Set<string>());
  useEffect(() => {
    if (!active || url === null || release === null || asked.current.has(url)) return;
    asked.current.add(url);
    // The write may have asked already: its result, failure or running download stands.
    const known = client.getQueryState(imageKey(url));
    if (known && (known.status !== "pending" || known.fetchStatus === "fetching")) return;
    void fetchImage(client, url, release.image.checksum_url, randomHex(8)).catch(() => undefined);
  }, [client, url, release, active]);
  useEffect(() => {
    if (path === null || asked.current.has(`unpack:${path}`)) return;
    asked.current.add(`unpack:${path}`);
    void client.fetchQuery({ queryKey: unpackKey(path), queryFn: () => ch.prepareImage(path), ...kept }).catch(() => undefined);
  }, [client, path]);

  if (url === null) return null;
  if (image.fetchStatus === "fetching") return { state: "running" };
  if (image.isError) return { state: "failed" };
  if (!image.data) return null;
  if (unpack.fetchStatus === "fetching" || unpack.status === "pending") return { state: "preparing", cached: image.data.cached };
  return { state: "done", cached: image.data.cached };
}
