#!/usr/bin/env node
// Draws the front end's own pictures: a stylised drawing of every supported board (SVG), the
// logo (SVG and a 512 px PNG) and the favicon. Run it after changing a drawing; the outputs are
// committed, so the build needs nothing but this repository.
//   node scripts/draw-artwork.mjs
import { writeFileSync, mkdirSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const boardsDir = join(root, "src/assets/boards");
const publicDir = join(root, "public");
mkdirSync(boardsDir, { recursive: true });
mkdirSync(publicDir, { recursive: true });

// ---- boards ---------------------------------------------------------------------------
// Each board is a PCB outline with a few recognisable parts. Shapes are generic: sizes,
// colours and port counts vary per family, nothing is traced from a photograph.
const family = {
  banana: { pcb: "#1d3b2a", edge: "#2f5e44" },
  orange: { pcb: "#1f2937", edge: "#3b4656" },
  radxa: { pcb: "#14213d", edge: "#24407a" },
  rock: { pcb: "#0f2433", edge: "#1f4a66" },
  rpi: { pcb: "#17452c", edge: "#2a7048" },
};

// w/h in board units; eth = Ethernet jacks, usb = USB-A stacks, hdr = GPIO header rows,
// m2 = an M.2 slot, small = compact form factor, cm = compute-module carrier.
const boards = {
  bananapicm4io: { f: "banana", w: 160, h: 90, eth: 1, usb: 2, hdr: 2, cm: true },
  bananapim2pro: { f: "banana", w: 65, h: 65, eth: 1, usb: 1, hdr: 2 },
  bananapim2s: { f: "banana", w: 70, h: 55, eth: 2, usb: 0, hdr: 2 },
  bananapim4berry: { f: "banana", w: 85, h: 56, eth: 1, usb: 2, hdr: 2 },
  bananapim4zero: { f: "banana", w: 65, h: 30, eth: 0, usb: 0, hdr: 1, small: true },
  bananapim5: { f: "banana", w: 92, h: 60, eth: 1, usb: 2, hdr: 2 },
  bananapim64: { f: "banana", w: 92, h: 60, eth: 1, usb: 2, hdr: 2 },
  bananapim7: { f: "banana", w: 92, h: 62, eth: 2, usb: 1, hdr: 2, m2: true },
  bananapir2pro: { f: "banana", w: 148, h: 100, eth: 4, usb: 1, hdr: 2 },
  orangepi3b: { f: "orange", w: 85, h: 56, eth: 1, usb: 2, hdr: 2, m2: true },
  orangepi5: { f: "orange", w: 100, h: 62, eth: 1, usb: 1, hdr: 2, m2: true },
  "orangepi5-max": { f: "orange", w: 89, h: 57, eth: 1, usb: 2, hdr: 2, m2: true },
  "orangepi5-plus": { f: "orange", w: 100, h: 75, eth: 2, usb: 2, hdr: 2, m2: true },
  "orangepi5-ultra": { f: "orange", w: 89, h: 57, eth: 1, usb: 2, hdr: 2, m2: true },
  orangepi5pro: { f: "orange", w: 89, h: 56, eth: 1, usb: 2, hdr: 2 },
  "radxa-e25": { f: "radxa", w: 80, h: 70, eth: 2, usb: 1, hdr: 0, cm: true },
  "radxa-e52c": { f: "radxa", w: 78, h: 60, eth: 2, usb: 1, hdr: 0 },
  "radxa-zero3e": { f: "radxa", w: 65, h: 30, eth: 1, usb: 0, hdr: 1, small: true },
  "radxa-zero3w": { f: "radxa", w: 65, h: 30, eth: 0, usb: 0, hdr: 1, small: true },
  "rock-3a": { f: "rock", w: 85, h: 56, eth: 1, usb: 2, hdr: 2, m2: true },
  "rock-3c": { f: "rock", w: 85, h: 56, eth: 1, usb: 2, hdr: 2 },
  "rock-5-itx": { f: "rock", w: 170, h: 170, eth: 2, usb: 2, hdr: 1, m2: true },
  "rock-5a": { f: "rock", w: 85, h: 56, eth: 1, usb: 2, hdr: 2, m2: true },
  "rock-5b": { f: "rock", w: 100, h: 72, eth: 1, usb: 2, hdr: 2, m2: true },
  "rock-5b-plus": { f: "rock", w: 100, h: 72, eth: 2, usb: 2, hdr: 2, m2: true },
  "rock-5c": { f: "rock", w: 85, h: 56, eth: 1, usb: 2, hdr: 2 },
  "rock-5t": { f: "rock", w: 110, h: 80, eth: 2, usb: 2, hdr: 2, m2: true },
  rpi: { f: "rpi", w: 85, h: 56, eth: 1, usb: 2, hdr: 2 },
};

function boardSvg(id, b) {
  const W = 240, H = 160, pad = 14;
  const scale = Math.min((W - 2 * pad) / b.w, (H - 2 * pad) / b.h);
  const bw = b.w * scale, bh = b.h * scale;
  const x0 = (W - bw) / 2, y0 = (H - bh) / 2;
  const col = family[b.f];
  const parts = [];
  parts.push(`<rect x="${x0 + 3}" y="${y0 + 5}" width="${bw}" height="${bh}" rx="8" fill="#000" opacity=".35"/>`);
  parts.push(`<rect x="${x0}" y="${y0}" width="${bw}" height="${bh}" rx="8" fill="${col.pcb}" stroke="${col.edge}" stroke-width="2"/>`);
  // mounting holes
  for (const [hx, hy] of [[x0 + 9, y0 + 9], [x0 + bw - 9, y0 + 9], [x0 + 9, y0 + bh - 9], [x0 + bw - 9, y0 + bh - 9]]) {
    parts.push(`<circle cx="${hx}" cy="${hy}" r="3.4" fill="#0b0f14" stroke="#c9a227" stroke-width="1.4"/>`);
  }
  // traces
  for (let i = 0; i < 5; i++) {
    const ty = y0 + bh * (0.3 + i * 0.1);
    parts.push(`<path d="M${x0 + bw * 0.18} ${ty} H${x0 + bw * 0.42} l8 8 H${x0 + bw * 0.6}" stroke="${col.edge}" stroke-width="1.2" fill="none" opacity=".8"/>`);
  }
  // GPIO header
  if (b.hdr) {
    const n = b.small ? 14 : b.cm ? 16 : 20;
    const pitch = Math.min((bw * 0.72) / n, 6.5);
    const hx = x0 + 16, hy = y0 + 7;
    parts.push(`<rect x="${hx - 2}" y="${hy - 2}" width="${pitch * n + 2}" height="${pitch * b.hdr + 2}" rx="1.5" fill="#111"/>`);
    for (let r = 0; r < b.hdr; r++)
      for (let c = 0; c < n; c++)
        parts.push(`<rect x="${hx + c * pitch}" y="${hy + r * pitch}" width="${pitch * 0.55}" height="${pitch * 0.55}" fill="#d4af37"/>`);
  }
  // SoC with a heat spreader
  const soc = Math.min(bw, bh) * (b.small ? 0.42 : 0.3);
  const sx = x0 + bw * (b.small ? 0.38 : 0.34) - soc / 2, sy = y0 + bh * 0.55 - soc / 2;
  parts.push(`<rect x="${sx}" y="${sy}" width="${soc}" height="${soc}" rx="3" fill="#9aa3ad" stroke="#5c6670"/>`);
  parts.push(`<rect x="${sx + soc * 0.18}" y="${sy + soc * 0.18}" width="${soc * 0.64}" height="${soc * 0.64}" rx="2" fill="#b8c0c8"/>`);
  // memory
  parts.push(`<rect x="${sx + soc + 8}" y="${sy}" width="${soc * 0.55}" height="${soc * 0.8}" rx="2" fill="#1b1b1f" stroke="#444"/>`);
  if (b.cm) {
    parts.push(`<rect x="${x0 + bw * 0.12}" y="${y0 + bh * 0.28}" width="${bw * 0.5}" height="${bh * 0.55}" rx="4" fill="none" stroke="#7fb3d5" stroke-dasharray="4 3"/>`);
  }
  // ports on the right edge
  let py = y0 + 10;
  const portW = Math.max(bw * 0.16, 16);
  for (let i = 0; i < b.eth; i++) {
    const ph = Math.min(bh * 0.26, 26);
    parts.push(`<rect x="${x0 + bw - portW + 4}" y="${py}" width="${portW}" height="${ph}" rx="2" fill="#c8ccd1" stroke="#7c838b"/>`);
    parts.push(`<rect x="${x0 + bw - portW + 8}" y="${py + ph * 0.3}" width="${portW * 0.55}" height="${ph * 0.45}" fill="#2b2f33"/>`);
    py += ph + 4;
  }
  for (let i = 0; i < b.usb; i++) {
    const ph = Math.min(bh * 0.2, 20);
    parts.push(`<rect x="${x0 + bw - portW + 4}" y="${py}" width="${portW}" height="${ph}" rx="2" fill="#d7dbe0" stroke="#7c838b"/>`);
    parts.push(`<rect x="${x0 + bw - portW + 7}" y="${py + ph * 0.35}" width="${portW * 0.65}" height="${ph * 0.3}" fill="#2e6bd6"/>`);
    py += ph + 4;
  }
  if (b.m2) {
    parts.push(`<rect x="${x0 + bw * 0.12}" y="${y0 + bh - 16}" width="${bw * 0.42}" height="8" rx="2" fill="#222" stroke="#555"/>`);
  }
  // USB-C power on the bottom edge
  parts.push(`<rect x="${x0 + bw * 0.62}" y="${y0 + bh - 6}" width="14" height="8" rx="3" fill="#c8ccd1"/>`);
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${W} ${H}" width="${W}" height="${H}" role="img" aria-label="${id}">${parts.join("")}</svg>\n`;
}

for (const [id, b] of Object.entries(boards)) writeFileSync(join(boardsDir, `${id}.svg`), boardSvg(id, b));

// ---- logo -----------------------------------------------------------------------------
// A dark rounded square, an amber ring open at the top, a blue dot in the gap and a white
// lightning bolt in the middle. Coordinates on a 512 grid.
const logo = {
  bg: [24, 27, 34], amber: [245, 166, 35], blue: [59, 130, 246], white: [250, 250, 250],
  radius: 112, cx: 256, cy: 268, ringR: 150, ringW: 34, gapHalf: 0.42, dotR: 26,
  bolt: [[276, 158], [198, 288], [250, 288], [232, 384], [316, 248], [264, 248], [296, 158]],
};
const boltPath = "M" + logo.bolt.map(([x, y]) => `${x} ${y}`).join(" L") + " Z";
const rgb = (c) => `rgb(${c.join(",")})`;
function logoSvg() {
  const a0 = -Math.PI / 2 + logo.gapHalf, a1 = -Math.PI / 2 - logo.gapHalf + 2 * Math.PI;
  const p = (a) => `${logo.cx + logo.ringR * Math.cos(a)} ${logo.cy + logo.ringR * Math.sin(a)}`;
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 512 512" width="512" height="512">` +
    `<rect width="512" height="512" rx="${logo.radius}" fill="${rgb(logo.bg)}"/>` +
    `<path d="M${p(a0)} A${logo.ringR} ${logo.ringR} 0 1 1 ${p(a1)}" fill="none" stroke="${rgb(logo.amber)}" stroke-width="${logo.ringW}" stroke-linecap="round"/>` +
    `<circle cx="${logo.cx}" cy="${logo.cy - logo.ringR}" r="${logo.dotR}" fill="${rgb(logo.blue)}"/>` +
    `<path d="${boltPath}" fill="${rgb(logo.white)}"/></svg>\n`;
}
writeFileSync(join(publicDir, "favicon.svg"), logoSvg());
writeFileSync(join(publicDir, "velmora-mark.svg"), logoSvg());

// The same drawing rasterised (4x4 supersampling) into a 512x512 RGBA PNG.
function inPolygon(x, y, pts) {
  let inside = false;
  for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
    const [xi, yi] = pts[i], [xj, yj] = pts[j];
    if (yi > y !== yj > y && x < ((xj - xi) * (y - yi)) / (yj - yi) + xi) inside = !inside;
  }
  return inside;
}
function sample(x, y) {
  const r = logo.radius;
  const qx = Math.max(r - x, 0, x - (512 - r)), qy = Math.max(r - y, 0, y - (512 - r));
  if (qx * qx + qy * qy > r * r) return null;
  if (inPolygon(x, y, logo.bolt)) return logo.white;
  const dx = x - logo.cx, dy = y - logo.cy;
  const dotDx = x - logo.cx, dotDy = y - (logo.cy - logo.ringR);
  if (dotDx * dotDx + dotDy * dotDy <= logo.dotR * logo.dotR) return logo.blue;
  const d = Math.hypot(dx, dy);
  const ang = Math.atan2(dy, dx);
  const fromTop = Math.abs(Math.atan2(Math.sin(ang + Math.PI / 2), Math.cos(ang + Math.PI / 2)));
  if (Math.abs(d - logo.ringR) <= logo.ringW / 2 && fromTop >= logo.gapHalf) return logo.amber;
  // round caps of the ring
  for (const s of [-1, 1]) {
    const a = -Math.PI / 2 + s * logo.gapHalf;
    const ex = logo.cx + logo.ringR * Math.cos(a), ey = logo.cy + logo.ringR * Math.sin(a);
    if ((x - ex) ** 2 + (y - ey) ** 2 <= (logo.ringW / 2) ** 2) return logo.amber;
  }
  return logo.bg;
}
function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
function logoPng(size) {
  const ss = 4, raw = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < ss; sy++)
        for (let sx = 0; sx < ss; sx++) {
          const c = sample(((x + (sx + 0.5) / ss) * 512) / size, ((y + (sy + 0.5) / ss) * 512) / size);
          if (c) { r += c[0]; g += c[1]; b += c[2]; a += 255; }
        }
      const n = ss * ss, o = y * (size * 4 + 1) + 1 + x * 4, cov = a / 255;
      raw[o] = cov ? Math.round(r / cov) : 0; raw[o + 1] = cov ? Math.round(g / cov) : 0;
      raw[o + 2] = cov ? Math.round(b / cov) : 0; raw[o + 3] = Math.round(a / n);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0); ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; ihdr[9] = 6; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })), chunk("IEND", Buffer.alloc(0))]);
}
writeFileSync(join(publicDir, "velmora-logo.png"), logoPng(512));
console.log(`drew ${Object.keys(boards).length} boards and the logo`);
