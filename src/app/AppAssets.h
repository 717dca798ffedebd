#pragma once

// The application icon and the logo. The icon: the one compiled into the executable, otherwise
// "app.ico" and then "icon.png" from "src/public/", "public/" or the current folder, otherwise the
// system's application icon. The logo: "logo.png" from those folders first, otherwise the copy
// compiled into the executable, otherwise none (the main window then draws a placeholder).

#include <QIcon>
#include <QImage>
#include <cstdint>
#include <span>
#include <string>

namespace brelin {

// The image files built into the executable (PNG bytes).
std::span<const uint8_t> EmbeddedIconPng();
std::span<const uint8_t> EmbeddedLogoPng();

struct AssetSearch {
    std::string baseDir;                    // where the relative names are looked up; empty: the current folder
    std::span<const uint8_t> embeddedIcon;  // empty: none
    std::span<const uint8_t> embeddedLogo;  // empty: none
};

// The search the program makes: the current folder and the built-in images.
AssetSearch DefaultAssetSearch();

struct LoadedIcon {
    QIcon icon;
    std::string source;  // "embedded", the file's relative name, or "system"
};
struct LoadedLogo {
    QImage image;        // null when there is no logo
    std::string source;  // the file's relative name, "embedded" or "none"
};

LoadedIcon LoadAppIcon(const AssetSearch& search);
LoadedLogo LoadLogo(const AssetSearch& search);

}  // namespace brelin
