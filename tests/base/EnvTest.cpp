#include <gtest/gtest.h>

#include <cstdlib>

#include "base/Env.h"
#include "base/Paths.h"

using namespace brelin;

TEST(Env, IntegersFallBackWhenMalformedOrOutOfRange) {
    struct Case {
        const char* value;  // nullptr: unset
        int64_t expect;
    } cases[] = {{nullptr, 128}, {"256", 256}, {"16", 16},   {"8192", 8192}, {"15", 128},
                 {"8193", 128},  {"", 128},    {"12x", 128}, {" 20", 128},   {"-5", 128}};
    for (auto& c : cases) {
        if (c.value)
            setenv("ORLITH_TEST_INT", c.value, 1);
        else
            unsetenv("ORLITH_TEST_INT");
        EXPECT_EQ(EnvInt("ORLITH_TEST_INT", 16, 8192, 128), c.expect) << (c.value ? c.value : "(unset)");
    }
    unsetenv("ORLITH_TEST_INT");
}

TEST(Env, ExactValuesAndPresence) {
    setenv("ORLITH_TEST_FLAG", "", 1);
    EXPECT_TRUE(EnvIsSet("ORLITH_TEST_FLAG"));
    EXPECT_FALSE(EnvEquals("ORLITH_TEST_FLAG", "1"));
    setenv("ORLITH_TEST_FLAG", "1", 1);
    EXPECT_TRUE(EnvEquals("ORLITH_TEST_FLAG", "1"));
    unsetenv("ORLITH_TEST_FLAG");
    EXPECT_FALSE(EnvIsSet("ORLITH_TEST_FLAG"));
}

TEST(Paths, UserDataFolderOrder) {
    setenv("LOCALAPPDATA", "/tmp/lad", 1);
    setenv("XDG_DATA_HOME", "/tmp/xdg", 1);
    EXPECT_EQ(UserDataDir(), "/tmp/lad");
    setenv("LOCALAPPDATA", "", 1);
    EXPECT_EQ(UserDataDir(), "/tmp/xdg");
    unsetenv("LOCALAPPDATA");
    unsetenv("XDG_DATA_HOME");
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(UserDataDir(), "/home/someone/.local/share");
}

TEST(Env, LeadingDigitsLikeAtol) {
    struct Case {
        const char* value;
        int64_t expect;
    } cases[] = {{"20", 20}, {"19", 150}, {"5000", 5000}, {"5001", 150}, {"300ms", 300}, {"x", 150}, {" 40", 40}};
    for (auto& c : cases) {
        setenv("ORLITH_TEST_TTL", c.value, 1);
        EXPECT_EQ(EnvIntLeading("ORLITH_TEST_TTL", 20, 5000, 150), c.expect) << c.value;
    }
    unsetenv("ORLITH_TEST_TTL");
}
