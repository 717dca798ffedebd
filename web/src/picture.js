// A desktop-sized RGBA picture in memory: the lossless canvas of the viewer. Tiles are written into
// it and moves copy rectangles inside it; the compositor shows it through the ownership mask.

export class Picture {
  constructor(width = 0, height = 0) {
    this.resize(width, height);
  }
  resize(width, height) {
    this.width = width;
    this.height = height;
    this.pixels = new Uint8ClampedArray(width * height * 4);
    for (let i = 3; i < this.pixels.length; i += 4) this.pixels[i] = 255;
  }
  // A tile of w*h RGBA pixels at (x, y); false when it does not fit.
  putTile(x, y, w, h, tile) {
    if (x + w > this.width || y + h > this.height) return false;
    const pitch = this.width * 4;
    const row = w * 4;
    for (let r = 0; r < h; r++) this.pixels.set(tile.subarray(r * row, r * row + row), (y + r) * pitch + x * 4);
    return true;
  }
  // Copies a rectangle as if through a temporary copy; a move reaching outside is skipped.
  applyMove(m) {
    const { srcX, srcY, dstX, dstY, width: w, height: h } = m;
    if (w === 0 || h === 0) return false;
    if (srcX + w > this.width || srcY + h > this.height || dstX + w > this.width || dstY + h > this.height) return false;
    const pitch = this.width * 4;
    const row = w * 4;
    const px = this.pixels;
    // Rows in an order that never overwrites a source row before it is read; copyWithin handles
    // the overlap inside one row.
    if (dstY <= srcY) {
      for (let r = 0; r < h; r++) px.copyWithin((dstY + r) * pitch + dstX * 4, (srcY + r) * pitch + srcX * 4, (srcY + r) * pitch + srcX * 4 + row);
    } else {
      for (let r = h - 1; r >= 0; r--) px.copyWithin((dstY + r) * pitch + dstX * 4, (srcY + r) * pitch + srcX * 4, (srcY + r) * pitch + srcX * 4 + row);
    }
    return true;
  }
}
