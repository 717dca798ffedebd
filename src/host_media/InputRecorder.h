#pragma once

// An input sink that keeps what the viewer sent instead of injecting it, for sessions that play
// recorded frames: tests and benchmarks read the record back. It holds keys and buttons the way
// the injector does (only keys of the keyboard table, so the viewer cannot grow the set), so
// ReleaseAll reports the same releases. The record keeps its first kMaxEntries entries and counts
// the rest, since the viewer decides how much input arrives.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "host_media/InputSink.h"

namespace brelin {

class InputRecorder : public InputSink {
public:
    struct Entry {
        enum class Kind : uint8_t { Initialize, Inject, MovePointer, Release } kind = Kind::Inject;
        InputEvent event;  // Inject, and the key-up or button-up records of a release
        int32_t x = 0;     // MovePointer
        int32_t y = 0;
        uint32_t width = 0;  // Initialize
        uint32_t height = 0;
    };

    static constexpr size_t kMaxEntries = size_t{1} << 16;

    void Initialize(uint32_t width, uint32_t height) override;
    int Inject(const InputEvent& event) override;
    int MovePointer(int32_t x, int32_t y) override;
    // Records one Release entry per key and button still held (key-up and button-up events).
    void ReleaseAll() override;

    std::vector<Entry> entries() const;
    size_t count(Entry::Kind kind) const;
    size_t heldKeys() const;
    size_t heldButtons() const;
    size_t releaseAllCalls() const;
    // Entries not kept because the record was full.
    uint64_t droppedEntries() const;
    // Waits with a bound until the record satisfies the predicate.
    bool WaitFor(const std::function<bool(const std::vector<Entry>&)>& done, std::chrono::milliseconds bound);

private:
    void Add(Entry entry);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Entry> entries_;
    std::set<std::tuple<uint16_t, uint16_t, bool>> keys_;  // virtual key (0 with a scan code), scan code, extended
    std::set<uint8_t> buttons_;
    size_t releaseAllCalls_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace brelin
