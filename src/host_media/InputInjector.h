#pragma once

// Injects the viewer's input into the X display through the XTest extension: absolute pointer
// moves, button presses, wheel turns (as buttons 4 and 5) and key presses. It remembers which keys
// and buttons the viewer holds so that ReleaseAll leaves nothing pressed when a session ends.
//
// Inject and MovePointer may be called from different threads (the "input" and "pointer"
// channels); the held sets are touched only under the injector's mutex, and no X request is made
// while holding it. The bounds are written only by Initialize.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "host_media/InputSink.h"
#include "transport/WireTypes.h"

struct xcb_connection_t;

namespace brelin {

class InputInjector : public InputSink {
public:
    explicit InputInjector(std::string displayName = {});  // empty: DISPLAY
    ~InputInjector() override;
    InputInjector(const InputInjector&) = delete;
    InputInjector& operator=(const InputInjector&) = delete;

    // Desktop bounds of the coordinates that arrive (0 means 1920 or 1080); also re-reads the X
    // screen size. Called at session start and after every desktop size change.
    void Initialize(uint32_t width, uint32_t height) override;

    // Returns the number of events inserted: 1, or 0 when nothing was (unknown kind, button or
    // key, or an X error).
    int Inject(const InputEvent& event) override;
    int MovePointer(int32_t x, int32_t y) override;

    void ReleaseAll() override;

    size_t HeldKeyCount();
    size_t HeldButtonCount();

    // x * 65535 / extent in 64-bit arithmetic, truncated, clamped to 0..65535.
    static int32_t ToAbsolute(int32_t value, uint32_t extent);
    // An absolute coordinate back to a pixel of an X screen of that extent, rounded to nearest.
    static int32_t AbsoluteToScreen(int32_t absolute, uint32_t screenExtent);

private:
    struct HeldKey {
        uint16_t virtualKey;  // 0 when a scan code identifies the key
        uint16_t scanCode;
        bool extended;
        auto operator<=>(const HeldKey&) const = default;
    };

    void SendMotion(int32_t x, int32_t y, std::vector<uint32_t>& cookies);
    void SendFake(uint8_t type, uint8_t detail, int16_t x, int16_t y, std::vector<uint32_t>& cookies, bool withRoot);
    bool CheckAll(const std::vector<uint32_t>& cookies);
    uint8_t KeycodeFor(const HeldKey& key);
    uint8_t LookupKeysym(uint32_t keysym);
    void RefreshKeymap();
    void DrainEvents();

    xcb_connection_t* conn_ = nullptr;
    uint32_t root_ = 0;
    bool usable_ = false;

    std::atomic<uint32_t> width_{1920};
    std::atomic<uint32_t> height_{1080};
    std::atomic<uint32_t> screenWidth_{1920};
    std::atomic<uint32_t> screenHeight_{1080};

    std::mutex mutex_;  // the held sets and the wheel remainder
    std::set<HeldKey> heldKeys_;
    std::set<uint8_t> heldButtons_;
    int32_t wheelRemainder_ = 0;

    std::mutex keymapMutex_;
    std::atomic<bool> keymapStale_{true};
    uint8_t minKeycode_ = 8;
    uint8_t maxKeycode_ = 255;
    int keysymsPerKeycode_ = 0;
    std::vector<uint32_t> keysyms_;
};

}  // namespace brelin
