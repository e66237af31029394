// Writes the application's icon set into this folder: 32x32.png, 128x128.png,
// 128x128@2x.png (256 px), icon.icns and icon.ico (16, 24, 32, 48, 64 and 256
// px), and the page's ui/public/favicon.png (32 px), all drawn in code from
// one design so the set needs no image editor.
// Run with `node app-config/icons/make-icons.mjs`; the outputs are committed.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const crcTable = new Uint32Array(256).map((_, n) => {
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
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
};

// The design on a 32-unit square: a rounded dark tile with a gold "H" and a
// small rising bar, the product's accent colours.
const TILE = [16, 18, 22];
const GOLD = [201, 168, 106];
const GREEN = [32, 169, 104];
function design(x, y) {
  const r = 6.5;
  const cx = Math.min(Math.max(x, r), 32 - r);
  const cy = Math.min(Math.max(y, r), 32 - r);
  if (Math.hypot(x - cx, y - cy) > r) return null;
  const stem = (x >= 8 && x < 12) || (x >= 19 && x < 23);
  if ((stem && y >= 7.5 && y < 24.5) || (y >= 14 && y < 18 && x >= 8 && x < 23)) return GOLD;
  if (x >= 25 && x < 27.5 && y >= 13 && y < 24.5) return GREEN;
  return TILE;
}

function png(size) {
  const ss = 4; // supersampling per axis
  const raw = Buffer.alloc(size * (1 + size * 4));
  for (let y = 0; y < size; y++) {
    const row = y * (1 + size * 4);
    raw[row] = 0;
    for (let x = 0; x < size; x++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let j = 0; j < ss; j++) {
        for (let i = 0; i < ss; i++) {
          const c = design(((x + (i + 0.5) / ss) * 32) / size, ((y + (j + 0.5) / ss) * 32) / size);
          if (!c) continue;
          r += c[0];
          g += c[1];
          b += c[2];
          a += 1;
        }
      }
      const o = row + 1 + x * 4;
      if (a) raw.set([Math.round(r / a), Math.round(g / a), Math.round(b / a), Math.round((255 * a) / (ss * ss))], o);
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function ico(sizes) {
  const images = sizes.map(png);
  const head = Buffer.alloc(6);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2); // icon
  head.writeUInt16LE(sizes.length, 4);
  const dir = Buffer.alloc(16 * sizes.length);
  let offset = 6 + dir.length;
  sizes.forEach((s, i) => {
    const e = i * 16;
    dir[e] = s >= 256 ? 0 : s;
    dir[e + 1] = s >= 256 ? 0 : s;
    dir.writeUInt16LE(1, e + 4); // planes
    dir.writeUInt16LE(32, e + 6); // bits per pixel
    dir.writeUInt32LE(images[i].length, e + 8);
    dir.writeUInt32LE(offset, e + 12);
    offset += images[i].length;
  });
  return Buffer.concat([head, dir, ...images]);
}

function icns(entries) {
  const parts = entries.map(([type, size]) => {
    const data = png(size);
    const h = Buffer.alloc(8);
    h.write(type, 0, 'ascii');
    h.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([h, data]);
  });
  const body = Buffer.concat(parts);
  const h = Buffer.alloc(8);
  h.write('icns', 0, 'ascii');
  h.writeUInt32BE(body.length + 8, 4);
  return Buffer.concat([h, body]);
}

const here = (name) => fileURLToPath(new URL(name, import.meta.url));
writeFileSync(here('32x32.png'), png(32));
writeFileSync(here('128x128.png'), png(128));
writeFileSync(here('128x128@2x.png'), png(256));
writeFileSync(here('icon.ico'), ico([16, 24, 32, 48, 64, 256]));
writeFileSync(here('../../ui/public/favicon.png'), png(32));
writeFileSync(here('icon.icns'), icns([['ic07', 128], ['ic08', 256], ['ic09', 512]]));
console.log('icons written');
