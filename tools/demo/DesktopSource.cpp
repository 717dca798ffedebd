#include "demo/DesktopSource.h"

#include <QImage>
#include <QString>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "base/Clock.h"
#include "base/Env.h"
#include "codec/CellGrid.h"
#include "diagnostics/SessionStats.h"
#include "host_media/CapturedFrame.h"
#include "host_media/DesktopDuplicator.h"

#ifndef ORLITH_SOURCE_DIR
#define ORLITH_SOURCE_DIR "."
#endif

namespace brelin::demo {
namespace {

constexpr uint32_t kMaxSide = 8192;  // what the cell grid's u16 cell numbers and the wire can carry

bool TryCapture(DesktopImage& out, std::string& notes) {
    DesktopDuplicator duplicator;
    if (!duplicator.Initialize()) {
        notes += "screen capture of DISPLAY did not start; ";
        return false;
    }
    CapturedFrame frame;
    const uint64_t start = SteadyMicros();
    bool got = false;
    // The first frame after start-up is the whole screen; a few tries cover a busy server.
    for (int attempt = 0; attempt < 5 && !got; ++attempt) got = duplicator.CaptureFrame(1000, frame, true);
    const uint64_t took = SteadyMicros() - start;
    if (!got || !frame.cpuImage || frame.width == 0 || frame.height == 0 || frame.width > kMaxSide ||
        frame.height > kMaxSide) {
        notes += "screen capture gave no frame; ";
        duplicator.Reset();
        return false;
    }
    SessionStats::Get().captureTimeSumUs.fetch_add(took, std::memory_order_relaxed);
    SessionStats::Get().captureCount.fetch_add(1, std::memory_order_relaxed);
    out.width = frame.width;
    out.height = frame.height;
    out.pixels.assign(frame.cpuImage, frame.cpuImage + size_t{frame.width} * frame.height * 4);
    for (size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
    std::ostringstream s;
    s << "one frame of display " << std::getenv("DISPLAY") << " ("
      << (duplicator.IsGetImageMode() ? "GetImage engine" : "MIT-SHM engine") << ", " << took / 1000.0 << " ms)";
    out.source = s.str();
    duplicator.Reset();
    return true;
}

std::string CorpusDir() {
    if (auto dir = EnvValue("ORLITH_CORPUS"); dir && !dir->empty()) return *dir;
    return std::string(ORLITH_SOURCE_DIR) + "/../shared/corpus";
}

bool TryCorpus(DesktopImage& out, std::string& notes) {
    const std::string dir = CorpusDir();
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.is_regular_file() && entry.path().extension() == ".png") files.push_back(entry.path());
    }
    if (ec || files.empty()) {
        notes += "no screen corpus at " + dir + "; ";
        return false;
    }
    std::sort(files.begin(), files.end());
    // A busy desktop with windows, icons and text when the corpus has it; else its first image.
    std::filesystem::path pick = files.front();
    for (const auto& f : files) {
        if (f.filename() == "mixed_ui_1.png") pick = f;
    }
    std::string error;
    if (!LoadImageFile(pick.string(), out, error)) {
        notes += error + "; ";
        return false;
    }
    out.source = "screen corpus image " + pick.string();
    return true;
}

void Fill(DesktopImage& img, int64_t x0, int64_t y0, int64_t w, int64_t h, uint32_t rgb) {
    const int64_t x1 = std::min<int64_t>(img.width, x0 + w), y1 = std::min<int64_t>(img.height, y0 + h);
    for (int64_t y = std::max<int64_t>(0, y0); y < y1; ++y) {
        uint8_t* row = img.pixels.data() + size_t(y) * img.width * 4;
        for (int64_t x = std::max<int64_t>(0, x0); x < x1; ++x) {
            row[x * 4 + 0] = uint8_t(rgb);
            row[x * 4 + 1] = uint8_t(rgb >> 8);
            row[x * 4 + 2] = uint8_t(rgb >> 16);
            row[x * 4 + 3] = 255;
        }
    }
}

// Rows of word-like dark strokes with grey anti-aliased edges, as text on a light page.
void TextBlock(DesktopImage& img, int64_t x0, int64_t y0, int64_t w, int64_t h, uint32_t seed, bool dark) {
    uint32_t state = seed * 2654435761u + 1;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    const uint32_t ink = dark ? 0xD4D4D4 : 0x202124, edge = dark ? 0x6A6A6A : 0x9AA0A6;
    for (int64_t line = y0; line + 12 < y0 + h; line += 20) {
        int64_t x = x0;
        const int64_t end = x0 + w - int64_t(next() % (w / 3 + 1));
        while (x < end) {
            const int64_t word = 12 + next() % 60;
            for (int64_t gx = x; gx < std::min(x + word, end); gx += 7) {
                const int64_t glyphH = 7 + next() % 5;
                Fill(img, gx + 1, line + 12 - glyphH, 4, glyphH, ink);
                Fill(img, gx, line + 12 - glyphH, 1, glyphH, edge);
                Fill(img, gx + 5, line + 12 - glyphH, 1, glyphH, edge);
            }
            x += word + 8;
        }
    }
}

}  // namespace

bool LoadImageFile(const std::string& path, DesktopImage& out, std::string& error) {
    QImage q;
    if (!q.load(QString::fromStdString(path))) {
        error = "cannot read image " + path;
        return false;
    }
    if (q.width() <= 0 || q.height() <= 0 || q.width() > int(kMaxSide) || q.height() > int(kMaxSide)) {
        std::ostringstream s;
        s << path << ": " << q.width() << "x" << q.height() << " is outside 1.." << kMaxSide << " pixels per side";
        error = s.str();
        return false;
    }
    q = q.convertToFormat(QImage::Format_RGB32);  // B, G, R, 255 in memory
    out.width = uint32_t(q.width());
    out.height = uint32_t(q.height());
    out.pixels.resize(size_t{out.width} * out.height * 4);
    for (uint32_t y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + size_t{y} * out.width * 4, q.constScanLine(int(y)), size_t{out.width} * 4);
    return true;
}

bool SavePng(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& bgra) {
    if (bgra.size() < size_t{width} * height * 4) return false;
    QImage q(int(width), int(height), QImage::Format_RGB32);
    for (uint32_t y = 0; y < height; ++y)
        std::memcpy(q.scanLine(int(y)), bgra.data() + size_t{y} * width * 4, size_t{width} * 4);
    return q.save(QString::fromStdString(path), "PNG");
}

DesktopImage SyntheticDesktop(uint32_t width, uint32_t height) {
    DesktopImage img;
    img.width = width;
    img.height = height;
    img.pixels.resize(size_t{width} * height * 4);
    // Wallpaper: a diagonal blue-violet gradient.
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = img.pixels.data() + size_t{y} * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t t = (x + y) * 255 / (width + height);
            row[x * 4 + 0] = uint8_t(160 + t * 80 / 255);
            row[x * 4 + 1] = uint8_t(60 + t * 40 / 255);
            row[x * 4 + 2] = uint8_t(40 + t * 120 / 255);
            row[x * 4 + 3] = 255;
        }
    }
    const int64_t w = width, h = height;
    // A light document window and a dark terminal window, each with a title bar and buttons.
    const int64_t dx = w / 12, dy = h / 10, dw = w / 2, dh = h * 3 / 5;
    Fill(img, dx + 6, dy + 6, dw, dh, 0x3A2E5A);  // shadow
    Fill(img, dx, dy, dw, dh, 0xFFFFFF);
    Fill(img, dx, dy, dw, 32, 0xE8EAED);
    for (int i = 0; i < 3; ++i) Fill(img, dx + dw - 30 - i * 26, dy + 10, 12, 12, i == 0 ? 0xE53935 : 0x9AA0A6);
    TextBlock(img, dx + 24, dy + 56, dw - 48, dh - 80, 7, false);
    const int64_t tx = w / 2, ty = h / 3, tw = w * 2 / 5, th = h / 2;
    Fill(img, tx + 6, ty + 6, tw, th, 0x1A1430);
    Fill(img, tx, ty, tw, th, 0x1E1E1E);
    Fill(img, tx, ty, tw, 28, 0x333333);
    TextBlock(img, tx + 16, ty + 44, tw - 32, th - 60, 11, true);
    // A panel along the bottom with a row of coloured icons.
    const int64_t panel = std::max<int64_t>(24, h / 24);
    Fill(img, 0, h - panel, w, panel, 0x202124);
    static const uint32_t kIcons[] = {0x1E88E5, 0x43A047, 0xFB8C00, 0x8E24AA, 0xE53935, 0x00ACC1};
    for (int i = 0; i < 6; ++i) Fill(img, 16 + i * (panel + 8), h - panel + 4, panel - 8, panel - 8, kIcons[i]);
    img.source = "a synthetic desktop drawn in code";
    return img;
}

DesktopImage TakeDesktopImage(const SourceChoice& choice, std::string& notes) {
    DesktopImage img;
    if (!choice.imagePath.empty()) {
        std::string error;
        if (LoadImageFile(choice.imagePath, img, error)) {
            img.source = "image file " + choice.imagePath;
            return img;
        }
        notes += error + "; ";
    }
    if (EnvIsSet("DISPLAY") && !EnvValue("DISPLAY")->empty()) {
        if (TryCapture(img, notes)) return img;
    } else {
        notes += "DISPLAY is not set, so no screen capture; ";
    }
    if (TryCorpus(img, notes)) return img;
    return SyntheticDesktop(1920, 1080);
}

}  // namespace brelin::demo
