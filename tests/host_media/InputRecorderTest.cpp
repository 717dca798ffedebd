// The input recorder keeps what the viewer sent within bounds the viewer cannot push: keys held
// only when the keyboard table knows them (as the injector), a record of bounded length.
#include <gtest/gtest.h>

#include "host_media/InputRecorder.h"

namespace brelin {
namespace {

InputEvent Key(InputKind kind, uint16_t virtualKey, uint16_t scanCode, bool extended = false) {
    InputEvent e;
    e.kind = static_cast<uint8_t>(kind);
    e.virtualKey = virtualKey;
    e.scanCode = scanCode;
    e.keyFlags = extended ? kKeyFlagExtended : 0;
    return e;
}

TEST(InputRecorderTest, HoldsOnlyKeysTheInjectorCanPress) {
    struct Case {
        const char* name;
        uint16_t virtualKey;
        uint16_t scanCode;
        bool extended;
        int injected;
    };
    const Case cases[] = {
        {"scan code of A", 0, 0x1E, false, 1},        {"extended scan code of Up", 0, 0x48, true, 1},
        {"virtual key of A", 0x41, 0, false, 1},      {"unknown scan code", 0, 0x7FFF, false, 0},
        {"unknown virtual key", 0xFFFF, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputRecorder r;
        EXPECT_EQ(r.Inject(Key(InputKind::KeyDown, c.virtualKey, c.scanCode, c.extended)), c.injected);
        EXPECT_EQ(r.heldKeys(), size_t(c.injected));
        EXPECT_EQ(r.count(InputRecorder::Entry::Kind::Inject), size_t(c.injected));
        r.ReleaseAll();
        EXPECT_EQ(r.heldKeys(), 0u);
        EXPECT_EQ(r.count(InputRecorder::Entry::Kind::Release), size_t(c.injected));
    }

    // Every possible scan code pressed at once holds no more keys than the table has.
    InputRecorder r;
    for (uint32_t scan = 1; scan <= 0xFFFF; ++scan)
        for (bool extended : {false, true}) r.Inject(Key(InputKind::KeyDown, 0, uint16_t(scan), extended));
    EXPECT_LE(r.heldKeys(), 256u);
}

TEST(InputRecorderTest, TheRecordIsBounded) {
    InputRecorder r;
    const size_t n = InputRecorder::kMaxEntries + 1000;
    for (size_t i = 0; i < n; ++i) r.MovePointer(int32_t(i), 0);
    EXPECT_EQ(r.entries().size(), InputRecorder::kMaxEntries);
    EXPECT_EQ(r.droppedEntries(), 1000u);
    EXPECT_EQ(r.entries().front().x, 0) << "the record keeps its beginning";
}

}  // namespace
}  // namespace brelin
