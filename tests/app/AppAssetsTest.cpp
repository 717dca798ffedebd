// Where the icon and the logo come from, first hit wins.
#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <filesystem>

#include "AppTestSupport.h"
#include "app/AppAssets.h"

namespace brelin {
namespace {

using apptest::App;
using orlith::test::TempDir;

std::string PublicDir() {
    return orlith::test::SourceDir() + "/src/public";
}

void Place(const TempDir& dir, const std::string& relative, const std::string& from) {
    std::filesystem::create_directories(std::filesystem::path(dir.file(relative)).parent_path());
    if (from.empty()) {
        QFile f(QString::fromStdString(dir.file(relative)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not an image at all");
    } else {
        std::filesystem::copy_file(from, dir.file(relative));
    }
}

TEST(AppAssetsTest, TheBuiltInImagesAreTheCommittedOnes) {
    App();
    QImage logo;
    ASSERT_TRUE(logo.loadFromData(EmbeddedLogoPng().data(), static_cast<int>(EmbeddedLogoPng().size()), "PNG"));
    EXPECT_EQ(logo.size(), QSize(200, 192));
    EXPECT_TRUE(logo.hasAlphaChannel());
    EXPECT_EQ(logo, QImage(QString::fromStdString(PublicDir() + "/logo.png")));
    QImage icon;
    ASSERT_TRUE(icon.loadFromData(EmbeddedIconPng().data(), static_cast<int>(EmbeddedIconPng().size()), "PNG"));
    EXPECT_EQ(icon.size(), QSize(256, 256));
    // The committed icon file in the ICO format is readable too.
    EXPECT_FALSE(QImage(QString::fromStdString(PublicDir() + "/app.ico")).isNull());
}

TEST(AppAssetsTest, IconSearchOrder) {
    App();
    const std::string ico = PublicDir() + "/app.ico", png = PublicDir() + "/icon.png";
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;  // relative name, copied from ("" = garbage)
        bool embedded;
        std::string expected;
    } cases[] = {
        {{{"src/public/app.ico", ico}}, true, "embedded"},
        {{{"icon.png", png}, {"public/app.ico", ico}, {"src/public/app.ico", ico}}, false, "src/public/app.ico"},
        {{{"icon.png", png}, {"public/app.ico", ico}, {"app.ico", ico}}, false, "public/app.ico"},
        {{{"src/public/icon.png", png}, {"app.ico", ico}}, false, "app.ico"},
        {{{"src/public/app.ico", ""}, {"public/icon.png", png}}, false, "public/icon.png"},
        {{{"icon.png", png}}, false, "icon.png"},
        {{{"src/public/app.ico", ""}}, false, "system"},
        {{}, false, "system"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        for (const auto& [relative, from] : c.files) Place(dir, relative, from);
        LoadedIcon icon = LoadAppIcon({dir.path(), c.embedded ? EmbeddedIconPng() : std::span<const uint8_t>{}, {}});
        EXPECT_EQ(icon.source, c.expected);
        EXPECT_FALSE(icon.icon.isNull()) << c.expected;
    }
}

TEST(AppAssetsTest, LogoSearchOrder) {
    App();
    const std::string logo = PublicDir() + "/logo.png", icon = PublicDir() + "/icon.png";
    TempDir dir;
    EXPECT_EQ(LoadLogo({dir.path(), {}, {}}).source, "none");
    EXPECT_TRUE(LoadLogo({dir.path(), {}, {}}).image.isNull());
    LoadedLogo embedded = LoadLogo({dir.path(), {}, EmbeddedLogoPng()});
    EXPECT_EQ(embedded.source, "embedded");
    EXPECT_EQ(embedded.image.size(), QSize(200, 192));
    Place(dir, "logo.png", icon);
    EXPECT_EQ(LoadLogo({dir.path(), {}, EmbeddedLogoPng()}).source, "logo.png");
    Place(dir, "public/logo.png", "");  // unreadable: passed over
    EXPECT_EQ(LoadLogo({dir.path(), {}, EmbeddedLogoPng()}).source, "logo.png");
    Place(dir, "src/public/logo.png", logo);
    LoadedLogo first = LoadLogo({dir.path(), {}, EmbeddedLogoPng()});
    EXPECT_EQ(first.source, "src/public/logo.png");
    EXPECT_EQ(first.image.size(), QSize(200, 192));
}

}  // namespace
}  // namespace brelin
