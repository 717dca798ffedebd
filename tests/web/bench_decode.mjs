// node bench_decode.mjs VECTORS: the page's cell decoder per codec over every stream (figures only).
import fs from 'node:fs';
import path from 'node:path';
import { zstdReady } from '../../web/src/zstd.js';
import { TavrelDecoder } from '../../web/src/tiledecoder.js';
import { ViewerTileCache } from '../../web/src/tilecache.js';
import { CellGrid, parseTavrelCell } from '../../web/src/tavrel.js';
import { parseHello } from '../../web/src/wire.js';

await zstdReady();
const dir = process.argv[2];
const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
const sum = new Float64Array(5), count = new Float64Array(5);
const decoder = new TavrelDecoder();
for (let rep = 0; rep < 3; rep++) {
  for (const s of manifest.streams) {
    const stream = new Uint8Array(fs.readFileSync(path.join(dir, 'streams', s.name + '.tvl')));
    const grid = new CellGrid();
    const cache = new ViewerTileCache();
    for (let at = 0; at < stream.length;) {
      const len = stream[at + 1] | (stream[at + 2] << 8) | (stream[at + 3] << 16) | (stream[at + 4] << 24);
      const type = stream[at];
      const p = stream.subarray(at + 5, at + 5 + len);
      at += 5 + len;
      if (type === 8) { const h = parseHello(p); grid.reset(h.screenWidth, h.screenHeight); }
      if (type !== 11) continue;
      const c = parseTavrelCell(p);
      const r = grid.rect(c.cellIndex);
      const tile = new Uint8Array(r.width * r.height * 4);
      const t0 = performance.now();
      decoder.decodeCell(c, r, cache, tile);
      if (rep === 2) { sum[c.codec] += performance.now() - t0; count[c.codec]++; }
    }
  }
}
const names = ['solid', 'palette', 'predicted', 'lz4', 'cachehit'];
let total = 0, n = 0;
for (let i = 0; i < 5; i++) { if (count[i]) console.log(names[i], count[i], (sum[i] / count[i] * 1000).toFixed(1), 'us/cell'); total += sum[i]; n += count[i]; }
console.log('all', n, (total / n * 1000).toFixed(1), 'us/cell');
