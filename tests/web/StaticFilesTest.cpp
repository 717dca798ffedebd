// orlith-signal's page files: only the folder's own files by name, with their content types.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/ServerOptions.h"
#include "server/StaticFiles.h"
#include "support/TestSupport.h"

namespace orlith::test {
namespace {

using brelin::server::ServerOptions;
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
    Write(dir.file("cmake_install.cmake"), "build file");
    Write(dir.file("notes"), "no kind");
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
        {"GET", "/cmake_install.cmake", 404, nullptr},
        {"GET", "/notes", 404, nullptr},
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

// A plain run finds the page beside the executable: an installation's share/orlith/web or the
// build tree's <build>/web, and "web" right beside it first.
TEST(StaticFiles, FindsThePageBesideTheExecutable) {
    TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir.file("prefix/bin"));
    fs::create_directories(dir.file("build/src/server"));
    EXPECT_EQ(StaticFiles::FindBesideExecutable(dir.file("prefix/bin/orlith-signal")), "");

    fs::create_directories(dir.file("prefix/share/orlith/web"));
    EXPECT_EQ(StaticFiles::FindBesideExecutable(dir.file("prefix/bin/orlith-signal")), "")
        << "a folder without index.html is no page";
    Write(dir.file("prefix/share/orlith/web/index.html"), "<!doctype html>");
    EXPECT_EQ(StaticFiles::FindBesideExecutable(dir.file("prefix/bin/orlith-signal")),
              dir.file("prefix/share/orlith/web"));
    fs::create_directories(dir.file("prefix/bin/web"));
    Write(dir.file("prefix/bin/web/index.html"), "<!doctype html>");
    EXPECT_EQ(StaticFiles::FindBesideExecutable(dir.file("prefix/bin/orlith-signal")), dir.file("prefix/bin/web"));

    fs::create_directories(dir.file("build/web"));
    Write(dir.file("build/web/index.html"), "<!doctype html>");
    EXPECT_EQ(StaticFiles::FindBesideExecutable(dir.file("build/src/server/orlith-signal")), dir.file("build/web"));
    EXPECT_EQ(StaticFiles::FindBesideExecutable(""), "");
    // This test's own executable lives in <build>/tests/web, two levels below the bundle.
    EXPECT_EQ(StaticFiles::FindBesideThisExecutable(), fs::weakly_canonical(BuildDir() + "/web").string());
}

TEST(StaticFiles, CommandLineNamesOrRefusesThePage) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string webRoot;
        bool noWeb;
    };
    const Case cases[] = {
        {{}, true, "", false},
        {{"--web", "/srv/page"}, true, "/srv/page", false},
        {{"--no-web"}, true, "", true},
        {{"--web", "/srv/page", "--no-web"}, false, "", false},
        {{"--web", ""}, false, "", false},
        {{"--web"}, false, "", false},
    };
    for (const Case& c : cases) {
        ServerOptions options;
        std::string error;
        const bool ok = brelin::server::ParseServerOptions(c.args, options, error);
        EXPECT_EQ(ok, c.ok) << testing::PrintToString(c.args) << ": " << error;
        if (!ok || !c.ok) continue;
        EXPECT_EQ(options.webRoot, c.webRoot);
        EXPECT_EQ(options.noWeb, c.noWeb);
    }
}

}  // namespace
}  // namespace orlith::test
