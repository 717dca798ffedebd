#pragma once

// A frame source that plays recorded desktop frames (PNG files, a numbered sequence of them, or
// pictures made in memory) as if they appeared on the screen, for tests, benchmarks and
// reproducible runs. What changed between two frames is found the way the screen-copy engine
// finds it: by comparing 128 x 128 blocks. A frame may carry a script: screen-to-screen moves
// that turn the previous frame into this one (the changed blocks are then those the moves do not
// explain), and a pointer position.
//
// The player starts paused on its first frame. Advance shows the next frame at once; Play shows
// the following frames at a fixed rate from then on. A frame's capture time is the moment it
// appeared, so a capture loop that picks it up late is charged for the wait. When several frames
// appeared since the last CaptureFrame, the newest is delivered with everything that changed
// since the one delivered before.
//
// Thread-safe: the control calls may come from any thread while the capture thread waits in
// CaptureFrame.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_media/CapturedFrame.h"
#include "host_media/FrameSource.h"

namespace brelin {

struct PlayerPointer {
    bool visible = true;
    int32_t x = 0;  // the pointer shape's top-left corner, desktop pixels
    int32_t y = 0;
    bool operator==(const PlayerPointer&) const = default;
};

struct PlayerFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    // Top-down BGRA with alpha 255, row pitch width * 4. Frames may share one picture.
    std::shared_ptr<const std::vector<uint8_t>> pixels;
    // Copies within the screen that turned the previous frame into this one, applied in order.
    std::vector<MoveRect> moves;
    // Where the pointer is from this frame on; frames without one leave it where it was.
    std::optional<PlayerPointer> pointer;
};

class FramePlayer : public FrameSource {
public:
    struct Options {
        double fps = 60;           // rate of Play
        bool loop = false;         // after the last frame Play starts again at the first
        bool playOnStart = false;  // Play at the first CaptureFrame
    };

    // The frames must be non-empty, of even size, with pixels of width * height * 4 bytes;
    // Initialize fails otherwise. Moves that do not fit both frames are dropped (their
    // destination shows up as changed blocks instead).
    FramePlayer(std::vector<PlayerFrame> frames, Options options);
    explicit FramePlayer(std::vector<PlayerFrame> frames) : FramePlayer(std::move(frames), Options{}) {}
    ~FramePlayer() override;

    // Loaders. A PNG of any pixel format becomes opaque BGRA; sides must be even and at most 8192.
    static bool LoadPng(const std::string& path, PlayerFrame& out, std::string& error);
    // The files 000.png, 001.png, ... of a folder, in order, at most maxFrames (0: all).
    static bool LoadSequence(const std::string& folder, size_t maxFrames, std::vector<PlayerFrame>& out,
                             std::string& error);
    // A solid picture, for scripts and tests.
    static PlayerFrame SolidFrame(uint32_t width, uint32_t height, uint32_t bgr);

    // FrameSource
    bool Initialize() override;
    bool CaptureFrame(uint32_t timeoutMs, CapturedFrame& frame, bool fullFrame) override;
    void Reset() override;
    uint32_t DesktopWidth() const override { return width_.load(std::memory_order_relaxed); }
    uint32_t DesktopHeight() const override { return height_.load(std::memory_order_relaxed); }
    bool IsFallbackMode() const override { return false; }

    // Shows the next frame now (wrapping to the first when looping; staying on the last
    // otherwise). Pauses a running Play.
    void Advance();
    // Shows frame index now and pauses.
    void ShowFrame(size_t index);
    // Shows the frames after the current one at the configured rate, starting one interval from now.
    void Play();
    // Shows frames first..last at the configured rate from the one after the current frame (from
    // first when the current frame lies outside the range), looping or stopping at last.
    void PlayRange(size_t first, size_t last, bool loop);
    void Pause();

    size_t frameCount() const { return frames_.size(); }
    const PlayerFrame& frame(size_t index) const { return frames_.at(index); }
    // The frame on the screen now, and the one last handed to the capture loop.
    size_t shownIndex();
    std::optional<size_t> deliveredIndex();
    // Frames shown that were never delivered because a newer one appeared first.
    uint64_t skippedFrames();
    uint64_t deliveredFrames();
    // Play reached the last frame (never when looping).
    bool finished();
    // Waits with a bound until frame index has been handed to the capture loop.
    bool WaitDelivered(size_t index, std::chrono::milliseconds bound);

    // The blocks changed from frame index - 1 to frame index (all of it for frame 0 or a new size).
    const std::vector<DirtyRect>& ChangedBlocks(size_t index) const { return changed_.at(index); }

private:
    void Precompute();
    void UpdateShownLocked(uint64_t now);
    void StartPlayLocked(size_t first, size_t last, bool loop);
    std::optional<uint64_t> NextDueLocked() const;
    void FillFrameLocked(CapturedFrame& frame, bool fullFrame);
    bool ShownUndeliveredLocked() const { return !delivered_ || *delivered_ != shown_; }
    static bool MoveFits(const MoveRect& m, uint32_t width, uint32_t height);

    std::vector<PlayerFrame> frames_;
    std::vector<std::vector<DirtyRect>> changed_;
    Options options_;
    bool valid_ = false;

    std::atomic<uint32_t> width_{0};
    std::atomic<uint32_t> height_{0};

    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable deliveredCv_;
    bool initialized_ = false;
    size_t shown_ = 0;
    uint64_t shownSince_ = 0;  // when the shown frame appeared (steady clock, us)
    std::optional<size_t> delivered_;
    bool pathConsecutive_ = true;  // every frame shown since the last delivery followed the one before
    bool playing_ = false;
    bool finished_ = false;
    uint64_t playStart_ = 0;  // step k is due at playStart_ + k intervals
    size_t playFirst_ = 0;    // the range played
    size_t playLast_ = 0;
    bool playLoop_ = false;
    int64_t playBase_ = 0;    // position in the range before the first step (-1: before the range)
    uint64_t playSteps_ = 0;  // steps shown since playStart_
    bool startPending_ = false;
    uint64_t skipped_ = 0;
    uint64_t deliveredCount_ = 0;
    std::optional<PlayerPointer> reportedPointer_;
    bool shapeSent_ = false;
};

}  // namespace brelin
