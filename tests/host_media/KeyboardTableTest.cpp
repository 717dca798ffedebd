// The keyboard table both ways.

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "host_media/KeyboardTable.h"

namespace {

using namespace brelin;

TEST(KeyboardTable, EveryKeyRoundTripsBothWays) {
    std::set<uint32_t> keycodes;
    std::set<std::pair<uint16_t, bool>> scans;
    for (const auto& k : kKeyboardKeys) {
        EXPECT_TRUE(keycodes.insert(k.xKeycode).second) << "duplicate keycode " << int(k.xKeycode);
        EXPECT_TRUE(scans.insert({k.scanCode, k.extended}).second) << "duplicate scan code of " << k.name;
        EXPECT_EQ(FindKeyByXKeycode(k.xKeycode), &k) << k.name;
        EXPECT_EQ(FindKeyByScanCode(k.scanCode, k.extended), &k) << k.name;
        for (bool numLock : {true, false}) {
            auto w = WindowsKeyFromXKeycode(k.xKeycode, numLock);
            ASSERT_TRUE(w.has_value()) << k.name;
            EXPECT_EQ(w->scanCode, k.scanCode);
            EXPECT_EQ(w->extended, k.extended);
            uint16_t expected = (!numLock && k.virtualKeyNumLockOff) ? k.virtualKeyNumLockOff : k.virtualKey;
            EXPECT_EQ(w->virtualKey, expected) << k.name;
        }
    }
    EXPECT_GE(kKeyboardKeyCount, 105u);  // a full PC-105 keyboard
    EXPECT_EQ(FindKeyByXKeycode(0), nullptr);
    EXPECT_EQ(FindKeyByScanCode(0x7f, false), nullptr);
    EXPECT_FALSE(WindowsKeyFromXKeycode(255, true).has_value());
}

TEST(KeyboardTable, ExtendedScanCodesOfThisMachine) {
    // E0-prefixed set-1 codes and the evdev codes Xvfb gives those keys (keycode = evdev + 8).
    const std::pair<uint16_t, int> extended[] = {
        {0x1C, 96},  {0x1D, 97},  {0x35, 98},  {0x37, 99},  {0x38, 100}, {0x47, 102},
        {0x48, 103}, {0x49, 104}, {0x4B, 105}, {0x4D, 106}, {0x4F, 107}, {0x50, 108},
        {0x51, 109}, {0x52, 110}, {0x53, 111}, {0x5B, 125}, {0x5C, 126}, {0x5D, 127},
    };
    for (auto [scan, evdev] : extended) {
        const KeyboardKey* k = FindKeyByScanCode(scan, true);
        ASSERT_NE(k, nullptr) << std::hex << scan;
        EXPECT_EQ(k->xKeycode, evdev + 8) << std::hex << scan;
    }
    // Plain codes equal evdev codes, except Pause (0x45 as Windows reports it) and Num Lock (E0 45).
    for (uint16_t scan = 0x01; scan <= 0x58; ++scan) {
        const KeyboardKey* k = FindKeyByScanCode(scan, false);
        if (scan == 0x45) {
            ASSERT_NE(k, nullptr);
            EXPECT_STREQ(k->name, "Pause");
            continue;
        }
        if (scan == 0x54 || scan == 0x55 || scan == 0x59) continue;
        ASSERT_NE(k, nullptr) << std::hex << scan;
        EXPECT_EQ(k->xKeycode, scan + 8) << std::hex << scan;
    }
    EXPECT_STREQ(FindKeyByScanCode(0x45, true)->name, "NumLock");
    EXPECT_STREQ(FindKeyByScanCode(0x54, false)->name, "PrintScreen");  // SysRq
    EXPECT_STREQ(FindKeyByScanCode(0x46, true)->name, "Pause");         // Break
}

TEST(KeyboardTable, VirtualKeysWithoutScanCodes) {
    struct Case {
        uint16_t vk;
        int keycode;
        uint32_t keysym;
    } cases[] = {
        {'A', 38, 0x61},
        {'0', 19, 0x30},
        {vk::kShift, 50, 0xffe1},
        {vk::kRShift, 62, 0xffe2},
        {vk::kRControl, 105, 0xffe4},
        {vk::kMenu, 64, 0xffe9},
        {vk::kHome, 110, 0xff50},
        {vk::kReturn, 36, 0xff0d},
        {vk::kNumpad0 + 7, 79, 0xffb7},
        {vk::kClear, 84, 0xff9d},
        {vk::kLWin, 133, 0xffeb},
        {vk::kPause, 127, 0xff13},
        {vk::kSnapshot, 107, 0xff61},
        {vk::kF1 + 11, 96, 0xffc9},
    };
    for (const auto& c : cases) {
        auto m = FindKeyByVirtualKey(c.vk);
        ASSERT_TRUE(m.has_value()) << std::hex << c.vk;
        EXPECT_EQ(m->key->xKeycode, c.keycode) << std::hex << c.vk;
        EXPECT_EQ(m->keysym, c.keysym) << std::hex << c.vk;
    }
    EXPECT_FALSE(FindKeyByVirtualKey(0).has_value());
    EXPECT_FALSE(FindKeyByVirtualKey(0xFF).has_value());
}

}  // namespace
