#include "host_media/FramePlayer.h"

#include <QImage>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "base/Clock.h"
#include "base/Log.h"
#include "host_media/CaptureAlgorithms.h"

namespace brelin {

namespace {

constexpr const char* kTag = "FramePlayer";
constexpr uint32_t kMaxSide = 8192;
constexpr uint32_t kShapeSide = 16;

// A plain arrow: black outline, white inside, transparent elsewhere.
std::vector<uint8_t> ArrowShape() {
    std::vector<uint8_t> px(size_t(kShapeSide) * kShapeSide * 4, 0);
    for (uint32_t y = 0; y < kShapeSide; ++y) {
        const uint32_t span = std::min(y + 1, kShapeSide * 2 / 3);
        for (uint32_t x = 0; x < span; ++x) {
            uint8_t* p = px.data() + (size_t(y) * kShapeSide + x) * 4;
            const bool edge = x == 0 || x + 1 == span || y + 1 == kShapeSide;
            p[0] = p[1] = p[2] = edge ? 0 : 255;
            p[3] = 255;
        }
    }
    return px;
}

void ApplyMove(std::vector<uint8_t>& image, uint32_t width, const MoveRect& m) {
    const size_t pitch = size_t(width) * 4;
    const size_t rowBytes = size_t(m.width) * 4;
    // Rows in the order that never reads a row already overwritten; memmove within a row.
    if (m.dstY <= m.srcY) {
        for (uint32_t r = 0; r < m.height; ++r)
            std::memmove(image.data() + (m.dstY + r) * pitch + size_t(m.dstX) * 4,
                         image.data() + (m.srcY + r) * pitch + size_t(m.srcX) * 4, rowBytes);
    } else {
        for (uint32_t r = m.height; r-- > 0;)
            std::memmove(image.data() + (m.dstY + r) * pitch + size_t(m.dstX) * 4,
                         image.data() + (m.srcY + r) * pitch + size_t(m.srcX) * 4, rowBytes);
    }
}

}  // namespace

FramePlayer::FramePlayer(std::vector<PlayerFrame> frames, Options options)
    : frames_(std::move(frames)), options_(options) {
    valid_ = !frames_.empty();
    for (const auto& f : frames_) {
        if (f.width == 0 || f.height == 0 || f.width % 2 || f.height % 2 || f.width > kMaxSide || f.height > kMaxSide ||
            !f.pixels || f.pixels->size() != size_t(f.width) * f.height * 4)
            valid_ = false;
    }
    if (!(options_.fps > 0) || !std::isfinite(options_.fps)) options_.fps = 60;
    if (valid_) Precompute();
}

FramePlayer::~FramePlayer() {
    Reset();
}

bool FramePlayer::MoveFits(const MoveRect& m, uint32_t width, uint32_t height) {
    return m.width > 0 && m.height > 0 && uint32_t(m.srcX) + m.width <= width && uint32_t(m.dstX) + m.width <= width &&
           uint32_t(m.srcY) + m.height <= height && uint32_t(m.dstY) + m.height <= height;
}

void FramePlayer::Precompute() {
    changed_.assign(frames_.size(), {});
    for (size_t i = 0; i < frames_.size(); ++i) {
        PlayerFrame& f = frames_[i];
        const DirtyRect whole{0, 0, int32_t(f.width), int32_t(f.height)};
        if (i == 0 || frames_[i - 1].width != f.width || frames_[i - 1].height != f.height) {
            f.moves.clear();
            changed_[i].push_back(whole);
            continue;
        }
        std::erase_if(f.moves, [&](const MoveRect& m) { return !MoveFits(m, f.width, f.height); });
        const PlayerFrame& prev = frames_[i - 1];
        if (f.moves.empty()) {
            CompareBlocks(prev.pixels->data(), f.pixels->data(), f.width, f.height, changed_[i]);
        } else {
            std::vector<uint8_t> predicted(*prev.pixels);
            for (const auto& m : f.moves) ApplyMove(predicted, f.width, m);
            CompareBlocks(predicted.data(), f.pixels->data(), f.width, f.height, changed_[i]);
        }
    }
}

bool FramePlayer::LoadPng(const std::string& path, PlayerFrame& out, std::string& error) {
    QImage image;
    if (!image.load(QString::fromStdString(path))) {
        error = "cannot read image " + path;
        return false;
    }
    const uint32_t w = uint32_t(std::max(0, image.width())), h = uint32_t(std::max(0, image.height()));
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || w % 2 || h % 2) {
        std::ostringstream s;
        s << path << ": " << w << "x" << h << " is not an even size of at most " << kMaxSide << " per side";
        error = s.str();
        return false;
    }
    image = image.convertToFormat(QImage::Format_RGB32);  // B, G, R, 255 in memory
    auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        std::memcpy(pixels->data() + size_t(y) * w * 4, image.constScanLine(int(y)), size_t(w) * 4);
    out = PlayerFrame{};
    out.width = w;
    out.height = h;
    out.pixels = std::move(pixels);
    return true;
}

bool FramePlayer::LoadSequence(const std::string& folder, size_t maxFrames, std::vector<PlayerFrame>& out,
                               std::string& error) {
    out.clear();
    for (size_t i = 0; maxFrames == 0 || i < maxFrames; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%03zu.png", i);
        const std::string path = (std::filesystem::path(folder) / name).string();
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) break;
        PlayerFrame f;
        if (!LoadPng(path, f, error)) return false;
        out.push_back(std::move(f));
    }
    if (out.empty()) {
        error = "no frames 000.png, 001.png, ... in " + folder;
        return false;
    }
    return true;
}

PlayerFrame FramePlayer::SolidFrame(uint32_t width, uint32_t height, uint32_t bgr) {
    PlayerFrame f;
    f.width = width;
    f.height = height;
    auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(width) * height * 4);
    for (size_t i = 0; i < pixels->size(); i += 4) {
        (*pixels)[i] = uint8_t(bgr);
        (*pixels)[i + 1] = uint8_t(bgr >> 8);
        (*pixels)[i + 2] = uint8_t(bgr >> 16);
        (*pixels)[i + 3] = 255;
    }
    f.pixels = std::move(pixels);
    return f;
}

bool FramePlayer::Initialize() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!valid_) {
        Log(Error, kTag, "No playable frames (empty list, odd size or wrong pixel count).");
        return false;
    }
    initialized_ = true;
    delivered_.reset();
    reportedPointer_.reset();
    shapeSent_ = false;
    shownSince_ = SteadyMicros();
    width_ = frames_[shown_].width;
    height_ = frames_[shown_].height;
    startPending_ = options_.playOnStart && !playing_;
    std::ostringstream s;
    s << "Playing " << frames_.size() << " frame(s) of " << frames_[0].width << "x" << frames_[0].height << ".";
    Log(Info, kTag, s.str());
    return true;
}

void FramePlayer::Reset() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        initialized_ = false;
        playing_ = false;
    }
    cv_.notify_all();
}

void FramePlayer::UpdateShownLocked(uint64_t now) {
    if (!playing_ || now < playStart_) return;
    const double interval = 1e6 / options_.fps;
    uint64_t target = uint64_t(double(now - playStart_) / interval);
    if (target <= playSteps_) return;
    const int64_t length = int64_t(playLast_ - playFirst_ + 1);
    if (!playLoop_) {
        // Positions run from playBase_ (the position before the first frame shown) to the range's end.
        const auto last = uint64_t(length - 1 - playBase_);
        if (target >= last) {
            target = last;
            playing_ = false;
            finished_ = true;
        }
        if (target <= playSteps_) return;
    }
    // Every frame that appears and is replaced before the capture loop took it is skipped.
    skipped_ += (target - playSteps_ - 1) + (ShownUndeliveredLocked() ? 1 : 0);
    const int64_t before = playBase_ + int64_t(playSteps_), after = playBase_ + int64_t(target);
    const size_t next = playFirst_ + size_t(after % length);
    if (before < 0 || before / length != after / length) pathConsecutive_ = false;
    shown_ = next;
    shownSince_ = playStart_ + uint64_t(double(target) * interval);
    playSteps_ = target;
}

std::optional<uint64_t> FramePlayer::NextDueLocked() const {
    if (!playing_) return std::nullopt;
    const double interval = 1e6 / options_.fps;
    return playStart_ + uint64_t(double(playSteps_ + 1) * interval);
}

void FramePlayer::FillFrameLocked(CapturedFrame& frame, bool fullFrame) {
    const PlayerFrame& cur = frames_[shown_];
    const bool fresh = !delivered_ || *delivered_ != shown_;
    frame.width = cur.width;
    frame.height = cur.height;
    frame.cpuImage = cur.pixels->data();
    frame.dirtyRects.clear();
    frame.moves.clear();
    frame.captureTime = fresh ? shownSince_ : SteadyMicros();
    const DirtyRect whole{0, 0, int32_t(cur.width), int32_t(cur.height)};

    bool sizeChanged = false;
    if (delivered_) {
        const PlayerFrame& prev = frames_[*delivered_];
        sizeChanged = prev.width != cur.width || prev.height != cur.height;
    }
    if (!delivered_ || fullFrame || sizeChanged) {
        frame.dirtyRects.push_back(whole);
    } else if (fresh) {
        const size_t d = *delivered_;
        if (pathConsecutive_ && shown_ == d + 1) {
            frame.moves = cur.moves;
            frame.dirtyRects = changed_[shown_];
        } else if (pathConsecutive_ && shown_ > d &&
                   std::all_of(frames_.begin() + d + 1, frames_.begin() + shown_ + 1,
                               [](const PlayerFrame& f) { return f.moves.empty(); })) {
            // Blocks that changed on the way add up to a superset of what differs now.
            for (size_t i = d + 1; i <= shown_; ++i)
                frame.dirtyRects.insert(frame.dirtyRects.end(), changed_[i].begin(), changed_[i].end());
            if (frame.dirtyRects.size() > kMaxDirtyRects)
                ClipAndMergeDirtyRects(frame.dirtyRects, cur.width, cur.height);
        } else {
            CompareBlocks(frames_[d].pixels->data(), cur.pixels->data(), cur.width, cur.height, frame.dirtyRects);
        }
    }
    if (sizeChanged) shapeSent_ = false;

    // The pointer: the newest scripted position at or before this frame.
    std::optional<PlayerPointer> pointer;
    for (size_t i = shown_ + 1; i-- > 0;) {
        if (frames_[i].pointer) {
            pointer = frames_[i].pointer;
            break;
        }
    }
    frame.pointerUpdated = 0;
    frame.shapePixels.clear();
    if (pointer && (!reportedPointer_ || *reportedPointer_ != *pointer || !shapeSent_)) {
        frame.pointerUpdated = 1;
        frame.pointerVisible = pointer->visible ? 1 : 0;
        frame.pointerX = pointer->x;
        frame.pointerY = pointer->y;
        if (!shapeSent_) {
            frame.shapePixels = ArrowShape();
            shapeSent_ = true;
        }
        frame.shapeId = 1;
        frame.shapeWidth = kShapeSide;
        frame.shapeHeight = kShapeSide;
        frame.shapePitch = kShapeSide * 4;
        frame.shapeType = kPointerColor;
        frame.hotspotX = 0;
        frame.hotspotY = 0;
        reportedPointer_ = pointer;
    }

    width_ = cur.width;
    height_ = cur.height;
    delivered_ = shown_;
    pathConsecutive_ = true;
    ++deliveredCount_;
}

bool FramePlayer::CaptureFrame(uint32_t timeoutMs, CapturedFrame& frame, bool fullFrame) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!initialized_) return false;
    const uint64_t deadline = SteadyMicros() + uint64_t(timeoutMs) * 1000;
    if (startPending_) {
        startPending_ = false;
        StartPlayLocked(0, frames_.size() - 1, options_.loop);
    }
    for (;;) {
        const uint64_t now = SteadyMicros();
        UpdateShownLocked(now);
        if (!initialized_) return false;
        if (!delivered_ || *delivered_ != shown_ || fullFrame) {
            FillFrameLocked(frame, fullFrame);
            lock.unlock();
            deliveredCv_.notify_all();
            return true;
        }
        if (now >= deadline) return false;
        uint64_t wakeAt = deadline;
        if (auto due = NextDueLocked()) wakeAt = std::min(wakeAt, *due);
        const size_t shownBefore = shown_;
        const bool playingBefore = playing_;
        cv_.wait_for(lock, std::chrono::microseconds(wakeAt - now),
                     [&] { return !initialized_ || shown_ != shownBefore || playing_ != playingBefore; });
    }
}

void FramePlayer::Advance() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        playing_ = false;
        size_t next = shown_ + 1;
        if (next >= frames_.size()) next = options_.loop ? 0 : shown_;
        if (next != shown_) {
            if (ShownUndeliveredLocked()) ++skipped_;
            if (next != shown_ + 1) pathConsecutive_ = false;
            shown_ = next;
            shownSince_ = SteadyMicros();
        }
    }
    cv_.notify_all();
}

void FramePlayer::ShowFrame(size_t index) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        playing_ = false;
        if (index < frames_.size() && index != shown_) {
            if (ShownUndeliveredLocked()) ++skipped_;
            if (index != shown_ + 1) pathConsecutive_ = false;
            shown_ = index;
            shownSince_ = SteadyMicros();
        }
    }
    cv_.notify_all();
}

void FramePlayer::Play() {
    PlayRange(0, frames_.size() - 1, options_.loop);
}

void FramePlayer::PlayRange(size_t first, size_t last, bool loop) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (frames_.empty()) return;
        last = std::min(last, frames_.size() - 1);
        first = std::min(first, last);
        StartPlayLocked(first, last, loop);
    }
    cv_.notify_all();
}

void FramePlayer::StartPlayLocked(size_t first, size_t last, bool loop) {
    playing_ = true;
    finished_ = false;
    startPending_ = false;
    playStart_ = SteadyMicros();
    playFirst_ = first;
    playLast_ = last;
    playLoop_ = loop;
    // The first step shows the frame after the current one, or the range's first frame when the
    // current one lies outside it.
    const bool inside = shown_ >= first && shown_ <= last;
    playBase_ = inside ? int64_t(shown_ - first) : -1;
    playSteps_ = 0;
    if (!loop && inside && shown_ == last) {
        playing_ = false;
        finished_ = true;
    }
}

void FramePlayer::Pause() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        playing_ = false;
    }
    cv_.notify_all();
}

size_t FramePlayer::shownIndex() {
    std::lock_guard<std::mutex> lock(mutex_);
    UpdateShownLocked(SteadyMicros());
    return shown_;
}

std::optional<size_t> FramePlayer::deliveredIndex() {
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
}

uint64_t FramePlayer::skippedFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return skipped_;
}

uint64_t FramePlayer::deliveredFrames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveredCount_;
}

bool FramePlayer::WaitDelivered(size_t index, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return deliveredCv_.wait_for(lock, bound, [&] { return delivered_ && *delivered_ == index; });
}

bool FramePlayer::finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    UpdateShownLocked(SteadyMicros());
    return finished_;
}

}  // namespace brelin
