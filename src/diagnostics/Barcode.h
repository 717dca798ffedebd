#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace brelin {

// The barcode bench: a test scene on the host draws, in the top-left 288 x 8 pixels of its
// desktop, 36 bars of 8 x 8 pixels holding a millisecond time. The viewer copies what it shows of
// that strip into a process-wide probe and reads the time back after every present.

constexpr uint32_t kBarcodeWidth = 288;
constexpr uint32_t kBarcodeHeight = 8;
constexpr uint32_t kBarcodeBars = 36;

// A lossless-layer tile: tightly packed BGRA (width * 4 bytes per row). Tiles whose top-left corner
// lies outside the strip, or whose pixel buffer is too small for their size, are ignored.
void ProbeTile(std::span<const uint8_t> bgra, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

// A decoded video frame's luma plane (pitch bytes per row, at least width) scaled from a desktop
// of desktopWidth x desktopHeight. Ignored when any size is 0 or the plane is too small.
void ProbeVideoFrame(std::span<const uint8_t> luma, uint32_t width, uint32_t height, uint32_t desktopWidth,
                     uint32_t desktopHeight, uint32_t pitch = 0);

// The value in the probe, or nothing when its markers do not match.
std::optional<uint32_t> ReadBarcode();

// Reads a 288 x 8 BGRA strip (row pitch 288 * 4) as the bench scene lays it out.
std::optional<uint32_t> DecodeBarcodeStrip(std::span<const uint8_t> bgra288x8);

// Draws the value into a 288 x 8 BGRA strip (used by the bench scene and by tests).
void DrawBarcodeStrip(uint32_t value, std::span<uint8_t> bgra288x8);

// The renderer's present hook: in bench mode a readable barcode whose age (nowMillis - value, as an
// unsigned 32-bit difference) is below 30 000 ms becomes a latency sample; then the present's
// duration and one present are added to the statistics record.
void OnPresented(uint64_t presentDurationUs, bool barcodeBench, uint32_t nowMillis);

// Clears the probe (tests).
void ResetBarcodeProbe();

}  // namespace brelin
