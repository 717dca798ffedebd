#include "diagnostics/Barcode.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "diagnostics/SessionStats.h"

namespace brelin {
namespace {

constexpr size_t kStripBytes = kBarcodeWidth * kBarcodeHeight * 4;

struct Probe {
    std::mutex mutex;
    std::array<uint8_t, kStripBytes> pixels{};  // BGRA, all zero at start
};

Probe& TheProbe() {
    static Probe probe;
    return probe;
}

bool IsWhite(const uint8_t* bgra) {
    return static_cast<unsigned>(bgra[0]) + bgra[1] + bgra[2] >= 387;
}

}  // namespace

void ProbeTile(std::span<const uint8_t> bgra, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
    if (x >= kBarcodeWidth || y >= kBarcodeHeight) return;
    if (static_cast<uint64_t>(width) * height * 4 > bgra.size()) return;
    Probe& probe = TheProbe();
    std::lock_guard<std::mutex> lock(probe.mutex);
    const uint32_t rows = std::min(height, kBarcodeHeight - y);
    const uint32_t cols = std::min(width, kBarcodeWidth - x);
    for (uint32_t i = 0; i < rows; ++i) {
        const uint8_t* src = bgra.data() + static_cast<size_t>(i) * width * 4;
        uint8_t* dst = probe.pixels.data() + ((static_cast<size_t>(y) + i) * kBarcodeWidth + x) * 4;
        std::memcpy(dst, src, static_cast<size_t>(cols) * 4);
    }
}

void ProbeVideoFrame(std::span<const uint8_t> luma, uint32_t width, uint32_t height, uint32_t desktopWidth,
                     uint32_t desktopHeight, uint32_t pitch) {
    if (width == 0 || height == 0 || desktopWidth == 0 || desktopHeight == 0) return;
    if (pitch == 0) pitch = width;
    if (pitch < width || static_cast<uint64_t>(pitch) * (height - 1) + width > luma.size()) return;
    Probe& probe = TheProbe();
    std::lock_guard<std::mutex> lock(probe.mutex);
    const uint64_t row = std::min<uint64_t>(4ull * height / desktopHeight, height - 1);
    for (uint32_t k = 0; k < kBarcodeBars; ++k) {
        const uint64_t col = std::min<uint64_t>(static_cast<uint64_t>(width) * (8 * k + 4) / desktopWidth, width - 1);
        const uint8_t v = luma[row * pitch + col] < 126 ? 0 : 255;
        uint8_t* px = probe.pixels.data() + (4 * kBarcodeWidth + 8 * k + 4) * 4;
        px[0] = px[1] = px[2] = v;
        px[3] = 255;
    }
}

std::optional<uint32_t> DecodeBarcodeStrip(std::span<const uint8_t> strip) {
    if (strip.size() < kStripBytes) return std::nullopt;
    auto bar = [&](uint32_t k) { return IsWhite(strip.data() + (4 * kBarcodeWidth + 8 * k + 4) * 4); };
    if (!bar(0) || bar(1) || bar(34) || !bar(35)) return std::nullopt;
    uint32_t value = 0;
    for (uint32_t k = 2; k <= 33; ++k) value = (value << 1) | (bar(k) ? 1u : 0u);
    return value;
}

void DrawBarcodeStrip(uint32_t value, std::span<uint8_t> strip) {
    if (strip.size() < kStripBytes) return;
    for (uint32_t k = 0; k < kBarcodeBars; ++k) {
        bool white;
        if (k == 0 || k == 35)
            white = true;
        else if (k == 1 || k == 34)
            white = false;
        else
            white = (value >> (33 - k)) & 1;
        const uint8_t v = white ? 255 : 0;
        for (uint32_t yy = 0; yy < kBarcodeHeight; ++yy) {
            for (uint32_t xx = 0; xx < 8; ++xx) {
                uint8_t* px = strip.data() + (yy * kBarcodeWidth + 8 * k + xx) * 4;
                px[0] = px[1] = px[2] = v;
                px[3] = 255;
            }
        }
    }
}

std::optional<uint32_t> ReadBarcode() {
    Probe& probe = TheProbe();
    std::lock_guard<std::mutex> lock(probe.mutex);
    return DecodeBarcodeStrip(probe.pixels);
}

void OnPresented(uint64_t presentDurationUs, bool barcodeBench, uint32_t nowMillis) {
    SessionStats& stats = SessionStats::Get();
    if (barcodeBench) {
        if (auto v = ReadBarcode()) {
            const uint32_t age = nowMillis - *v;
            if (age < 30000) stats.AddLatencySample(static_cast<double>(age));
        }
    }
    stats.presentTimeSumUs.fetch_add(presentDurationUs, std::memory_order_relaxed);
    stats.presentCount.fetch_add(1, std::memory_order_relaxed);
    stats.viewerFrames.fetch_add(1, std::memory_order_relaxed);
}

void ResetBarcodeProbe() {
    Probe& probe = TheProbe();
    std::lock_guard<std::mutex> lock(probe.mutex);
    probe.pixels.fill(0);
}

}  // namespace brelin
