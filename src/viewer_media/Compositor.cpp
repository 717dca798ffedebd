#include "viewer_media/Compositor.h"

#include <algorithm>
#include <cmath>

namespace brelin {

LetterboxFit FitLetterbox(uint32_t windowWidth, uint32_t windowHeight, uint32_t desktopWidth, uint32_t desktopHeight) {
    LetterboxFit fit;
    if (windowWidth == 0 || windowHeight == 0 || desktopWidth == 0 || desktopHeight == 0) return fit;
    const float cw = static_cast<float>(windowWidth), ch = static_cast<float>(windowHeight);
    const float w = static_cast<float>(desktopWidth), h = static_cast<float>(desktopHeight);
    fit.scale = std::min(ch / h, cw / w);
    fit.width = fit.scale * w;
    fit.height = fit.scale * h;
    fit.left = (cw - fit.width) / 2;
    fit.top = (ch - fit.height) / 2;
    return fit;
}

static PixelRect ClipToWindow(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t windowWidth,
                              uint32_t windowHeight) {
    x0 = std::clamp<int64_t>(x0, 0, windowWidth);
    x1 = std::clamp<int64_t>(x1, 0, windowWidth);
    y0 = std::clamp<int64_t>(y0, 0, windowHeight);
    y1 = std::clamp<int64_t>(y1, 0, windowHeight);
    if (x1 <= x0 || y1 <= y0) return {};
    return {static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1 - x0),
            static_cast<int32_t>(y1 - y0)};
}

PixelRect WindowRectOfDesktopRect(const LetterboxFit& fit, uint32_t windowWidth, uint32_t windowHeight, int64_t x0,
                                  int64_t y0, int64_t x1, int64_t y1) {
    if (fit.scale <= 0 || x1 <= x0 || y1 <= y0) return {};
    const double s = fit.scale;
    // One desktop pixel of filter reach on each side, one window pixel for rounding.
    return ClipToWindow(static_cast<int64_t>(std::floor(fit.left + (x0 - 1) * s)) - 1,
                        static_cast<int64_t>(std::floor(fit.top + (y0 - 1) * s)) - 1,
                        static_cast<int64_t>(std::ceil(fit.left + (x1 + 1) * s)) + 1,
                        static_cast<int64_t>(std::ceil(fit.top + (y1 + 1) * s)) + 1, windowWidth, windowHeight);
}

PixelRect WindowRectOfFloatRect(float left, float top, float right, float bottom, uint32_t windowWidth,
                                uint32_t windowHeight) {
    if (!(right > left) || !(bottom > top)) return {};
    const auto lo = [](float v) { return static_cast<int64_t>(std::floor(std::max(v, -1e9f))) - 1; };
    const auto hi = [](float v) { return static_cast<int64_t>(std::ceil(std::min(v, 1e9f))) + 1; };
    return ClipToWindow(lo(left), lo(top), hi(right), hi(bottom), windowWidth, windowHeight);
}

PixelRect LetterboxInterior(const LetterboxFit& fit) {
    const int32_t x0 = static_cast<int32_t>(std::ceil(fit.left));
    const int32_t y0 = static_cast<int32_t>(std::ceil(fit.top));
    const int32_t x1 = static_cast<int32_t>(std::floor(fit.left + fit.width));
    const int32_t y1 = static_cast<int32_t>(std::floor(fit.top + fit.height));
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

bool Intersects(const PixelRect& a, const PixelRect& b) {
    return a.width > 0 && a.height > 0 && b.width > 0 && b.height > 0 && a.x < b.x + b.width && b.x < a.x + a.width &&
           a.y < b.y + b.height && b.y < a.y + a.height;
}

void DamageRegion::Reset(uint32_t windowWidth, uint32_t windowHeight) {
    width_ = windowWidth;
    height_ = windowHeight;
    columns_ = (windowWidth + kGrain - 1) / kGrain;
    rows_ = (windowHeight + kGrain - 1) / kGrain;
    cells_.assign(static_cast<size_t>(columns_) * rows_, 0);
    all_ = false;
    any_ = false;
}

void DamageRegion::Add(const PixelRect& rect) {
    const int64_t x0 = std::max<int64_t>(rect.x, 0), y0 = std::max<int64_t>(rect.y, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{rect.x} + rect.width, width_);
    const int64_t y1 = std::min<int64_t>(int64_t{rect.y} + rect.height, height_);
    if (x1 <= x0 || y1 <= y0) return;
    any_ = true;
    for (int64_t r = y0 / kGrain; r <= (y1 - 1) / kGrain; ++r)
        std::fill_n(cells_.begin() + static_cast<ptrdiff_t>(r * columns_ + x0 / kGrain),
                    static_cast<size_t>((x1 - 1) / kGrain - x0 / kGrain + 1), uint8_t{1});
}

bool DamageRegion::Empty() const {
    return !all_ && !any_;
}

std::vector<PixelRect> DamageRegion::Rects(size_t maxRects) const {
    if (width_ == 0 || height_ == 0 || Empty()) return {};
    const PixelRect whole{0, 0, static_cast<int32_t>(width_), static_cast<int32_t>(height_)};
    if (all_) return {whole};

    // Grid rectangles in cells: [c0, c1) × [r0, r1).
    struct Box {
        uint32_t c0, c1, r0, r1;
    };
    const auto merge = [&](bool bands) {
        std::vector<Box> boxes;
        std::vector<size_t> open, next;  // boxes that reach the previous row, by column
        for (uint32_t r = 0; r < rows_; ++r) {
            const uint8_t* row = cells_.data() + static_cast<size_t>(r) * columns_;
            next.clear();
            size_t o = 0;
            uint32_t c = 0;
            while (c < columns_) {
                if (!row[c]) {
                    ++c;
                    continue;
                }
                uint32_t end = c;
                if (bands) {
                    for (uint32_t k = c; k < columns_; ++k)
                        if (row[k]) end = k + 1;
                } else {
                    while (end < columns_ && row[end]) ++end;
                }
                while (o < open.size() && boxes[open[o]].c0 < c) ++o;
                if (o < open.size() && boxes[open[o]].c0 == c && boxes[open[o]].c1 == end) {
                    boxes[open[o]].r1 = r + 1;
                    next.push_back(open[o]);
                } else {
                    boxes.push_back({c, end, r, r + 1});
                    next.push_back(boxes.size() - 1);
                }
                c = end;
            }
            open.swap(next);
        }
        return boxes;
    };
    std::vector<Box> boxes = merge(false);
    if (boxes.size() > maxRects) boxes = merge(true);
    if (boxes.size() > maxRects) {
        Box all = boxes.front();
        for (const Box& b : boxes) {
            all.c0 = std::min(all.c0, b.c0);
            all.c1 = std::max(all.c1, b.c1);
            all.r0 = std::min(all.r0, b.r0);
            all.r1 = std::max(all.r1, b.r1);
        }
        boxes = {all};
    }
    std::vector<PixelRect> rects;
    rects.reserve(boxes.size());
    for (const Box& b : boxes) {
        const int32_t x0 = static_cast<int32_t>(b.c0) * kGrain, y0 = static_cast<int32_t>(b.r0) * kGrain;
        const int32_t x1 = std::min<int32_t>(static_cast<int32_t>(b.c1) * kGrain, static_cast<int32_t>(width_));
        const int32_t y1 = std::min<int32_t>(static_cast<int32_t>(b.r1) * kGrain, static_cast<int32_t>(height_));
        rects.push_back({x0, y0, x1 - x0, y1 - y0});
    }
    return rects;
}

}  // namespace brelin
