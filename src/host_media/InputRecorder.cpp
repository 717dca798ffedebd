#include "host_media/InputRecorder.h"

#include "host_media/KeyboardTable.h"

namespace brelin {

void InputRecorder::Add(Entry entry) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (entries_.size() >= kMaxEntries) {
            ++dropped_;
            return;
        }
        entries_.push_back(entry);
    }
    cv_.notify_all();
}

void InputRecorder::Initialize(uint32_t width, uint32_t height) {
    Entry e;
    e.kind = Entry::Kind::Initialize;
    e.width = width == 0 ? 1920 : width;
    e.height = height == 0 ? 1080 : height;
    Add(e);
}

int InputRecorder::Inject(const InputEvent& event) {
    const auto kind = static_cast<InputKind>(event.kind);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        switch (kind) {
            case InputKind::MouseMove:
            case InputKind::Wheel:
                break;
            case InputKind::ButtonDown:
            case InputKind::ButtonUp:
                if (event.button < 1 || event.button > 3) return 0;
                if (kind == InputKind::ButtonDown)
                    buttons_.insert(event.button);
                else
                    buttons_.erase(event.button);
                break;
            case InputKind::KeyDown:
            case InputKind::KeyUp: {
                const bool extended = event.keyFlags & kKeyFlagExtended;
                // As the injector: a key it cannot map is not pressed, and is not held.
                if (event.scanCode ? !FindKeyByScanCode(event.scanCode, extended)
                                   : !FindKeyByVirtualKey(event.virtualKey))
                    return 0;
                auto key = std::make_tuple(event.scanCode ? uint16_t{0} : event.virtualKey, event.scanCode, extended);
                if (kind == InputKind::KeyDown)
                    keys_.insert(key);
                else
                    keys_.erase(key);
                break;
            }
            default:
                return 0;
        }
    }
    Entry e;
    e.kind = Entry::Kind::Inject;
    e.event = event;
    Add(e);
    return 1;
}

int InputRecorder::MovePointer(int32_t x, int32_t y) {
    Entry e;
    e.kind = Entry::Kind::MovePointer;
    e.x = x;
    e.y = y;
    Add(e);
    return 1;
}

void InputRecorder::ReleaseAll() {
    std::set<std::tuple<uint16_t, uint16_t, bool>> keys;
    std::set<uint8_t> buttons;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++releaseAllCalls_;
        keys.swap(keys_);
        buttons.swap(buttons_);
    }
    for (const auto& [vk, scan, extended] : keys) {
        Entry e;
        e.kind = Entry::Kind::Release;
        e.event.kind = static_cast<uint8_t>(InputKind::KeyUp);
        e.event.virtualKey = vk;
        e.event.scanCode = scan;
        e.event.keyFlags = extended ? kKeyFlagExtended : 0;
        Add(e);
    }
    for (uint8_t b : buttons) {
        Entry e;
        e.kind = Entry::Kind::Release;
        e.event.kind = static_cast<uint8_t>(InputKind::ButtonUp);
        e.event.button = b;
        Add(e);
    }
}

uint64_t InputRecorder::droppedEntries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

std::vector<InputRecorder::Entry> InputRecorder::entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

size_t InputRecorder::count(Entry::Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& e : entries_) n += e.kind == kind;
    return n;
}

size_t InputRecorder::heldKeys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_.size();
}

size_t InputRecorder::heldButtons() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return buttons_.size();
}

size_t InputRecorder::releaseAllCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return releaseAllCalls_;
}

bool InputRecorder::WaitFor(const std::function<bool(const std::vector<Entry>&)>& done,
                            std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return done(entries_); });
}

}  // namespace brelin
