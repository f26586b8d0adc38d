// Draws the bundle's icon from its source, icon/icon.txt: a grid of cells, one character
// each, every cell scaled to a square of SCALE pixels, written as an 8-bit RGBA PNG.
// Usage: node make-icon.mjs OUT.png
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const SCALE = 16; // 32 cells make the 512-pixel icon the directories ask for
const COLOURS = {
  ' ': [0, 0, 0, 0],
  g: [0, 128, 105, 255],
  '.': [255, 255, 255, 255],
  w: [0, 128, 105, 255],
};

const source = path.join(path.dirname(new URL(import.meta.url).pathname), 'icon', 'icon.txt');
const rows = fs.readFileSync(source, 'utf8').split('\n').filter((l) => l && !l.startsWith('#'));
const width = rows[0].length;
for (const [i, row] of rows.entries()) {
  if (row.length !== width) throw new Error(`${source}: row ${i + 1} has ${row.length} cells, not ${width}`);
  for (const c of row) if (!(c in COLOURS)) throw new Error(`${source}: row ${i + 1} has the unknown cell '${c}'`);
}

const w = width * SCALE;
const h = rows.length * SCALE;
// Each scan line starts with filter type 0 (none).
const raw = Buffer.alloc((w * 4 + 1) * h);
for (let y = 0; y < h; y++) {
  const row = rows[Math.floor(y / SCALE)];
  for (let x = 0; x < w; x++) {
    Buffer.from(COLOURS[row[Math.floor(x / SCALE)]]).copy(raw, y * (w * 4 + 1) + 1 + x * 4);
  }
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const out = Buffer.alloc(body.length + 8);
  out.writeUInt32BE(data.length, 0);
  body.copy(out, 4);
  out.writeUInt32BE(crc32(body), body.length + 4);
  return out;
};
const header = Buffer.alloc(13);
header.writeUInt32BE(w, 0);
header.writeUInt32BE(h, 4);
header[8] = 8; // bits per sample
header[9] = 6; // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', header),
  chunk('IDAT', zlib.deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
fs.writeFileSync(process.argv[2], png);
