// A loopback stand-in for outside tile servers, and a PNG reader for screenshots.
// Tiles are solid 256x256 PNGs whose colour encodes z, x and y (see tileColor); XYZ paths are
// /<name>/<z>/<x>/<y>.png and WMS requests /wms?...&BBOX=... are mapped back to their tile.
import http2 from "node:http2";
import zlib from "node:zlib";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const EXTENT = 20037508.342789244;

export function tileColor(z, x, y) {
  return [40 + z * 10, x % 256, y % 256];
}

const CRC = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

export function solidPng([r, g, b], size = 256) {
  const row = Buffer.alloc(1 + size * 3);
  for (let i = 0; i < size; i++) row.set([r, g, b], 1 + i * 3);
  const raw = Buffer.concat(Array.from({ length: size }, () => row));
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

// Decodes 8-bit RGB or RGBA PNGs (what chromium's screenshots are). pixel(x, y) -> [r, g, b, a].
export function readPng(buf) {
  let off = 8;
  let width = 0, height = 0, type = 0;
  const idat = [];
  while (off < buf.length) {
    const len = buf.readUInt32BE(off);
    const t = buf.toString("latin1", off + 4, off + 8);
    const data = buf.subarray(off + 8, off + 8 + len);
    if (t === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[12] !== 0) throw new Error("only 8-bit non-interlaced PNGs are read");
      type = data[9];
    } else if (t === "IDAT") idat.push(data);
    off += 12 + len;
  }
  const bpp = type === 6 ? 4 : type === 2 ? 3 : 0;
  if (!bpp) throw new Error("unsupported PNG colour type " + type);
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * bpp;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const f = raw[y * (stride + 1)];
    const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const o = y * stride;
    for (let i = 0; i < stride; i++) {
      const a = i >= bpp ? out[o + i - bpp] : 0;
      const b = y ? out[o - stride + i] : 0;
      const c = y && i >= bpp ? out[o - stride + i - bpp] : 0;
      let v = src[i];
      if (f === 1) v += a;
      else if (f === 2) v += b;
      else if (f === 3) v += (a + b) >> 1;
      else if (f === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[o + i] = v & 0xff;
    }
  }
  return {
    width, height,
    pixel(x, y) {
      const o = Math.round(y) * stride + Math.round(x) * bpp;
      return [out[o], out[o + 1], out[o + 2], bpp === 4 ? out[o + 3] : 255];
    },
  };
}

function wmsTile(params) {
  const box = String(params.get("BBOX") || "").split(",").map(Number);
  const size = box[2] - box[0];
  const z = Math.round(Math.log2((2 * EXTENT) / size));
  return { z, x: Math.round((box[0] + EXTENT) / size), y: Math.round((EXTENT - box[3]) / size) };
}

// Starts the stand-in on a loopback port with a throw-away certificate made by openssl.
// `hold(t)` answers milliseconds to delay a tile; `refuse(t)` true answers 404.
export async function startTiles() {
  const dir = mkdtempSync(join(tmpdir(), "vuo-tiles-"));
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", join(dir, "k.pem"), "-out", join(dir, "c.pem"),
    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"], { stdio: "ignore" });
  const stand = { log: [], hold: () => 0, refuse: () => false };
  // HTTP/2, so the browser asks for every tile at once instead of six at a time.
  const server = http2.createSecureServer({ key: readFileSync(join(dir, "k.pem")), cert: readFileSync(join(dir, "c.pem")), allowHTTP1: true }, (req, res) => {
    const url = new URL(req.url, "https://127.0.0.1");
    let t = null;
    const m = /^\/([\w-]+)\/(\d+)\/(\d+)\/(\d+)\.png$/.exec(url.pathname);
    if (m) t = { name: m[1], z: +m[2], x: +m[3], y: +m[4] };
    else if (url.pathname === "/wms") t = { name: "wms", ...wmsTile(url.searchParams), layers: url.searchParams.get("LAYERS") };
    if (!t) {
      res.writeHead(404);
      res.end();
      return;
    }
    t.referer = req.headers.referer || null;
    stand.log.push(t);
    const answer = () => {
      if (res.destroyed || res.stream?.destroyed) return;
      if (stand.refuse(t)) {
        res.writeHead(404);
        res.end();
      } else {
        res.writeHead(200, { "Content-Type": "image/png", "Cache-Control": "no-store" });
        res.end(solidPng(tileColor(t.z, t.x, t.y)));
      }
    };
    const wait = stand.hold(t);
    if (wait > 0) setTimeout(answer, wait);
    else answer();
  });
  const sessions = new Set();
  server.on("session", (s) => {
    sessions.add(s);
    s.on("close", () => sessions.delete(s));
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  stand.base = `https://127.0.0.1:${server.address().port}`;
  stand.template = (name = "base") => `${stand.base}/${name}/{z}/{x}/{y}.png`;
  stand.reset = () => {
    stand.log.length = 0;
    stand.hold = () => 0;
    stand.refuse = () => false;
  };
  stand.stop = () => new Promise((r) => {
    for (const s of sessions) s.destroy();
    server.close(() => {
      rmSync(dir, { recursive: true, force: true });
      r();
    });
  });
  return stand;
}
