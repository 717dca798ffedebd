#pragma once

// A ViewerSession connected over a real peer connection on 127.0.0.1 to a host-role peer that the
// test drives by hand: it sends what the test builds from the wire-protocol and codec pieces on
// its "video" and "input" channels and records what the viewer sends back. The viewer's callbacks
// paint a BGRA canvas (tiles and moves) and keep the masks, pictures and states they were given.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/Clock.h"
#include "codec/TavrelEncoder.h"
#include "codec/TavrelMessages.h"
#include "rtc/DataChannel.h"
#include "rtc/PeerConnection.h"
#include "transport/PeerSetup.h"
#include "transport/TransportFeedback.h"
#include "transport/WireProtocol.h"
#include "viewer/ViewerSession.h"

namespace brelin::test {

using namespace std::chrono_literals;

// Only a loopback server: the defaults are public hosts.
inline std::vector<IceServerDescription> LoopbackIceServers() {
    return {{false, "127.0.0.1", 3478, "", ""}};
}

// The desktop as the viewer's callbacks drew it.
struct Canvas {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bgra;

    void Ensure(uint32_t w, uint32_t h) {
        if (w == width && h == height) return;
        width = w;
        height = h;
        bgra.assign(size_t{w} * h * 4, 0);
    }
    void Paint(std::span<const uint8_t> pixels, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
        for (uint32_t r = 0; r < h; ++r)
            std::memcpy(bgra.data() + (size_t{y + r} * width + x) * 4, pixels.data() + size_t{r} * w * 4,
                        size_t{w} * 4);
    }
    void Move(const MoveRect& m) {
        if (uint32_t{m.srcX} + m.width > width || uint32_t{m.dstX} + m.width > width ||
            uint32_t{m.srcY} + m.height > height || uint32_t{m.dstY} + m.height > height)
            return;
        std::vector<uint8_t> copy(size_t{m.width} * m.height * 4);
        for (uint32_t r = 0; r < m.height; ++r)
            std::memcpy(copy.data() + size_t{r} * m.width * 4, bgra.data() + (size_t{m.srcY + r} * width + m.srcX) * 4,
                        size_t{m.width} * 4);
        Paint(copy, m.dstX, m.dstY, m.width, m.height);
    }
    // Bytes that differ from an image of the same size, alpha ignored.
    size_t Differences(const std::vector<uint8_t>& image) const {
        if (image.size() != bgra.size()) return SIZE_MAX;
        size_t n = 0;
        for (size_t i = 0; i < image.size(); i += 4)
            n += image[i] != bgra[i] || image[i + 1] != bgra[i + 1] || image[i + 2] != bgra[i + 2];
        return n;
    }
};

// What the viewer's callbacks saw.
struct ViewerOutput {
    Canvas canvas;
    size_t tiles = 0;
    std::vector<CellRect> tileRects;
    size_t endOfFrames = 0;
    std::vector<MoveRect> moves;
    std::vector<std::vector<uint8_t>> masks;  // owner bytes per onMask call
    uint32_t maskColumns = 0, maskRows = 0;
    size_t videoFrames = 0;
    uint32_t videoWidth = 0, videoHeight = 0;
    std::vector<uint8_t> lastVideo;
    size_t frames = 0;  // onFrame
    std::vector<std::string> states;
    std::vector<std::pair<CursorUpdatePacket, size_t>> cursors;  // packet, shape bytes
    size_t latencyCalls = 0;
};

// A ViewerSession whose callbacks record into a ViewerOutput. The local description and
// candidates go to whatever the derived class connects the session to.
class ViewerRecorder {
public:
    struct Options {
        bool video = true;        // install onVideoFrame and onMask
        bool answerPings = true;  // (host peers driven by the test) answer every Ping with a Pong
    };

    explicit ViewerRecorder(Options options) : options_(options), viewer(std::make_shared<ViewerSession>()) {}
    // The viewer stops before the recorder's members go (its callbacks record into them).
    virtual ~ViewerRecorder() { viewer->Shutdown(); }

    // Initialises the viewer with callbacks that record into output(); no connection yet.
    bool InitializeViewer() {
        viewer->SetIceServers(LoopbackIceServers());
        const bool ok = viewer->Initialize(
            [this](const std::string& type, const std::string& sdp) {
                Note([&] { ++localDescriptions_; });
                OnLocalDescription(type, sdp);
            },
            [this](const std::string& candidate, const std::string& mid) { OnLocalCandidate(candidate, mid); },
            [this](const std::string& state) { Note([&] { out_.states.push_back(state); }); },
            [this](std::span<const uint8_t>, uint32_t, uint32_t) { Note([&] { ++out_.frames; }); },
            [this](const CursorUpdatePacket& p, std::span<const uint8_t> shape) {
                Note([&] { out_.cursors.emplace_back(p, shape.size()); });
            },
            [this](const LatencyStats&) { Note([&] { ++out_.latencyCalls; }); });
        if (!ok) return false;
        if (options_.video) {
            viewer->SetVideoCallbacks(
                [this](std::span<const uint8_t> nv12, uint32_t w, uint32_t h) {
                    Note([&] {
                        ++out_.videoFrames;
                        out_.videoWidth = w;
                        out_.videoHeight = h;
                        out_.lastVideo.assign(nv12.begin(), nv12.end());
                    });
                },
                [this](std::span<const uint8_t> owners, uint32_t columns, uint32_t rows, uint32_t, uint32_t) {
                    Note([&] {
                        out_.masks.emplace_back(owners.begin(), owners.end());
                        out_.maskColumns = columns;
                        out_.maskRows = rows;
                    });
                });
        }
        viewer->onTile = [this](std::span<const uint8_t> px, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                uint32_t dw, uint32_t dh, bool end) {
            Note([&] {
                out_.canvas.Ensure(dw, dh);
                if (end) {
                    ++out_.endOfFrames;
                } else {
                    ++out_.tiles;
                    out_.tileRects.push_back({x, y, w, h});
                    out_.canvas.Paint(px, x, y, w, h);
                }
            });
        };
        viewer->onMove = [this](const MoveRect& m) {
            Note([&] {
                out_.moves.push_back(m);
                out_.canvas.Move(m);
            });
        };
        return true;
    }

    // Drops this fraction of the messages the "video" channel delivers, before the viewer sees
    // them (a lossy link for that channel alone). Call after InitializeViewer, before the remote
    // description is applied: the viewer's own handling of its channels is kept.
    void DropVideoMessages(double fraction, uint32_t seed) {
        auto pc = viewer->peerConnection();
        ASSERT_TRUE(pc);
        std::weak_ptr<ViewerSession> weak = viewer;
        auto random = std::make_shared<std::mt19937>(seed);
        auto dropped = &droppedVideo_;
        pc->onDataChannel([weak, fraction, random, dropped](std::shared_ptr<rtc::DataChannel> channel) {
            auto v = weak.lock();
            if (!v) return;
            v->HandleDataChannel(channel);
            if (channel->label() != "video") return;
            channel->onMessage([weak, fraction, random, dropped](rtc::message_variant m) {
                auto* data = std::get_if<rtc::binary>(&m);
                auto v = weak.lock();
                if (!data || !v) return;
                if (std::uniform_real_distribution<double>(0, 1)(*random) < fraction) {
                    dropped->fetch_add(1);
                    return;
                }
                v->HandleMessage(
                    std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data->data()), data->size()));
            });
        });
    }
    uint64_t droppedVideoMessages() const { return droppedVideo_.load(); }

    int localDescriptions() {
        std::lock_guard<std::mutex> l(mutex_);
        return localDescriptions_;
    }

    // Runs f on the recorded output under the recorder's lock.
    template <typename F>
    auto Output(F f) {
        std::lock_guard<std::mutex> l(mutex_);
        return f(out_);
    }
    // Waits until pred (run under the recorder's lock, with the output) holds. pred must not call
    // back into the recorder.
    bool WaitForOutput(const std::function<bool(const ViewerOutput&)>& pred, std::chrono::milliseconds bound = 10s) {
        return WaitUntil([&] { return pred(out_); }, bound);
    }

protected:
    virtual void OnLocalDescription(const std::string& type, const std::string& sdp) = 0;
    virtual void OnLocalCandidate(const std::string& candidate, const std::string& mid) = 0;

    template <typename F>
    void Note(F f) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            f();
        }
        cv_.notify_all();
    }
    template <typename Pred>
    bool WaitUntil(Pred pred, std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> l(mutex_);
        return cv_.wait_for(l, bound, pred);
    }

    Options options_;

public:
    std::shared_ptr<ViewerSession> viewer;

protected:
    std::mutex mutex_;
    std::condition_variable cv_;
    ViewerOutput out_;
    int localDescriptions_ = 0;
    std::atomic<uint64_t> droppedVideo_{0};
};

class ViewerHarness : public ViewerRecorder {
public:
    ViewerHarness() : ViewerHarness(Options{}) {}
    explicit ViewerHarness(Options options) : ViewerRecorder(options) {}
    ~ViewerHarness() override { Close(); }

    // Connects the host peer and waits until the three channels are open and the viewer's Hello
    // has arrived. Extra channels are created too; the viewer may close them at once.
    bool Connect(const std::vector<std::string>& extraChannels = {}) {
        if (!InitializeViewer()) return false;
        host.Create(LoopbackIceServers(), {[this](const std::string& type, const std::string& sdp) {
                                               offer_ = sdp;
                                               viewer->SetRemoteDescription(sdp, type);
                                           },
                                           [this](const std::string& candidate, const std::string& mid) {
                                               viewer->AddRemoteCandidate(candidate, mid);
                                           },
                                           {}});
        hostCreated_ = true;
        for (const char* label : kChannelLabels) channels_[label] = host.CreateChannel(label);
        for (const auto& label : extraChannels) channels_[label] = host.CreateChannel(label);
        for (auto& [label, channel] : channels_) {
            channel->onOpen([this] { Note([] {}); });
            channel->onMessage([this, name = label](rtc::message_variant m) {
                if (auto* b = std::get_if<rtc::binary>(&m)) OnHostMessage(name, *b);
            });
        }
        host.CreateOffer();
        return WaitUntil(
                   [&] {
                       for (const char* label : kChannelLabels)
                           if (!channels_[label]->isOpen()) return false;
                       return true;
                   },
                   20s) &&
               WaitForReceived(MessageType::Hello, 1, 10s);
    }

    bool Send(const std::string& label, std::span<const uint8_t> message) {
        auto it = channels_.find(label);
        return it != channels_.end() &&
               it->second->send(reinterpret_cast<const std::byte*>(message.data()), message.size());
    }
    bool SendVideo(std::span<const uint8_t> message) { return Send("video", message); }
    // As SendVideo, but first waits until the channel has handed everything queued to SCTP, so
    // that nothing outlives its lifetime in the queue: a link that loses nothing.
    bool SendVideoPaced(std::span<const uint8_t> message, size_t queued = 0) {
        auto video = channels_["video"];
        if (!pacingInstalled_) {
            pacingInstalled_ = true;
            video->setBufferedAmountLowThreshold(queued);
            video->onBufferedAmountLow([this] { Note([] {}); });
        }
        // The callback fires on a crossing; the bound covers a crossing missed in between.
        while (video->bufferedAmount() > queued) {
            std::unique_lock<std::mutex> l(mutex_);
            cv_.wait_for(l, 5ms, [&] { return video->bufferedAmount() <= queued; });
        }
        return SendVideo(message);
    }
    bool SendInput(std::span<const uint8_t> message) { return Send("input", message); }
    std::shared_ptr<rtc::DataChannel> channel(const std::string& label) { return channels_[label]; }
    const std::string& offer() const { return offer_; }

    // Messages of one type the host peer received from the viewer (whole messages).
    std::vector<std::vector<uint8_t>> Received(MessageType type) {
        std::lock_guard<std::mutex> l(mutex_);
        auto it = received_.find(static_cast<uint8_t>(type));
        return it == received_.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
    }
    bool WaitForReceived(MessageType type, size_t count, std::chrono::milliseconds bound) {
        return WaitUntil(
            [&] {
                auto it = received_.find(static_cast<uint8_t>(type));
                return it != received_.end() && it->second.size() >= count;
            },
            bound);
    }
    // Sequence numbers every TransportFeedback so far marked received, and those it marked lost.
    std::set<uint32_t> Acknowledged() {
        std::lock_guard<std::mutex> l(mutex_);
        return acked_;
    }
    std::set<uint32_t> ReportedLost() {
        std::lock_guard<std::mutex> l(mutex_);
        return lost_;
    }
    // Waits until the reports have covered this many sequence numbers (received or not).
    bool WaitForReportsCovering(size_t count, std::chrono::milliseconds bound) {
        return WaitUntil([&] { return acked_.size() + lost_.size() >= count; }, bound);
    }
    // Waits until the reports have said of each of these numbers whether it arrived.
    bool WaitForReported(const std::vector<uint32_t>& sequences, std::chrono::milliseconds bound) {
        return WaitUntil(
            [&] {
                for (uint32_t s : sequences)
                    if (!acked_.count(s) && !lost_.count(s)) return false;
                return true;
            },
            bound);
    }
    bool WaitForAcknowledged(const std::vector<uint32_t>& sequences, std::chrono::milliseconds bound) {
        return WaitUntil(
            [&] {
                for (uint32_t s : sequences)
                    if (!acked_.count(s)) return false;
                return true;
            },
            bound);
    }

    void Close() {
        if (closed_) return;
        closed_ = true;
        viewer->Shutdown();
        for (auto& [label, channel] : channels_) channel->close();
        host.Close();
        channels_.clear();
    }

    PeerSetup host{"HostSession"};

protected:
    void OnLocalDescription(const std::string& type, const std::string& sdp) override {
        if (hostCreated_) host.ApplyRemoteDescription(sdp, type);
    }
    void OnLocalCandidate(const std::string& candidate, const std::string& mid) override {
        if (hostCreated_) host.AddRemoteCandidate(candidate, mid);
    }

private:
    void OnHostMessage(const std::string& label, const rtc::binary& data) {
        std::vector<uint8_t> m(data.size());
        std::memcpy(m.data(), data.data(), data.size());
        if (m.empty()) return;
        const auto type = static_cast<MessageType>(m[0]);
        if (type == MessageType::Ping && options_.answerPings) {
            if (auto ping = ParsePing(std::span<const uint8_t>(m).subspan(kMessageHeaderSize))) {
                auto pong = BuildPong(ping->sentUs, SteadyMicros());
                auto it = channels_.find("input");
                if (it != channels_.end())
                    it->second->send(reinterpret_cast<const std::byte*>(pong.data()), pong.size());
            }
        }
        Note([&] {
            if (type == MessageType::TransportFeedback) {
                if (auto rep = DecodeTransportFeedback(std::span<const uint8_t>(m).subspan(kMessageHeaderSize))) {
                    for (uint32_t i = 0; i < rep->statusCount; ++i) {
                        if (rep->received[i]) {
                            acked_.insert(rep->base + i);
                        } else {
                            lost_.insert(rep->base + i);
                        }
                    }
                }
            }
            (void)label;
            received_[m[0]].push_back(std::move(m));
        });
    }

    std::map<uint8_t, std::vector<std::vector<uint8_t>>> received_;
    std::set<uint32_t> acked_, lost_;
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels_;
    std::string offer_;
    bool hostCreated_ = false;
    bool pacingInstalled_ = false;
    bool closed_ = false;
};

// Builds the host's lossless messages for frames of one desktop image sequence: a TavrelBatch
// header and the TavrelCell messages of the listed cells, numbered like the host numbers them.
class TavrelFrameBuilder {
public:
    TavrelFrameBuilder(uint32_t width, uint32_t height) { encoder_.Initialize(width, height, 2); }

    struct Frame {
        uint32_t frameNumber = 0;
        std::vector<uint8_t> batch;
        std::vector<std::vector<uint8_t>> cells;
        std::vector<uint32_t> cellSequences;
        uint32_t batchSequence = 0;
    };

    Frame Build(const std::vector<uint8_t>& image, const std::vector<uint32_t>& cellIndices, uint64_t captureUs,
                std::vector<MoveRect> moves = {}) {
        std::vector<EncodedCell> encoded;
        EXPECT_TRUE(encoder_.EncodeCells(image.data(), cellIndices, encoded, nullptr) || cellIndices.empty());
        Frame f;
        f.frameNumber = ++frame_;
        TavrelBatchHeader h;
        h.sequence = f.batchSequence = nextSequence_++;
        h.frameNumber = f.frameNumber;
        h.previousFrame = previous_;
        h.cellCount = static_cast<uint16_t>(encoded.size());
        h.captureTimeUs = captureUs;
        h.moves = std::move(moves);
        EXPECT_TRUE(BuildTavrelBatch(h, f.batch));
        for (auto& c : encoded) {
            c.frameNumber = f.frameNumber;
            c.sequence = nextSequence_++;
            f.cellSequences.push_back(c.sequence);
            f.cells.emplace_back();
            BuildTavrelCell(c, f.cells.back());
        }
        previous_ = f.frameNumber;
        return f;
    }
    uint32_t nextSequence() const { return nextSequence_; }
    void SetNextSequence(uint32_t s) { nextSequence_ = s; }

private:
    TavrelEncoder encoder_;
    uint32_t nextSequence_ = 1;
    uint32_t previous_ = 0;
    uint32_t frame_ = 0;
};

inline std::vector<uint32_t> AllCells(uint32_t width, uint32_t height) {
    std::vector<uint32_t> cells(CellGrid(width, height).cellCount());
    for (uint32_t i = 0; i < cells.size(); ++i) cells[i] = i;
    return cells;
}

inline std::vector<uint8_t> HelloMessageFor(uint32_t width, uint32_t height, uint32_t version = kProtocolVersion) {
    HelloMessage h;
    h.version = version;
    h.capabilities = kHostCapabilities;
    h.screenWidth = width;
    h.screenHeight = height;
    return BuildHello(h);
}

}  // namespace brelin::test
