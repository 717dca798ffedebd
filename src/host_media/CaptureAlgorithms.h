#pragma once

// The parts of screen capture that need no X server: pointer shape conversion, the fallback
// engine's block comparison, and tidying the dirty rectangles a frame reports.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host_media/CapturedFrame.h"

namespace brelin {

constexpr uint32_t kCompareBlockSize = 128;  // fallback engine's change detection blocks
constexpr uint32_t kDirtyCellSize = 64;      // the cell grid of the capture loop
constexpr size_t kMaxDirtyRects = 64;        // above this, rectangles are merged into cell runs

inline uint32_t RoundDownEven(uint32_t v) {
    return v & ~1u;
}

// Converts a pointer shape of the given type (1 monochrome AND/XOR masks, 2 colour BGRA, 4 masked
// colour) into BGRA with row pitch width * 4. Fails on a missing or short buffer, a zero pitch, a
// width or height of 0 or above 256, or an unknown type; on failure the outputs are untouched.
bool ConvertPointerShape(uint8_t type, uint32_t width, uint32_t height, uint32_t pitch, const uint8_t* buffer,
                         size_t bufferSize, uint32_t& outWidth, uint32_t& outHeight, std::vector<uint8_t>& outPixels);

// The X server's cursor image (32-bit ARGB words, colour premultiplied by alpha) as colour
// pointer bytes: B, G, R, A with straight alpha, what a Windows colour pointer carries.
void ArgbCursorToBgra(const uint32_t* argb, size_t count, uint8_t* out);

// Compares two top-down BGRA images of width x height (pitch width * 4) in 128 x 128 blocks (the
// last block of a row or column smaller), row by row within a block, stopping at the first row
// that differs; every differing block is appended to out, blocks in row-major order.
void CompareBlocks(const uint8_t* previous, const uint8_t* current, uint32_t width, uint32_t height,
                   std::vector<DirtyRect>& out);

// Clips the rectangles to the desktop, drops empty ones and ones inside another, and, when more
// than kMaxDirtyRects remain, replaces them by runs of 64-pixel cells that cover exactly the
// cells they touch (clipped to the desktop).
void ClipAndMergeDirtyRects(std::vector<DirtyRect>& rects, uint32_t width, uint32_t height);

// Sets the alpha byte of count BGRX pixels to 255 (X servers leave it 0).
void SetOpaque(uint8_t* pixels, size_t count);

// Copies rows of BGRX pixels and makes them opaque on the way.
void CopyOpaque(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch, uint32_t widthPx, uint32_t rows);

}  // namespace brelin
