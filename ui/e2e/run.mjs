#!/usr/bin/env node
// Browser tests of the built front end: serves the dist directory on 127.0.0.1, drives
// Debian's Chromium through playwright-core with a fake command channel, and prints a closing
// "N passed, N failed" line.
//   node e2e/run.mjs <dist dir> [name filter] [--spec=<file>.spec.mjs]
// With --spec only that file runs (CTest registers each file as a test of its own, so that the
// files run side by side).
// Screenshots go to $VELMORA_UI_SHOTS (default: <dist>/../ui-screenshots).
import { createServer } from "node:http";
import { readFile, mkdir, mkdtemp, rm } from "node:fs/promises";
import { existsSync, readdirSync } from "node:fs";
import { extname, join, resolve, dirname, normalize } from "node:path";
import { tmpdir } from "node:os";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const specOption = process.argv.slice(2).find((a) => a.startsWith("--spec="));
const positional = process.argv.slice(2).filter((a) => !a.startsWith("--spec="));
const dist = resolve(positional[0] ?? join(here, "..", "dist"));
const filter = positional[1] ?? "";
const onlySpec = specOption?.slice("--spec=".length);
const shots = resolve(process.env.VELMORA_UI_SHOTS ?? join(dist, "..", "ui-screenshots"));

if (!existsSync(join(dist, "index.html"))) {
  console.error(`No built front end at ${dist} — build the target velmora_ui_dist first.`);
  process.exit(1);
}

const types = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml",
  ".png": "image/png", ".woff2": "font/woff2", ".webp": "image/webp", ".json": "application/json",
};

const server = createServer(async (req, res) => {
  const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
  const rel = normalize(path === "/" ? "/index.html" : path);
  const file = join(dist, rel);
  if (!file.startsWith(dist)) {
    res.writeHead(403).end();
    return;
  }
  try {
    const body = await readFile(file);
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream", "cache-control": "no-store" });
    res.end(body);
  } catch {
    res.writeHead(404).end("not found");
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

const executablePath = process.env.VELMORA_CHROMIUM ?? "/usr/bin/chromium";
const isRoot = process.getuid?.() === 0;
const profile = await mkdtemp(join(tmpdir(), "velmora-ui-chromium-"));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath,
  headless: true,
  chromiumSandbox: !isRoot,
  viewport: { width: 1000, height: 680 },
  args: [
    "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync",
  ],
});
const fakeChannel = await readFile(join(here, "fake-channel.js"), "utf8");

const t = {
  base,
  shots,
  async open(scenario, { width = 1000, height = 680 } = {}) {
    const page = await browser.newPage();
    await page.setViewportSize({ width, height });
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("console", (m) => {
      if (m.type() === "error") errors.push(m.text());
    });
    await page.addInitScript({ content: `window.__FAKE_SCENARIO__ = ${JSON.stringify(scenario)};\n${fakeChannel}` });
    await page.goto(`${base}/index.html`);
    page.errors = errors;
    return page;
  },
  async shot(page, name) {
    await mkdir(shots, { recursive: true });
    await page.screenshot({ path: join(shots, `${name}.png`) });
  },
  calls: (page, name) => page.evaluate((n) => window.__fake.calls.filter((c) => c.name === n).map((c) => c.args), name),
};

const specs = readdirSync(here)
  .filter((f) => f.endsWith(".spec.mjs") && (!onlySpec || f === onlySpec))
  .sort();
let passed = 0;
let failed = 0;
for (const spec of specs) {
  const mod = await import(pathToFileURL(join(here, spec)).href);
  for (const [name, fn] of Object.entries(mod.tests)) {
    const full = `${spec.replace(".spec.mjs", "")}: ${name}`;
    if (filter && !full.includes(filter)) continue;
    const started = Date.now();
    try {
      await fn(t);
      passed++;
      console.log(`ok   ${full} (${Date.now() - started} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${full}\n     ${String(e?.stack ?? e).split("\n").slice(0, 24).join("\n     ")}`);
    } finally {
      for (const p of browser.pages()) await p.close().catch(() => undefined);
    }
  }
}
await browser.close();
server.close();
await rm(profile, { recursive: true, force: true });
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
