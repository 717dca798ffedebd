// The host's video layer through the operations the capture loop calls, with the real parts behind
// them: the openh264 encoder, fragmentation and parity, and on the other side the viewer's
// reassembly store, the payload and cell-mask parsers and libavcodec decoding what arrives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "codec/TavrelEncoder.h"
#include "host/HostVideoLayer.h"
#include "host/Pacer.h"
#include "host_media/TestH264Decoder.h"
#include "support/TestSupport.h"
#include "transport/VideoFramePayload.h"
#include "transport/VideoReassembly.h"
#include "transport/WireProtocol.h"

using namespace brelin;
using orlith::test::DecodedPicture;
using orlith::test::LogCapture;
using orlith::test::TestH264Decoder;

namespace {

constexpr uint32_t kAllCaps = kCapBase | kCapVideoLayer | kCapXorParity | kCapRsParity | kCapLtrRecovery;
constexpr QualityLevelRow kLevel0 = kQualityLevels[0];
constexpr QualityLevelRow kLevel3 = kQualityLevels[3];

// Sets environment switches for the life of the object.
class ScopedEnv {
public:
    explicit ScopedEnv(std::vector<const char*> names) : names_(std::move(names)) {
        for (const char* n : names_) setenv(n, "1", 1);
    }
    ~ScopedEnv() {
        for (const char* n : names_) unsetenv(n);
    }

private:
    std::vector<const char*> names_;
};

// A desktop-like picture: a gradient, a textured block that moves with t.
std::vector<uint8_t> Desktop(uint32_t w, uint32_t h, int t) {
    std::vector<uint8_t> px(size_t{w} * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t{y} * w + x) * 4];
            int b = int(x * 255 / w), g = int(y * 255 / h), r = 90;
            const int bx = int(x) - (32 + 5 * t), by = int(y) - 64;
            if (bx >= 0 && bx < 192 && by >= 0 && by < 128) {
                r = 128 + int(100 * std::sin(bx * 0.2) * std::cos(by * 0.15));
                g = (bx * 3 + by * 5) & 255;
                b = 255 - r;
            }
            p[0] = uint8_t(b);
            p[1] = uint8_t(g);
            p[2] = uint8_t(r);
            p[3] = 255;
        }
    return px;
}

// The layer and what the session gives it, with a viewer built from the real receive pieces.
class Fixture {
public:
    explicit Fixture(uint32_t w = 640, uint32_t h = 384, uint32_t caps = kAllCaps) : w_(w), h_(h) {
        cells.Reset(w, h);
        viewer.viewerCapabilities = caps;
        tavrel.Initialize(w, h, 2);
        HostVideoLayer::Context ctx{cells,
                                    queue,
                                    lock,
                                    viewer,
                                    congestion,
                                    [this](std::vector<EncodedCell>& out) {
                                        std::vector<uint32_t> dirty;
                                        for (uint32_t c = 0; c < cells.cellCount(); ++c)
                                            if (cells.dirty[c]) dirty.push_back(c);
                                        out.clear();
                                        return !dirty.empty() && tavrel.EncodeCells(image.data(), dirty, out, nullptr);
                                    },
                                    OpenH264Encoder::Options{2, [this] { return now; }}};
        layer = std::make_unique<HostVideoLayer>(std::move(ctx));
        layer->ReadEnvironment();
        layer->OnGridReset();
        SetPicture(0);
    }

    void SetPicture(int t) {
        image = Desktop(w_, h_, t);
        frame.width = w_;
        frame.height = h_;
        frame.cpuImage = image.data();
        frame.captureTime = now;
    }
    // Marks a rectangle of cells dirty, as a frame's dirty rectangles would.
    void Dirty(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
        std::vector<uint32_t> touched;
        cells.MarkRectDirty(x, y, w, h, &touched);
        for (uint32_t c : touched) cells.changeTime[c] = now;
    }
    // Next picture with the moving block dirty; true when a video frame was sent.
    bool Step(int t, const QualityLevelRow& level = kLevel0, uint64_t target = 8'000'000, uint64_t advanceUs = 33'333) {
        now += advanceUs;
        SetPicture(t);
        Dirty(0, 0, w_, 256);
        return layer->DecideAndSend(frame, true, level, target, false, now);
    }

    std::vector<QueuedMessage> TakeQueue() {
        std::vector<QueuedMessage> out;
        std::lock_guard<std::mutex> l(lock);
        Pacer pacer;
        pacer.SetRate(1e10, 1);
        uint64_t t = 0;
        while (!queue.Empty()) {
            pacer.Refill(t += Pacer::kStepUs);
            queue.Drain(pacer, [&](const QueuedMessage& m) {
                out.push_back(m);
                return true;
            });
        }
        return out;
    }

    uint32_t w_, h_;
    uint64_t now = 50'000'000;
    CaptureState cells;
    FragmentQueue queue;
    std::mutex lock;
    HostReceiveState viewer;
    CongestionController congestion;
    TavrelEncoder tavrel;
    std::vector<uint8_t> image;
    CapturedFrame frame;
    std::unique_ptr<HostVideoLayer> layer;
};

struct ReceivedFrame {
    uint32_t number = 0;
    uint8_t flags = 0;
    uint16_t width = 0, height = 0;
    std::optional<uint32_t> ltrReference;
    std::vector<uint8_t> covered;
    std::vector<uint8_t> accessUnit;
    std::vector<uint32_t> dataSequences;
};

// Reassembles what the host queued (minus dropped sequence numbers) with the viewer's store.
class Receiver {
public:
    explicit Receiver(size_t cellCount) : cellCount_(cellCount) {}

    // Returns the sequence numbers that arrived (what transport feedback acknowledges).
    std::vector<uint32_t> Receive(const std::vector<QueuedMessage>& messages, const std::set<uint32_t>& drop = {}) {
        std::vector<uint32_t> arrived;
        for (const QueuedMessage& m : messages) {
            if (drop.count(m.sequence)) continue;
            arrived.push_back(m.sequence);
            const std::span<const uint8_t> msg(*m.message);
            const uint8_t type = msg[0];
            const auto payload = msg.subspan(kMessageHeaderSize);
            ArrivalContext ctx{true, true, 1};
            if (type == uint8_t(MessageType::VideoFragment)) {
                store_.OnFragment(payload, ctx);
                if (auto h = ParseVideoFragment(payload)) sequencesOf_[h->frameNumber].push_back(h->sequence);
            } else if (type == uint8_t(MessageType::XorParity)) {
                store_.OnXorParity(payload, ctx);
            } else if (type == uint8_t(MessageType::RsParity)) {
                store_.OnRsParity(payload, ctx);
            }
        }
        return arrived;
    }

    // Every complete frame, oldest first, taken out of the store.
    std::vector<ReceivedFrame> Complete() {
        std::vector<uint32_t> numbers;
        for (const auto& [n, f] : store_.frames())
            if (f.complete()) numbers.push_back(n);
        std::vector<ReceivedFrame> out;
        for (uint32_t n : numbers) {
            auto handed = store_.HandOn(n);
            if (!handed) continue;
            auto view = ParseVideoFramePayload(handed->payload, handed->flags);
            EXPECT_TRUE(view.has_value());
            if (!view) continue;
            ReceivedFrame r;
            r.number = n;
            r.flags = handed->flags;
            r.width = view->width;
            r.height = view->height;
            r.ltrReference = view->ltrReference;
            EXPECT_TRUE(DecodeCellMask(view->codedMask, cellCount_, r.covered));
            r.accessUnit.assign(view->accessUnit.begin(), view->accessUnit.end());
            r.dataSequences = sequencesOf_[n];
            out.push_back(std::move(r));
        }
        return out;
    }

private:
    size_t cellCount_;
    VideoReassemblyStore store_{"Test"};
    std::map<uint32_t, std::vector<uint32_t>> sequencesOf_;
};

// Data fragment sequence numbers of one video frame among queued messages.
std::vector<uint32_t> DataSequences(const std::vector<QueuedMessage>& messages, uint32_t frameNumber) {
    std::vector<uint32_t> out;
    for (const QueuedMessage& m : messages) {
        if ((*m.message)[0] != uint8_t(MessageType::VideoFragment)) continue;
        auto h = ParseVideoFragment(std::span<const uint8_t>(*m.message).subspan(kMessageHeaderSize));
        if (h && h->frameNumber == frameNumber) out.push_back(m.sequence);
    }
    return out;
}

DecodedPicture Decode(TestH264Decoder& d, const ReceivedFrame& f) {
    std::vector<DecodedPicture> out;
    EXPECT_TRUE(d.Decode(f.accessUnit, out));
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? DecodedPicture{} : out.front();
}

}  // namespace

TEST(HostVideoLayer, WithoutTheViewersVideoCapabilityNoVideoFrameIsSent) {
    ScopedEnv env({"BRELIN_FORCE_VIDEO"});
    Fixture f(640, 384, kAllCaps & ~kCapVideoLayer);
    for (int t = 1; t < 6; ++t) EXPECT_FALSE(f.Step(t));
    EXPECT_TRUE(f.queue.Empty());
    EXPECT_EQ(f.layer->frameCounter(), 0u);
    EXPECT_EQ(f.cells.lossyCount, 0u);
    // The same frames with the capability go as video.
    f.viewer.viewerCapabilities = kAllCaps;
    EXPECT_TRUE(f.Step(6));
    EXPECT_FALSE(f.queue.Empty());
}

// One forced video frame end to end: the viewer reassembles it, the payload describes the dirty
// cells and the encode size, the picture decodes, and the cells became lossy.
TEST(HostVideoLayer, VideoFrameReachesTheViewerAndItsCellsBecomeLossy) {
    ScopedEnv env({"BRELIN_FORCE_VIDEO"});
    LogCapture logs;
    Fixture f;
    f.now += 33'333;
    f.SetPicture(1);
    f.Dirty(64, 64, 200, 100);
    std::vector<uint8_t> expectedMask = f.cells.dirty;
    ASSERT_TRUE(f.layer->DecideAndSend(f.frame, true, kLevel0, 8'000'000, false, f.now));
    EXPECT_EQ(f.cells.DirtyCount(), 0u);
    const size_t covered = size_t(std::count(expectedMask.begin(), expectedMask.end(), 1));
    EXPECT_EQ(f.cells.lossyCount, covered);
    for (uint32_t c = 0; c < f.cells.cellCount(); ++c) EXPECT_EQ(f.cells.lossy[c], expectedMask[c]) << c;

    const auto messages = f.TakeQueue();
    Receiver rx(f.cells.cellCount());
    rx.Receive(messages);
    const auto frames = rx.Complete();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].number, 1u);
    EXPECT_TRUE(frames[0].flags & kFrameFlagIdr);
    EXPECT_EQ(frames[0].width, 640);
    EXPECT_EQ(frames[0].height, 384);
    EXPECT_EQ(frames[0].covered, expectedMask);
    TestH264Decoder d;
    const DecodedPicture p = Decode(d, frames[0]);
    EXPECT_EQ(p.width, 640);
    EXPECT_TRUE(logs.Contains("Video frame #1 (IDR) (LTR): "));
    EXPECT_TRUE(logs.Contains("640x384, cells=" + std::to_string(covered) + ", software encoder, target=8000 kbps"));
}

TEST(HostVideoLayer, SoftwareEncoderNeedsPermission) {
    LogCapture logs;
    Fixture f;
    // A low target, so that the cost decision chooses video even after its trial encode.
    EXPECT_FALSE(f.Step(1, kLevel0, 100'000));
    EXPECT_TRUE(f.layer->unavailable());
    EXPECT_TRUE(
        logs.Contains("Video encoder unavailable (640x384): the video layer is off for this session, tiles only."));
    EXPECT_TRUE(logs.Contains("set BRELIN_SOFTWARE_VIDEO=1 to use the software encoder"));
    EXPECT_FALSE(f.Step(2, kLevel0, 100'000));
    EXPECT_TRUE(f.queue.Empty());
}

// Without BRELIN_FORCE_VIDEO the cost decision runs: many dirty cells against a small allowance
// choose video, until the trial encode shows that the cells are cheap losslessly.
TEST(HostVideoLayer, TrialEncodeOfCheapCellsKeepsTheLosslessPath) {
    ScopedEnv env({"BRELIN_SOFTWARE_VIDEO"});
    Fixture f;
    // A flat picture: every cell is one colour, a few bytes losslessly.
    std::fill(f.image.begin(), f.image.end(), uint8_t{200});
    f.cells.MarkAllDirty();
    ASSERT_GT(f.cells.admission.averageCellBytes(), 1000.0);
    EXPECT_FALSE(f.layer->DecideAndSend(f.frame, true, kLevel0, 1'000'000, false, f.now));
    EXPECT_LT(f.cells.admission.averageCellBytes(), 100.0);
    EXPECT_TRUE(f.queue.Empty());
    // A busy picture at the same target goes as video (the probe waits 500 ms before running again).
    f.now += 100'000;
    f.SetPicture(3);
    f.cells.admission.SetAverageCellBytes(3000);
    f.cells.MarkAllDirty();
    EXPECT_TRUE(f.layer->DecideAndSend(f.frame, true, kLevel0, 1'000'000, false, f.now));
}

// The resolution scale follows the level with hysteresis; 1366 wide at 0.75 encodes 1024 wide.
TEST(HostVideoLayer, ScaleChangesAfterItsHoldTimes) {
    ScopedEnv env({"BRELIN_FORCE_VIDEO"});
    Fixture f(1366, 768);
    QualityLevelRow full = kLevel0, reduced = kLevel0;
    reduced.videoScale = 0.75;
    struct Step {
        uint64_t atMs;
        const QualityLevelRow* level;
        uint32_t width;
    };
    const Step steps[] = {
        {0, &full, 1366},        {2000, &reduced, 1366},  // candidate from 2 s
        {3000, &reduced, 1366},                           // lasted 1 s, but 3 s since the last change
        {4900, &reduced, 1366},  {5000, &reduced, 1024},  // 5 s after the first frame
        {6000, &full, 1024},     {10900, &full, 1024},    {11000, &full, 1366},     // up needs 5 s
        {12000, &reduced, 1366}, {12500, &full, 1366},    {13000, &reduced, 1366},  // interrupted candidate
        {14000, &reduced, 1366}, {15900, &reduced, 1366}, {16000, &reduced, 1024},
    };
    const uint64_t t0 = f.now;
    Receiver rx(f.cells.cellCount());
    int t = 0;
    for (const Step& s : steps) {
        f.now = t0 + s.atMs * 1000;
        f.SetPicture(++t);
        f.Dirty(0, 0, 1366, 128);
        ASSERT_TRUE(f.layer->DecideAndSend(f.frame, true, *s.level, 8'000'000, false, f.now)) << s.atMs;
        rx.Receive(f.TakeQueue());
        const auto frames = rx.Complete();
        ASSERT_EQ(frames.size(), 1u) << s.atMs;
        EXPECT_EQ(frames[0].width, s.width) << "at " << s.atMs << " ms";
        EXPECT_EQ(frames[0].height, s.width == 1024 ? 576 : 768);
    }
}

// Loss recovery from an acknowledged LTR: the viewer missed pictures after frame 1 (the IDR,
// which openh264 keeps as long-term slot 0), asks for a key frame, and the recovery picture
// decodes exactly as for a viewer that saw everything.
TEST(HostVideoLayer, KeyframeRequestIsAnsweredFromAnAcknowledgedLtr) {
    ScopedEnv env({"BRELIN_FORCE_VIDEO"});
    LogCapture logs;
    Fixture f;
    Receiver full(f.cells.cellCount()), lossy(f.cells.cellCount());
    TestH264Decoder fullDecoder, lossyDecoder;
    int t = 0;
    ASSERT_TRUE(f.Step(++t));
    auto messages = f.TakeQueue();
    f.layer->AcknowledgeFragments(full.Receive(messages));
    lossy.Receive(messages);
    for (const auto& r : full.Complete()) Decode(fullDecoder, r);
    for (const auto& r : lossy.Complete()) Decode(lossyDecoder, r);
    EXPECT_TRUE(f.layer->ltrSlot(0).valid);
    EXPECT_TRUE(f.layer->ltrSlot(0).acknowledged);
    EXPECT_EQ(f.layer->ltrSlot(0).frame, 1u);
    // Frames 2 and 3 reach only the first viewer.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(f.Step(++t));
        messages = f.TakeQueue();
        full.Receive(messages);
        for (const auto& r : full.Complete()) Decode(fullDecoder, r);
    }
    f.layer->HandleKeyframeRequest(1);
    EXPECT_TRUE(
        logs.Contains("Viewer requested a key frame after video frame #1: next video frame is an LTR recovery "
                      "frame or an IDR, "));
    EXPECT_GT(f.cells.DirtyCount(), 0u) << "the cells of frames 2 and 3 are dirty again";
    ASSERT_TRUE(f.Step(++t));
    EXPECT_TRUE(logs.Contains("Video frame #4: LTR recovery from frame #1 (slot 0), "));
    EXPECT_FALSE(f.layer->recoveryNeeded());
    messages = f.TakeQueue();
    full.Receive(messages);
    lossy.Receive(messages);
    const auto a = full.Complete(), b = lossy.Complete();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_TRUE(b[0].flags & kFrameFlagLtrRecovery);
    EXPECT_FALSE(b[0].flags & kFrameFlagIdr);
    EXPECT_EQ(b[0].ltrReference, 1u);
    EXPECT_TRUE(Decode(lossyDecoder, b[0]) == Decode(fullDecoder, a[0]));
}

TEST(HostVideoLayer, KeyframeRequestWithOnlyUnacknowledgedSlotsGivesARecoveryIdr) {
    ScopedEnv env({"BRELIN_FORCE_VIDEO"});
    LogCapture logs;
    Fixture f;
    int t = 0;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.Step(++t));
    f.TakeQueue();
    EXPECT_TRUE(f.layer->ltrSlot(0).valid);
    EXPECT_FALSE(f.layer->ltrSlot(0).acknowledged);
    f.layer->HandleKeyframeRequest(2);
    ASSERT_TRUE(f.Step(++t));
    EXPECT_TRUE(logs.Contains("Video frame #4: recovery IDR, "));
    EXPECT_TRUE(logs.Contains(" B (no usable LTR)."));
    Receiver rx(f.cells.cellCount());
    rx.Receive(f.TakeQueue());
    const auto frames = rx.Complete();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].flags & kFrameFlagIdr);
}

// openh264 keeps one received LTR: once the newer one is confirmed, the IDR is no longer held.
// When the newer one becomes unusable (the viewer reports a frame before it as its last), the
// older slot is asked for and the encoder's truthful report sends the layer to an IDR.
TEST(HostVideoLayer, EncoderThatIgnoresTheLtrLeadsToAnIdr) {
    ScopedEnv env({"BRELIN_FORCE_VIDEO"});
    LogCapture logs;
    Fixture f;
    Receiver rx(f.cells.cellCount());
    int t = 0;
    auto stepAndAck = [&] {
        const bool sent = f.Step(++t);
        f.layer->AcknowledgeFragments(rx.Receive(f.TakeQueue()));
        rx.Complete();
        return sent;
    };
    ASSERT_TRUE(stepAndAck());  // frame 1, IDR in slot 0
    // A mark waits 1 s after the IDR's.
    for (int i = 0; i < 40 && !f.layer->ltrSlot(1).valid; ++i) ASSERT_TRUE(stepAndAck());
    ASSERT_TRUE(f.layer->ltrSlot(1).valid) << "a second LTR was marked";
    EXPECT_TRUE(f.layer->ltrSlot(1).acknowledged);
    const uint32_t second = f.layer->ltrSlot(1).frame;
    ASSERT_TRUE(stepAndAck());  // openh264 applies the confirmation with this picture
    f.layer->HandleKeyframeRequest(second - 1);
    EXPECT_FALSE(f.layer->ltrSlot(1).valid);
    EXPECT_TRUE(f.layer->ltrSlot(0).acknowledged);
    EXPECT_FALSE(f.Step(++t));
    EXPECT_TRUE(logs.Contains("Encoder did not use LTR slot 0 for the recovery frame: sending an IDR."));
    EXPECT_TRUE(f.queue.Empty());
    EXPECT_GT(f.cells.DirtyCount(), 0u) << "the cells stay dirty for the lossless path";
    ASSERT_TRUE(f.Step(++t));
    rx.Receive(f.TakeQueue());
    const auto frames = rx.Complete();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].flags & kFrameFlagIdr);
}

// A lost fragment of a non-IDR frame is sent again at most twice, each copy under a new number;
// not at all when the viewer's round trip exceeds 100 ms.
TEST(HostVideoLayer, LostFragmentsAreRetransmittedAtMostTwice) {
    ScopedEnv env({"BRELIN_FORCE_VIDEO"});
    LogCapture logs;
    Fixture f;
    int t = 0;
    ASSERT_TRUE(f.Step(++t));
    f.layer->AcknowledgeFragments(Receiver(f.cells.cellCount()).Receive(f.TakeQueue()));
    ASSERT_TRUE(f.Step(++t));
    const auto messages = f.TakeQueue();
    const auto data = DataSequences(messages, 2);
    ASSERT_FALSE(data.empty());
    uint32_t lost = data.back();
    const std::vector<uint8_t> original = *std::find_if(messages.begin(), messages.end(), [&](const QueuedMessage& m) {
                                               return m.sequence == lost;
                                           })->message;
    for (int round = 0; round < 2; ++round) {
        f.now += 20'000;
        f.layer->HandleLoss(std::vector<uint32_t>{lost}, f.now);
        const auto resent = f.TakeQueue();
        ASSERT_EQ(resent.size(), 1u) << "round " << round;
        EXPECT_NE(resent[0].sequence, lost);
        std::vector<uint8_t> expected = original;
        for (int b = 0; b < 4; ++b) expected[kMessageHeaderSize + b] = uint8_t(resent[0].sequence >> (8 * b));
        EXPECT_EQ(*resent[0].message, expected);
        lost = resent[0].sequence;
    }
    f.now += 20'000;
    f.layer->HandleLoss(std::vector<uint32_t>{lost}, f.now);
    EXPECT_TRUE(f.TakeQueue().empty()) << "a third copy is not sent";
    EXPECT_TRUE(
        logs.Contains("Video fragment lost beyond recovery: re-sending its cells, next video frame is an LTR "
                      "recovery frame or an IDR."));
    EXPECT_TRUE(f.layer->recoveryNeeded());
    EXPECT_EQ(f.layer->lastGoodFrame(), 1u);

    // With a long round trip the loss is given up at once, but an IDR's fragment is still resent.
    Fixture g;
    g.viewer.viewerRttUs = 150'000;
    ASSERT_TRUE(g.Step(1));
    auto idrMessages = g.TakeQueue();
    g.layer->HandleLoss(std::vector<uint32_t>{DataSequences(idrMessages, 1).front()}, g.now + 10'000);
    EXPECT_EQ(g.TakeQueue().size(), 1u);
    g.layer->AcknowledgeFragments(Receiver(g.cells.cellCount()).Receive(idrMessages));
    ASSERT_TRUE(g.Step(2));
    auto pMessages = g.TakeQueue();
    g.layer->HandleLoss(std::vector<uint32_t>{DataSequences(pMessages, 2).front()}, g.now + 10'000);
    EXPECT_TRUE(g.TakeQueue().empty());
    EXPECT_TRUE(g.layer->recoveryNeeded());
}

// Frames 3 and 5 lost, 4 acknowledged: everything from frame 3 on is re-dirtied and dropped, and
// the last good frame becomes 2.
TEST(HostVideoLayer, LossOfFramesThreeAndFiveRewindsToFrameTwo) {
    ScopedEnv env({"BRELIN_FORCE_VIDEO"});
    Fixture f;
    f.viewer.viewerRttUs = 150'000;  // give up at once
    Receiver rx(f.cells.cellCount());
    std::map<uint32_t, std::vector<uint32_t>> dataOf;
    std::map<uint32_t, std::vector<uint8_t>> maskOf;
    for (int t = 1; t <= 5; ++t) {
        f.now += 33'333;
        f.SetPicture(t);
        // Each frame covers a band of its own, so the re-dirtied cells tell the frames apart.
        f.Dirty(0, uint32_t(t - 1) * 64, 640, 64);
        maskOf[uint32_t(t)] = f.cells.dirty;
        ASSERT_TRUE(f.layer->DecideAndSend(f.frame, true, kLevel0, 8'000'000, false, f.now));
        const auto messages = f.TakeQueue();
        dataOf[uint32_t(t)] = DataSequences(messages, uint32_t(t));
        std::set<uint32_t> drop;
        if (t == 3 || t == 5) drop.insert(dataOf[uint32_t(t)].front());
        f.layer->AcknowledgeFragments(rx.Receive(messages, drop));
    }
    EXPECT_EQ(f.cells.DirtyCount(), 0u);
    EXPECT_EQ(f.layer->historySize(), 5u);
    f.now += 50'000;
    f.layer->HandleLoss(std::vector<uint32_t>{dataOf[3].front(), dataOf[5].front()}, f.now);
    EXPECT_EQ(f.layer->historySize(), 2u);
    EXPECT_EQ(f.layer->lastGoodFrame(), 2u);
    EXPECT_TRUE(f.layer->recoveryNeeded());
    for (uint32_t c = 0; c < f.cells.cellCount(); ++c) {
        const bool expected = maskOf[3][c] || maskOf[4][c] || maskOf[5][c];
        EXPECT_EQ(f.cells.dirty[c] != 0, expected) << "cell " << c;
    }
    // A late acknowledgement of a dropped frame changes nothing.
    f.layer->AcknowledgeFragments(dataOf[4]);
    EXPECT_EQ(f.layer->historySize(), 2u);
}

// Refinement: at level 3 (hold during motion) nothing is refined while more than max(8, cells/50)
// cells changed recently; once things are quiet the oldest lossy cells go first.
TEST(HostVideoLayer, RefinementWaitsForQuietAtLevelThree) {
    ScopedEnv env({"BRELIN_FORCE_VIDEO"});
    LogCapture logs;
    Fixture f;  // 10 x 6 = 60 cells: the motion threshold is 8
    f.now += 33'333;
    f.SetPicture(1);
    f.Dirty(0, 0, 640, 128);  // 20 cells
    const uint64_t first = f.now;
    ASSERT_TRUE(f.layer->DecideAndSend(f.frame, true, kLevel3, 8'000'000, false, f.now));
    f.now += 200'000;
    f.SetPicture(2);
    f.Dirty(0, 128, 640, 64);  // 10 more
    ASSERT_TRUE(f.layer->DecideAndSend(f.frame, true, kLevel3, 8'000'000, false, f.now));
    EXPECT_EQ(f.cells.lossyCount, 30u);

    // 1.1 s after the first frame: its 20 cells are old enough, but 10 cells changed 0.9 s ago.
    const uint64_t check = first + 1'100'000;
    EXPECT_TRUE(f.layer->SelectRefinement(100, kLevel3, check).empty());
    // The same moment at a level that refines during motion.
    QualityLevelRow moving = kLevel3;
    moving.holdRefinementDuringMotion = false;
    const auto some = f.layer->SelectRefinement(5, moving, check);
    ASSERT_EQ(some.size(), 5u);
    for (uint32_t c : some) EXPECT_LT(c, 20u) << "only cells of the first frame are old enough";
    // Quiet: everything, oldest first.
    const auto all = f.layer->SelectRefinement(100, kLevel3, first + 1'300'000);
    ASSERT_EQ(all.size(), 30u);
    EXPECT_TRUE(std::is_sorted(all.begin(), all.begin() + 20));
    EXPECT_GE(all[20], 20u);
    EXPECT_TRUE(logs.Contains("Refining 5 video cells to lossless (30 still lossy)."));
}

// A lossy link for a few hundred frames: every data fragment is lost with some probability, the
// viewer decodes only what it can (in order, or an IDR, or an LTR recovery frame whose reference it
// decoded), and whatever it decodes must be exactly what a decoder that got the whole stream shows.
// A recovery frame that named a reference the viewer did not hold would break this.
TEST(HostVideoLayer, LossyLinkRecoveryFramesDecodeLikeTheFullStream) {
    ScopedEnv env({"BRELIN_FORCE_VIDEO"});
    Fixture f(320, 192, kCapBase | kCapVideoLayer | kCapLtrRecovery);  // no parity: losses stay losses
    f.viewer.viewerRttUs = 150'000;                                    // lost frames are given up at once
    Receiver receiver(f.cells.cellCount());
    TestH264Decoder full, lossy;
    std::map<uint32_t, DecodedPicture> expected;
    std::set<uint32_t> decoded;
    uint32_t lastDecoded = 0;
    bool chain = false;  // the last frame handed to the lossy decoder followed its predecessor
    uint32_t seed = 2024;
    size_t ltrRecoveries = 0, idrs = 0, compared = 0;
    for (int t = 1; t <= 240; ++t) {
        if (!f.Step(t % 40, kLevel0, 8'000'000)) continue;  // the block keeps moving
        const auto messages = f.TakeQueue();
        std::set<uint32_t> drop;
        for (const QueuedMessage& m : messages) {
            seed = seed * 1664525 + 1013904223;
            if ((seed >> 24) < 20) drop.insert(m.sequence);  // about 8 % of fragments
        }
        // The whole stream (without the copies of resent fragments), for the reference decoder.
        Receiver all(f.cells.cellCount());
        all.Receive(messages);
        for (const ReceivedFrame& r : all.Complete()) expected[r.number] = Decode(full, r);

        f.layer->AcknowledgeFragments(receiver.Receive(messages, drop));
        for (const ReceivedFrame& r : receiver.Complete()) {
            const bool idr = r.flags & kFrameFlagIdr;
            const bool recovery = (r.flags & kFrameFlagLtrRecovery) && r.ltrReference && decoded.count(*r.ltrReference);
            const bool next = chain && r.number == lastDecoded + 1;
            if (!idr && !recovery && !next) {
                chain = false;
                continue;
            }
            ltrRecoveries += recovery && !next;
            idrs += idr;
            ASSERT_TRUE(expected.count(r.number)) << r.number;
            EXPECT_TRUE(Decode(lossy, r) == expected[r.number]) << "frame " << r.number;
            ++compared;
            decoded.insert(r.number);
            lastDecoded = r.number;
            chain = true;
        }
        const std::vector<uint32_t> lost(drop.begin(), drop.end());
        f.now += 1'000;
        f.layer->HandleLoss(lost, f.now);
    }
    EXPECT_GT(ltrRecoveries, 0u) << "the run had LTR recoveries";
    EXPECT_GT(compared, 100u);
    std::printf("%zu frames decoded by the lossy viewer, %zu after LTR recovery, %zu IDRs\n", compared, ltrRecoveries,
                idrs);
}
