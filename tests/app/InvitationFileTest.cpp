// The invitation file: whole JSON objects, readable by the user only, replaced atomically, gone
// at the end, and the PIN in no log line.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/InvitationFile.h"
#include "support/TestSupport.h"

namespace brelin {
namespace {

using orlith::test::LogCapture;
using orlith::test::ReadFile;
using orlith::test::TempDir;

TEST(InvitationFileTest, WritesReplacesAndRemoves) {
    TempDir dir;
    const std::string path = dir.file("invitation.json");
    LogCapture log;
    {
        InvitationFile file(path);
        ASSERT_TRUE(file.Write("123456789", "654321", "ws://127.0.0.1:8443/"));
        auto j = nlohmann::json::parse(ReadFile(path));
        EXPECT_EQ(j, (nlohmann::json{{"deskId", "123456789"}, {"pin", "654321"}, {"server", "ws://127.0.0.1:8443/"}}));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // The next PIN replaces the file whole.
        ASSERT_TRUE(file.Write("123456789", "111222", "ws://127.0.0.1:8443/"));
        EXPECT_EQ(nlohmann::json::parse(ReadFile(path))["pin"], "111222");
        // No temporary file is left beside it.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("654321"), std::string::npos) << line;
        EXPECT_EQ(line.find("111222"), std::string::npos) << line;
    }
    EXPECT_TRUE(log.Contains("Invitation (Desk ID 123456789) written to " + path));
}

TEST(InvitationFileTest, UnwritableFolderFailsWithOneLineAndRemovesNothing) {
    TempDir dir;
    LogCapture log;
    const std::string missing = dir.file("no/such/folder/invitation.json");
    {
        InvitationFile file(missing);
        EXPECT_FALSE(file.Write("1", "2", "ws://x"));
    }
    EXPECT_TRUE(log.Contains("Cannot create invitation file " + missing));

    // A file this process never wrote is left alone at the end.
    const std::string foreign = dir.file("foreign.json");
    { std::ofstream(foreign) << "{}"; }
    { InvitationFile file(foreign); }
    EXPECT_TRUE(std::filesystem::exists(foreign));

    InvitationFile none("");
    EXPECT_FALSE(none.enabled());
    EXPECT_FALSE(none.Write("1", "2", "3"));
}

}  // namespace
}  // namespace brelin
