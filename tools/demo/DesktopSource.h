#pragma once

// Where the demo's host gets its desktop picture: one frame of the X display when DISPLAY is set
// and screen capture starts; otherwise an image of the screen corpus; otherwise a desktop-like
// picture drawn here, so that the demo runs on any machine.

#include <string>

#include "demo/Signals.h"

namespace brelin::demo {

struct SourceChoice {
    std::string imagePath;  // --image: this file instead of capture and the corpus
};

// Never fails: the synthetic picture is the last resort. notes collects why earlier sources
// were passed over, for the report.
DesktopImage TakeDesktopImage(const SourceChoice& choice, std::string& notes);

// A PNG (or any format Qt reads) as BGRA with alpha 255; false with error set otherwise.
bool LoadImageFile(const std::string& path, DesktopImage& out, std::string& error);

// Writes BGRA pixels as PNG; false when the file cannot be written.
bool SavePng(const std::string& path, uint32_t width, uint32_t height, const std::vector<uint8_t>& bgra);

// The picture drawn in code: wallpaper gradient, two windows with title bars and text-like
// lines, a panel with icons.
DesktopImage SyntheticDesktop(uint32_t width, uint32_t height);

}  // namespace brelin::demo
