#pragma once

// The compositor's geometry, free of any graphics interface: how the desktop is fitted into the
// window, which window pixels a change of desktop pixels can reach, and the set of window regions
// to draw again.

#include <cstdint>
#include <vector>

#include "viewer_media/GlTarget.h"

namespace brelin {

inline constexpr uint32_t kCellSize = 64;

// The desktop scaled uniformly into the window and centred with black bars, in single precision;
// all zero when any of the four sizes is 0.
struct LetterboxFit {
    float scale = 0;
    float width = 0;   // drawn width
    float height = 0;  // drawn height
    float left = 0;
    float top = 0;
};
LetterboxFit FitLetterbox(uint32_t windowWidth, uint32_t windowHeight, uint32_t desktopWidth, uint32_t desktopHeight);

// The window pixels whose composed value can depend on the desktop pixels [x0, x1) × [y0, y1):
// bilinear filtering reaches one desktop pixel beyond a change. Clipped to the window.
PixelRect WindowRectOfDesktopRect(const LetterboxFit& fit, uint32_t windowWidth, uint32_t windowHeight, int64_t x0,
                                  int64_t y0, int64_t x1, int64_t y1);

// The window pixels covered by a rectangle given in window pixels with fractional edges, plus
// one pixel of margin. Clipped to the window.
PixelRect WindowRectOfFloatRect(float left, float top, float right, float bottom, uint32_t windowWidth,
                                uint32_t windowHeight);

// The window pixels the letterboxed desktop quad covers completely (pixel centres inside).
PixelRect LetterboxInterior(const LetterboxFit& fit);

// The regions of a window to draw again, kept on a grid of 16-pixel squares, handed out as
// disjoint rectangles, so that blending the pointer once per rectangle blends every pixel once.
class DamageRegion {
public:
    static constexpr int32_t kGrain = 16;

    void Reset(uint32_t windowWidth, uint32_t windowHeight);
    void AddAll() { all_ = true; }
    void Add(const PixelRect& rect);
    bool Empty() const;
    bool All() const { return all_; }
    // Disjoint rectangles covering every added pixel, at most maxRects of them (rows of the grid
    // are merged, then the bounding box is used, when there would be more).
    std::vector<PixelRect> Rects(size_t maxRects) const;

private:
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t columns_ = 0;
    uint32_t rows_ = 0;
    bool all_ = false;
    bool any_ = false;
    std::vector<uint8_t> cells_;
};

// Whether two rectangles share a pixel.
bool Intersects(const PixelRect& a, const PixelRect& b);

}  // namespace brelin
