#include "app/AppAssets.h"

#include <QApplication>
#include <QFileInfo>
#include <QImageReader>
#include <QPixmap>
#include <QStyle>

namespace brelin {

namespace {

const char* const kFolders[] = {"src/public/", "public/", ""};

QString Resolve(const AssetSearch& search, const std::string& relative) {
    return QString::fromStdString(search.baseDir.empty() ? relative : search.baseDir + "/" + relative);
}

QImage ReadImage(const QString& path) {
    if (!QFileInfo::exists(path)) return {};
    QImageReader reader(path);
    return reader.read();
}

QImage FromBytes(std::span<const uint8_t> bytes) {
    QImage image;
    if (!bytes.empty()) image.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "PNG");
    return image;
}

}  // namespace

AssetSearch DefaultAssetSearch() {
    return {std::string(), EmbeddedIconPng(), EmbeddedLogoPng()};
}

LoadedIcon LoadAppIcon(const AssetSearch& search) {
    if (QImage image = FromBytes(search.embeddedIcon); !image.isNull()) {
        return {QIcon(QPixmap::fromImage(image)), "embedded"};
    }
    for (const char* name : {"app.ico", "icon.png"}) {
        for (const char* folder : kFolders) {
            const std::string relative = std::string(folder) + name;
            const QString path = Resolve(search, relative);
            if (!QFileInfo::exists(path)) continue;
            QIcon icon(path);
            if (!icon.isNull() && !icon.availableSizes().isEmpty()) return {icon, relative};
            // A file Qt could not make an icon of is passed over like a missing one.
        }
    }
    return {QApplication::style()->standardIcon(QStyle::SP_DesktopIcon), "system"};
}

LoadedLogo LoadLogo(const AssetSearch& search) {
    for (const char* folder : kFolders) {
        const std::string relative = std::string(folder) + "logo.png";
        if (QImage image = ReadImage(Resolve(search, relative)); !image.isNull()) {
            return {image.convertToFormat(QImage::Format_ARGB32_Premultiplied), relative};
        }
    }
    if (QImage image = FromBytes(search.embeddedLogo); !image.isNull()) {
        return {image.convertToFormat(QImage::Format_ARGB32_Premultiplied), "embedded"};
    }
    return {QImage(), "none"};
}

}  // namespace brelin
