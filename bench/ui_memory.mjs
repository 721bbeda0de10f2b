// The front end's memory over a simulated hour: ten writes, the Devices page open for six
// minutes after each with its lists refetched on their intervals, peers of the tailnet coming
// and going, and the debug API asking for the state now and then. The page runs on Playwright's
// fake clock, so an hour of timers passes in seconds; the command channel is the browser tests'
// fake. After a full garbage collection the JS heap, the DOM nodes and the event listeners are
// read through the DevTools protocol after the first write and at the end.
//   node bench/ui_memory.mjs <dist dir>
import { createRequire } from "node:module";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const ui = resolve(dirname(fileURLToPath(import.meta.url)), "..", "ui");
const { chromium } = createRequire(join(ui, "package.json"))("playwright-core");
const { scenario } = await import(join(ui, "e2e", "scenario.mjs"));
const dist = resolve(process.argv[2] ?? join(ui, "dist"));

const WRITES = 10;
const DEVICES_MINUTES = 6;
const PEERS = 12;

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".woff2": "font/woff2", ".svg": "image/svg+xml", ".webp": "image/webp" };
const server = createServer(async (req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
  const file = join(dist, path === "/" ? "index.html" : path);
  try {
    if (!file.startsWith(dist)) throw new Error("outside");
    const body = await readFile(file);
    res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" }).end(body);
  } catch {
    res.writeHead(404).end();
  }
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

const peer = (i, online = true) => ({ hostName: `drone-${i}`, dnsName: `drone-${i}.fleet.ts.net`, os: "linux", online, ip: `100.64.0.${i + 10}`, sameTailnet: true });
const tailnet = (minute) => ({
  installed: true, running: true, name: "groundstation", tailnet: "fleet.example", magicDnsSuffix: "fleet.ts.net", controlUrl: null, selfHosted: false,
  // Each minute another drone is offline, so the Devices page probes ever new lists of URLs.
  peers: Array.from({ length: PEERS }, (_, i) => peer(i, i !== minute % PEERS)),
});
const setup = scenario({
  flash_image: { value: "builtIn" },
  local_tailscale: { value: tailnet(0) },
  probe_devices: { value: Array.from({ length: 8 }, (_, i) => `http://drone-${i}.fleet.ts.net`) },
  list_backups: { value: Array.from({ length: 10 }, (_, i) => ({ id: `b${i}`, hostname: `drone-${i}`, created: "2026-12-18T06:00:00Z", card: null })) },
  probe_device: { value: null },
  debug_reply: { value: null },
}, { hostname: "falcon-01", backgroundBackups: false });

const browser = await chromium.launch({
  executablePath: process.env.VELMORA_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  chromiumSandbox: process.getuid?.() !== 0,
  args: ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update"],
});
const page = await browser.newPage({ viewport: { width: 1000, height: 680 } });
const errors = [];
page.on("pageerror", (e) => errors.push(String(e)));
await page.clock.install({ time: new Date("2026-12-19T10:00:00Z") });
const fake = await readFile(join(ui, "e2e", "fake-channel.js"), "utf8");
await page.addInitScript({ content: `window.__FAKE_SCENARIO__ = ${JSON.stringify(setup)};\n${fake}` });
await page.goto(`${base}/index.html`);
await page.clock.resume();
const cdp = await page.context().newCDPSession(page);

const text = async (sel) => ((await page.locator(sel).first().textContent().catch(() => "")) ?? "").trim();
async function until(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// What the page keeps apart from compiled code: the sum of a heap snapshot's objects less its
// "code" nodes. V8 compiles and tiers up functions as they are first used (the Devices page's
// after the first write), which grows the heap once without anything being kept.
async function keptBytes() {
  const chunks = [];
  const take = (e) => chunks.push(e.chunk);
  cdp.on("HeapProfiler.addHeapSnapshotChunk", take);
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
  cdp.off("HeapProfiler.addHeapSnapshotChunk", take);
  const snapshot = JSON.parse(chunks.join(""));
  const fields = snapshot.snapshot.meta.node_fields;
  const kinds = snapshot.snapshot.meta.node_types[0];
  const type = fields.indexOf("type");
  const size = fields.indexOf("self_size");
  let kept = 0;
  for (let i = 0; i < snapshot.nodes.length; i += fields.length) {
    if (kinds[snapshot.nodes[i + type]] !== "code") kept += snapshot.nodes[i + size];
  }
  return kept;
}

async function measure() {
  // The fake channel's own record of calls is not the page's memory.
  await page.evaluate(() => void (window.__fake.calls.length = 0));
  for (let i = 0; i < 3; i++) await cdp.send("HeapProfiler.collectGarbage");
  const heap = await cdp.send("Runtime.getHeapUsage");
  const dom = await cdp.send("Memory.getDOMCounters");
  return { heap: heap.usedSize, kept: await keptBytes(), nodes: dom.nodes, listeners: dom.jsEventListeners };
}

async function write() {
  await until(async () => /·/.test(await text("[data-testid=release-line]")), "the release line");
  for (const step of ["Network", "Access", "Storage"]) {
    await page.locator(".btn-next").click();
    await until(async () => (await text(".step-title")) === step, step);
  }
  await page.getByRole("button", { name: "Flash SD Card" }).click();
  await page.getByText("Card ready").waitFor();
}

let minute = 0;
async function devicesOpen() {
  await page.getByRole("button", { name: "Devices" }).click();
  await until(async () => (await text(".step-title")) === "Devices", "the Devices page");
  for (let m = 0; m < DEVICES_MINUTES; m++) {
    minute++;
    await page.evaluate((s) => window.__fake.set("local_tailscale", { value: s }), tailnet(minute));
    await page.clock.runFor(60_000);
    // A program watching through the debug API.
    await page.evaluate(() => window.__fake.emit("debug://request", { id: Date.now(), request: { action: "state" } }));
  }
  await page.getByRole("button", { name: "Devices" }).click();
  await page.getByText("Card ready").waitFor();
}

const mb = (b) => (b / 1e6).toFixed(2);
await write();
const first = await measure();
for (let w = 1; w <= WRITES; w++) {
  await devicesOpen();
  if (w === WRITES) break;
  await page.getByRole("button", { name: "Flash another" }).click();
  await write();
}
const last = await measure();
await browser.close();
server.close();
if (errors.length > 0) {
  console.error("bench_ui_memory: page errors:", errors.slice(0, 3).join(" | "));
  process.exit(1);
}
console.log(`front end memory, ${WRITES} writes and ${minute} minutes with the Devices page open (fake clock, headless Chromium):`);
const change = (a, b) => `x${(b / a).toFixed(3)}, ${b >= a ? "+" : ""}${mb(b - a)} MB`;
console.log(`  JS heap after the first write: ${mb(first.heap)} MB; at the end: ${mb(last.heap)} MB (${change(first.heap, last.heap)})`);
console.log(`  kept without compiled code: ${mb(first.kept)} MB -> ${mb(last.kept)} MB (${change(first.kept, last.kept)})`);
console.log(`  DOM nodes ${first.nodes} -> ${last.nodes}; event listeners ${first.listeners} -> ${last.listeners}`);
console.log(`  kept memory within 20 % of the first write: ${last.kept <= first.kept * 1.2 ? "met" : "MISSED"}`);
