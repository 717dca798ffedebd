// Shows the remote desktop: the lossless picture and the latest video picture, cell by cell as the
// ownership mask says, drawing only what changed. The surface does the drawing:
//   resize(w, h); showPicture(picture, x, y, w, h); showVideo(videoPicture, rects); present()
// where rects are [x, y, w, h] in desktop pixels.

import { Picture } from './picture.js';

export class Compositor {
  constructor(surface) {
    this.surface = surface;
    this.picture = new Picture();
    this.owner = null; // null until the first mask: every cell shows the picture
    this.columns = 0;
    this.rows = 0;
    this.videoPicture = null;
    this.dirty = new Set(); // cells whose lossless pixels changed since the last present
    this.presents = 0;
  }

  resize(w, h) {
    this.picture.resize(w, h);
    this.columns = Math.ceil(w / 64);
    this.rows = Math.ceil(h / 64);
    this.owner = null;
    this.surface.resize(w, h);
    this.dirty.clear();
  }

  showsPicture(c) {
    return !this.owner || c >= this.owner.length || this.owner[c] === 1;
  }

  tile(x, y, w, h, rgba) {
    if (!this.picture.putTile(x, y, w, h, rgba)) return;
    this.dirty.add(Math.floor(y / 64) * this.columns + Math.floor(x / 64));
  }

  move(m) {
    if (!this.picture.applyMove(m)) return;
    const c0 = Math.floor(m.dstX / 64), c1 = Math.floor((m.dstX + m.width - 1) / 64);
    const r0 = Math.floor(m.dstY / 64), r1 = Math.floor((m.dstY + m.height - 1) / 64);
    for (let r = r0; r <= r1; r++) for (let c = c0; c <= c1; c++) this.dirty.add(r * this.columns + c);
  }

  mask(owners, columns, rows) {
    if (columns !== this.columns || rows !== this.rows) return;
    const before = this.owner;
    this.owner = owners.slice();
    const toVideo = [];
    for (let c = 0; c < this.owner.length; c++) {
      const was = before ? before[c] : 1;
      if (was === this.owner[c]) continue;
      if (this.owner[c] === 1) this.dirty.add(c);
      else toVideo.push(c);
    }
    if (toVideo.length && this.videoPicture) this.surface.showVideo(this.videoPicture, this.rectsOf(toVideo));
  }

  // A new decoded picture: every cell shown as video takes it. The previous one is released.
  video(picture) {
    if (this.videoPicture && this.videoPicture !== picture) this.videoPicture.close?.();
    this.videoPicture = picture;
    if (!this.owner) return;
    const cells = [];
    for (let c = 0; c < this.owner.length; c++) if (this.owner[c] === 0) cells.push(c);
    if (cells.length) this.surface.showVideo(picture, this.rectsOf(cells));
  }

  // Draws the changed lossless cells, runs of a row merged into one rectangle.
  endOfFrame() {
    const cells = [...this.dirty].filter((c) => this.showsPicture(c)).sort((a, b) => a - b);
    this.dirty.clear();
    for (const [x, y, w, h] of this.rectsOf(cells)) this.surface.showPicture(this.picture, x, y, w, h);
    this.surface.present?.();
    this.presents++;
  }

  rectsOf(sortedCells) {
    const rects = [];
    const W = this.picture.width, H = this.picture.height;
    let i = 0;
    while (i < sortedCells.length) {
      const start = sortedCells[i];
      const row = Math.floor(start / this.columns);
      let end = start;
      while (i + 1 < sortedCells.length && sortedCells[i + 1] === end + 1 && Math.floor((end + 1) / this.columns) === row) {
        end++;
        i++;
      }
      i++;
      const x = (start % this.columns) * 64, y = row * 64;
      const x1 = Math.min(W, (end % this.columns) * 64 + 64), y1 = Math.min(H, y + 64);
      if (x1 > x && y1 > y) rects.push([x, y, x1 - x, y1 - y]);
    }
    return rects;
  }
}
