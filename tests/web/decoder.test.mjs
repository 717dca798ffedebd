// The page's cell decoder against the native encoder and decoder (vectors from web_vectors, in
// WEB_VECTORS): every single cell gets the native verdict and, when it decodes, the same pixels;
// every stream rebuilds exactly the picture the host showed.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { zstdReady } from '../../web/src/zstd.js';
import { TavrelDecoder } from '../../web/src/tiledecoder.js';
import { ViewerTileCache } from '../../web/src/tilecache.js';
import { CellGrid, parseTavrelBatch, parseTavrelCell } from '../../web/src/tavrel.js';
import { MessageType, parseHello, splitMessage } from '../../web/src/wire.js';
import { FrameSequencer } from '../../web/src/sequencer.js';
import { Picture } from '../../web/src/picture.js';

const dir = process.env.WEB_VECTORS;
assert.ok(dir, 'WEB_VECTORS names the folder web_vectors wrote');
const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'manifest.json'), 'utf8'));
await zstdReady();

function bgraToRgba(b) {
  const out = new Uint8Array(b.length);
  for (let i = 0; i < b.length; i += 4) {
    out[i] = b[i + 2];
    out[i + 1] = b[i + 1];
    out[i + 2] = b[i];
    out[i + 3] = b[i + 3];
  }
  return out;
}

// A damaged payload that the native decoder still turns into some picture may be refused by the
// page (the host then sends the cell again): its zstd build and its LZ4 decoder reject a few
// corruptions that the native libraries let through (an LZ4 match offset of 0 copies whatever the
// tile buffer held). Everything else must agree exactly.
test('single cells decode as the native decoder decodes them', () => {
  const bin = new Uint8Array(fs.readFileSync(path.join(dir, 'cells.bin')));
  const decoder = new TavrelDecoder();
  let at = 0, count = 0, ok = 0, stricter = 0;
  const mismatches = [];
  while (at < bin.length) {
    const codec = bin[at], w = bin[at + 1], h = bin[at + 2];
    const expectOk = (bin[at + 3] & 1) !== 0, damaged = (bin[at + 3] & 2) !== 0;
    const len = bin[at + 4] | (bin[at + 5] << 8) | (bin[at + 6] << 16) | (bin[at + 7] << 24);
    at += 8;
    const payload = bin.subarray(at, at + len);
    at += len;
    const tile = new Uint8Array(w * h * 4);
    const got = decoder.decodeTile(count, codec, payload, w, h, tile);
    if (got !== expectOk && damaged && expectOk) {
      stricter++;
    } else if (got !== expectOk) {
      mismatches.push(`case ${count}: codec ${codec} ${w}x${h} ${len} bytes: native ${expectOk}, page ${got}`);
    } else if (expectOk) {
      const expected = bgraToRgba(bin.subarray(at, at + w * h * 4));
      if (Buffer.compare(Buffer.from(tile), Buffer.from(expected)) !== 0)
        mismatches.push(`case ${count}: codec ${codec} ${w}x${h}: pixels differ`);
    }
    if (expectOk) {
      at += w * h * 4;
      ok++;
    }
    count++;
  }
  assert.equal(count, manifest.cells);
  assert.equal(ok, manifest.cellsOk);
  assert.ok(ok > 100 && count - ok > 100, `both verdicts are exercised (${ok} decodable of ${count})`);
  assert.deepEqual(mismatches, []);
  assert.ok(stricter <= count / 100, `${stricter} damaged payloads refused where the native decoder made a picture`);
});

// Rebuilds the picture from a stream as a viewer does: Hello sizes the grid, cells are decoded
// (cache hits from the cache), the sequencer orders frames, delivery applies moves then tiles.
function replay(stream) {
  const decoder = new TavrelDecoder((level, tag, text) => { throw new Error(`${tag}: ${text}`); });
  const cache = new ViewerTileCache();
  const grid = new CellGrid();
  const picture = new Picture();
  let delivered = 0, cells = 0;
  const sequencer = new FrameSequencer((f) => {
    assert.ok(f.headerPresent, `frame ${f.frameNumber} has its header`);
    assert.equal(f.tiles.length, f.header.cellCount);
    for (const m of f.header.moves) assert.ok(picture.applyMove(m));
    for (const t of f.tiles) assert.ok(picture.putTile(t.x, t.y, t.width, t.height, t.pixels));
    delivered++;
  });
  let at = 0;
  while (at < stream.length) {
    const len = stream[at + 1] | (stream[at + 2] << 8) | (stream[at + 3] << 16) | (stream[at + 4] << 24);
    const m = splitMessage(stream.subarray(at, at + 5 + len));
    at += 5 + len;
    if (m.type === MessageType.Hello) {
      const h = parseHello(m.payload);
      grid.reset(h.screenWidth, h.screenHeight);
      picture.resize(h.screenWidth, h.screenHeight);
    } else if (m.type === MessageType.TavrelBatch) {
      sequencer.addHeader(parseTavrelBatch(m.payload), 0);
    } else if (m.type === MessageType.TavrelCell) {
      const c = parseTavrelCell(m.payload);
      const rect = grid.rect(c.cellIndex);
      const tile = new Uint8Array(rect.width * rect.height * 4);
      assert.ok(decoder.decodeCell(c, rect, cache, tile));
      sequencer.addTile(c.frameNumber, { ...rect, pixels: tile }, 0);
      cells++;
    } else {
      assert.fail(`unexpected message type ${m.type}`);
    }
  }
  return { picture, delivered, cells };
}

for (const s of manifest.streams) {
  test(`stream ${s.name} (${s.width}x${s.height}) rebuilds the host's picture exactly`, () => {
    const stream = new Uint8Array(fs.readFileSync(path.join(dir, 'streams', s.name + '.tvl')));
    const expectedFile = new Uint8Array(fs.readFileSync(path.join(dir, 'streams', s.name + '.bgra')));
    const { picture, delivered } = replay(stream);
    assert.equal(delivered, s.frames);
    assert.equal(picture.width, s.width);
    assert.equal(picture.height, s.height);
    const expected = bgraToRgba(expectedFile.subarray(8));
    const got = new Uint8Array(picture.pixels.buffer);
    if (Buffer.compare(Buffer.from(got), Buffer.from(expected)) !== 0) {
      let first = 0;
      while (got[first] === expected[first]) first++;
      const px = first >> 2;
      assert.fail(`first differing pixel at (${px % s.width}, ${Math.floor(px / s.width)})`);
    }
  });
}

test('the corpus was used when present', () => {
  if (process.env.CI) assert.ok(manifest.corpus, 'CI runs with the screen corpus');
  if (manifest.corpus) assert.ok(manifest.streams.some((s) => s.name.startsWith('corpus_')));
});
