// orlith-signal's page files: only the folder's own files by name, with their content types.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/StaticFiles.h"
#include "support/TestSupport.h"

namespace orlith::test {
namespace {

using brelin::server::StaticFiles;

void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(StaticFiles, ServesTheFolderFilesByNameOnly) {
    TempDir dir;
    Write(dir.file("index.html"), "<!doctype html>");
    Write(dir.file("main.js"), "export {}");
    Write(dir.file("style.css"), "body{}");
    Write(dir.file(".hidden"), "secret");
    std::filesystem::create_directory(dir.file("sub"));
    Write(dir.file("sub/inner.js"), "inner");
    StaticFiles files;
    std::string error;
    ASSERT_TRUE(files.Load(dir.path(), error)) << error;
    EXPECT_EQ(files.fileCount(), 3u);

    struct Case {
        const char* method;
        const char* target;
        int status;
        const char* type;
    };
    const Case cases[] = {
        {"GET", "/", 200, "text/html; charset=utf-8"},
        {"GET", "/?id=1", 200, "text/html; charset=utf-8"},
        {"GET", "/main.js", 200, "text/javascript; charset=utf-8"},
        {"HEAD", "/style.css", 200, "text/css; charset=utf-8"},
        {"GET", "/.hidden", 404, nullptr},
        {"GET", "/sub/inner.js", 404, nullptr},
        {"GET", "/../index.html", 404, nullptr},
        {"GET", "/%2e%2e/index.html", 404, nullptr},
        {"GET", "index.html", 404, nullptr},
        {"GET", "/missing.js", 404, nullptr},
        {"POST", "/", 405, nullptr},
    };
    for (const Case& c : cases) {
        auto r = files.Lookup(c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        if (c.type) {
            EXPECT_EQ(r.contentType, c.type) << c.target;
        }
        ASSERT_NE(r.body, nullptr);
    }
    EXPECT_TRUE(files.Lookup("HEAD", "/").headOnly);
    EXPECT_EQ(*files.Lookup("GET", "/main.js").body, "export {}");
    const std::string csp = StaticFiles::ContentSecurityPolicy();
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
}

TEST(StaticFiles, RefusesAFolderWithoutAPage) {
    TempDir dir;
    Write(dir.file("main.js"), "x");
    StaticFiles files;
    std::string error;
    EXPECT_FALSE(files.Load(dir.path(), error));
    EXPECT_NE(error.find("index.html"), std::string::npos);
    EXPECT_FALSE(files.Load(dir.file("absent"), error));
}

}  // namespace
}  // namespace orlith::test
