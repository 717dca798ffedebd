#include "host_media/CaptureAlgorithms.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "transport/WireTypes.h"

namespace brelin {

namespace {
using AliasU32 = uint32_t __attribute__((may_alias));
}  // namespace

bool ConvertPointerShape(uint8_t type, uint32_t width, uint32_t height, uint32_t pitch, const uint8_t* buffer,
                         size_t bufferSize, uint32_t& outWidth, uint32_t& outHeight, std::vector<uint8_t>& outPixels) {
    if (!buffer || width == 0 || height == 0 || width > kMaxCursorDimension || height > kMaxCursorDimension ||
        pitch == 0 || bufferSize < size_t(height) * pitch)
        return false;
    std::vector<uint8_t> pixels;
    uint32_t h = height;
    switch (type) {
        case kPointerMonochrome: {
            if (height % 2 != 0 || pitch < (width + 7) / 8) return false;
            h = height / 2;
            pixels.assign(size_t(width) * h * 4, 0);
            for (uint32_t y = 0; y < h; ++y) {
                const uint8_t* andRow = buffer + size_t(y) * pitch;
                const uint8_t* xorRow = buffer + size_t(y + h) * pitch;
                uint8_t* out = pixels.data() + size_t(y) * width * 4;
                for (uint32_t x = 0; x < width; ++x) {
                    uint8_t bit = uint8_t(0x80u >> (x % 8));
                    bool andBit = andRow[x / 8] & bit;
                    bool xorBit = xorRow[x / 8] & bit;
                    uint8_t* p = out + size_t(x) * 4;
                    if (andBit && !xorBit) {
                        p[0] = p[1] = p[2] = p[3] = 0;
                    } else if (!andBit && xorBit) {
                        p[0] = p[1] = p[2] = p[3] = 255;
                    } else {
                        p[0] = p[1] = p[2] = 0;
                        p[3] = 255;
                    }
                }
            }
            break;
        }
        case kPointerColor: {
            if (pitch < width * 4) return false;
            pixels.resize(size_t(width) * h * 4);
            for (uint32_t y = 0; y < h; ++y)
                std::memcpy(pixels.data() + size_t(y) * width * 4, buffer + size_t(y) * pitch, size_t(width) * 4);
            break;
        }
        case kPointerMaskedColor: {
            if (pitch < width * 4) return false;
            pixels.resize(size_t(width) * h * 4);
            for (uint32_t y = 0; y < h; ++y) {
                const uint8_t* in = buffer + size_t(y) * pitch;
                uint8_t* out = pixels.data() + size_t(y) * width * 4;
                for (uint32_t x = 0; x < width; ++x) {
                    const uint8_t* s = in + size_t(x) * 4;
                    uint8_t* d = out + size_t(x) * 4;
                    d[0] = s[0];
                    d[1] = s[1];
                    d[2] = s[2];
                    d[3] = (s[3] != 0 && s[0] == 0 && s[1] == 0 && s[2] == 0) ? 0 : 255;
                }
            }
            break;
        }
        default:
            return false;
    }
    outWidth = width;
    outHeight = h;
    outPixels = std::move(pixels);
    return true;
}

void ArgbCursorToBgra(const uint32_t* argb, size_t count, uint8_t* out) {
    for (size_t i = 0; i < count; ++i) {
        uint32_t p = argb[i];
        uint32_t a = p >> 24;
        uint8_t* d = out + i * 4;
        if (a == 0) {
            d[0] = d[1] = d[2] = d[3] = 0;
            continue;
        }
        auto straight = [a](uint32_t c) { return uint8_t(std::min<uint32_t>(255, (c * 255 + a / 2) / a)); };
        d[0] = straight(p & 0xff);
        d[1] = straight((p >> 8) & 0xff);
        d[2] = straight((p >> 16) & 0xff);
        d[3] = uint8_t(a);
    }
}

void CompareBlocks(const uint8_t* previous, const uint8_t* current, uint32_t width, uint32_t height,
                   std::vector<DirtyRect>& out) {
    const size_t pitch = size_t(width) * 4;
    for (uint32_t by = 0; by < height; by += kCompareBlockSize) {
        uint32_t bh = std::min(kCompareBlockSize, height - by);
        for (uint32_t bx = 0; bx < width; bx += kCompareBlockSize) {
            uint32_t bw = std::min(kCompareBlockSize, width - bx);
            for (uint32_t y = by; y < by + bh; ++y) {
                size_t offset = size_t(y) * pitch + size_t(bx) * 4;
                if (std::memcmp(previous + offset, current + offset, size_t(bw) * 4) != 0) {
                    out.push_back({int32_t(bx), int32_t(by), int32_t(bx + bw), int32_t(by + bh)});
                    break;
                }
            }
        }
    }
}

namespace {

bool Contains(const DirtyRect& outer, const DirtyRect& inner) {
    return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
           outer.bottom >= inner.bottom;
}

// Rasterises the rectangles onto the cell grid and emits one rectangle per run of dirty cells,
// runs with the same columns in consecutive rows joined.
void MergeIntoCellRuns(std::vector<DirtyRect>& rects, uint32_t width, uint32_t height) {
    const int32_t cols = int32_t((width + kDirtyCellSize - 1) / kDirtyCellSize);
    const int32_t rows = int32_t((height + kDirtyCellSize - 1) / kDirtyCellSize);
    const int32_t cell = int32_t(kDirtyCellSize);
    std::vector<uint8_t> dirty(size_t(cols) * rows, 0);
    for (const auto& r : rects) {
        for (int32_t cy = r.top / cell; cy <= (r.bottom - 1) / cell; ++cy)
            for (int32_t cx = r.left / cell; cx <= (r.right - 1) / cell; ++cx) dirty[size_t(cy) * cols + cx] = 1;
    }
    std::vector<DirtyRect> out;
    std::map<std::pair<int32_t, int32_t>, size_t> open;  // column span -> index in out, ending at the last row
    for (int32_t cy = 0; cy < rows; ++cy) {
        std::map<std::pair<int32_t, int32_t>, size_t> next;
        int32_t cx = 0;
        while (cx < cols) {
            if (!dirty[size_t(cy) * cols + cx]) {
                ++cx;
                continue;
            }
            int32_t start = cx;
            while (cx < cols && dirty[size_t(cy) * cols + cx]) ++cx;
            std::pair<int32_t, int32_t> span{start, cx};
            int32_t bottom = std::min(int32_t(height), (cy + 1) * cell);
            auto it = open.find(span);
            if (it != open.end()) {
                out[it->second].bottom = bottom;
                next[span] = it->second;
            } else {
                out.push_back({start * cell, cy * cell, std::min(int32_t(width), cx * cell), bottom});
                next[span] = out.size() - 1;
            }
        }
        open = std::move(next);
    }
    rects = std::move(out);
}

}  // namespace

void ClipAndMergeDirtyRects(std::vector<DirtyRect>& rects, uint32_t width, uint32_t height) {
    const int32_t w = int32_t(width), h = int32_t(height);
    std::vector<DirtyRect> clipped;
    clipped.reserve(rects.size());
    for (auto r : rects) {
        r.left = std::max(r.left, 0);
        r.top = std::max(r.top, 0);
        r.right = std::min(r.right, w);
        r.bottom = std::min(r.bottom, h);
        if (!r.Empty()) clipped.push_back(r);
    }
    if (clipped.size() > kMaxDirtyRects) {
        MergeIntoCellRuns(clipped, width, height);
        rects = std::move(clipped);
        return;
    }
    // Drop duplicates and rectangles inside another (keep the first of equal ones).
    std::vector<DirtyRect> kept;
    for (size_t i = 0; i < clipped.size(); ++i) {
        bool inside = false;
        for (size_t j = 0; j < clipped.size() && !inside; ++j) {
            if (i == j || !Contains(clipped[j], clipped[i])) continue;
            inside = !(clipped[i] == clipped[j]) || j < i;
        }
        if (!inside) kept.push_back(clipped[i]);
    }
    rects = std::move(kept);
}

namespace {

// dst[i] = src[i] | alpha for count pixels; dst may equal src. Four pixels at a time where the
// compiler would otherwise leave the loop scalar (-O2).
void OrAlpha(uint8_t* dst, const uint8_t* src, size_t count) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(int(0xff000000u));
    for (; i + 4 <= count; i += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_or_si128(v, alpha));
    }
#endif
    auto* d = reinterpret_cast<AliasU32*>(dst);
    auto* s = reinterpret_cast<const AliasU32*>(src);
    for (; i < count; ++i) d[i] = s[i] | 0xff000000u;
}

}  // namespace

void SetOpaque(uint8_t* pixels, size_t count) {
    OrAlpha(pixels, pixels, count);
}

void CopyOpaque(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch, uint32_t widthPx, uint32_t rows) {
    for (uint32_t y = 0; y < rows; ++y) OrAlpha(dst + y * dstPitch, src + y * srcPitch, widthPx);
}

}  // namespace brelin
