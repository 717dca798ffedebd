#include "host_media/OpenH264Encoder.h"

// openh264's headers put generic names (bool helpers, enums such as videoFormatI420) in the global
// namespace: they stay inside this file.
#include <wels/codec_api.h>
#include <wels/codec_ver.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <pthread.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "base/Clock.h"
#include "base/Env.h"
#include "base/Log.h"
#include "host_media/H264SliceHeaders.h"
#include "host_media/I420Conversion.h"

namespace brelin {

namespace {

constexpr const char* kTag = "OpenH264Encoder";
// A marking period no session reaches: openh264 marks only when this class arms a mark.
constexpr unsigned kNoMarkPeriod = 1u << 30;
// A mark request stays armed for this many pictures (openh264 can take one picture to re-enable
// marking after a failed mark is reported).
constexpr int kMarkArmedPictures = 2;
constexpr int kMaxParseWarnings = 5;

std::string Hex(long v) {
    std::ostringstream s;
    s << "0x" << std::hex << static_cast<unsigned long>(v);
    return s.str();
}

// openh264's lines read "[OpenH264] this = 0x..., Warning:text"; only the text is kept. Its
// warnings are notes about its own state (LTR marking, rate control without frame skipping), so
// they go to the debug level; errors stay errors.
void TraceToLog(void*, int level, const char* message) {
    if (!message) return;
    std::string_view text(message);
    for (const char* kind : {"Error:", "Warning:", "Info:", "Debug:", "Detail:"}) {
        const size_t at = text.find(kind);
        if (at != std::string_view::npos) {
            text.remove_prefix(at + std::strlen(kind));
            break;
        }
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::ostringstream s;
    s << "openh264: " << text;
    Log(level <= WELS_LOG_ERROR ? Error : Debug, kTag, s.str());
}

// a is after b in frame_num order (modulo the frame_num range).
bool FrameNumAfter(uint32_t a, uint32_t b, uint32_t log2Max) {
    const uint32_t mask = (log2Max >= 32) ? 0xffffffffu : ((1u << log2Max) - 1);
    const uint32_t d = (a - b) & mask;
    return d != 0 && d < (mask >> 1) + 1;
}

// Helper threads that take shares of the colour conversion: openh264's own threads are idle
// while it runs, and one thread alone takes about a millisecond and a half for 1080p.
class RowWorkers {
public:
    explicit RowWorkers(unsigned helpers) : parts_(helpers + 1) {
        threads_.reserve(helpers);
        for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this, i] { Loop(i); });
    }
    ~RowWorkers() {
        {
            std::lock_guard<std::mutex> l(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    RowWorkers(const RowWorkers&) = delete;
    RowWorkers& operator=(const RowWorkers&) = delete;

    unsigned parts() const { return parts_; }

    // Runs job(part) for every part, the calling thread taking the last one; returns when all ran.
    void Run(const std::function<void(unsigned)>& job) {
        {
            std::lock_guard<std::mutex> l(mutex_);
            job_ = &job;
            pending_ = parts_ - 1;
            ++generation_;
        }
        wake_.notify_all();
        job(parts_ - 1);
        std::unique_lock<std::mutex> l(mutex_);
        done_.wait(l, [&] { return pending_ == 0; });
        job_ = nullptr;
    }

private:
    void Loop(unsigned part) {
        pthread_setname_np(pthread_self(), "orlith-i420");
        uint64_t seen = 0;
        while (true) {
            const std::function<void(unsigned)>* job = nullptr;
            {
                std::unique_lock<std::mutex> l(mutex_);
                wake_.wait(l, [&] { return stop_ || generation_ != seen; });
                if (stop_) return;
                seen = generation_;
                job = job_;
            }
            (*job)(part);
            std::lock_guard<std::mutex> l(mutex_);
            if (--pending_ == 0) done_.notify_one();
        }
    }

    const unsigned parts_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(unsigned)>* job_ = nullptr;
    unsigned pending_ = 0;
    uint64_t generation_ = 0;
    bool stop_ = false;
};

}  // namespace

struct OpenH264Encoder::Impl {
    // openh264's long-term reference as this class knows it from the stream and its own calls.
    struct Ltr {
        bool present = false;
        bool confirmed = false;       // openh264 holds it as received
        bool confirmPending = false;  // marking feedback sent, applied after the next picture
        uint32_t frameNum = 0;        // frame_num of the stored picture
        uint32_t markFrameNum = 0;    // frame_num of the picture whose header stored it
    };

    Options options;
    unsigned threads = 1;
    std::unique_ptr<RowWorkers> rowWorkers;  // threads - 1 helpers, while initialised
    ISVCEncoder* encoder = nullptr;
    SwsContext* scaler = nullptr;
    uint32_t sourceWidth = 0, sourceHeight = 0;
    uint32_t encodeWidth = 0, encodeHeight = 0;
    uint32_t frameRate = 60;
    uint32_t bitRate = 6'000'000;
    uint64_t lastRateChange = 0;
    bool rateChangedOnce = false;
    int ltrSlots = 0;
    uint64_t samples = 0;
    std::vector<uint8_t> sourceI420;
    std::vector<uint8_t> scaledI420;
    std::vector<uint8_t> sequenceHeader;
    H264SliceHeaderReader reader;
    int parseWarnings = 0;

    std::array<Ltr, 2> ltr{};
    int outstandingMark = -1;  // slot of a mark openh264 waits for feedback on
    bool markArmed = false;
    int markArmedFor = 0;
    unsigned markPeriod = kNoMarkPeriod;
    uint32_t idrPicId = 0;
    uint32_t lastFrameNum = 0;
    uint32_t log2MaxFrameNum = 4;

    uint64_t Now() const { return options.clock ? options.clock() : SteadyMicros(); }

    void ForgetLtrs() {
        ltr = {};
        outstandingMark = -1;
        markArmed = false;
        markArmedFor = 0;
    }

    void SetMarkPeriod(unsigned period) {
        if (period == markPeriod) return;
        markPeriod = period;
        encoder->SetOption(ENCODER_LTR_MARKING_PERIOD, &markPeriod);
    }

    void SendMarkingFeedback(int slot, bool success) {
        SLTRMarkingFeedback fb{};
        fb.uiFeedbackType = success ? LTR_MARKING_SUCCESS : LTR_MARKING_FAILED;
        fb.uiIDRPicId = idrPicId;
        fb.iLTRFrameNum = static_cast<int>(ltr[slot].frameNum);
        fb.iLayerId = 0;
        encoder->SetOption(ENCODER_LTR_MARKING_FEEDBACK, &fb);
    }

    bool ApplyBitRate() {
        if (!encoder) return false;
        SBitrateInfo info{};
        info.iLayer = SPATIAL_LAYER_ALL;
        info.iBitrate = static_cast<int>(bitRate);
        return encoder->SetOption(ENCODER_OPTION_BITRATE, &info) == cmResultSuccess;
    }

    bool Configure(bool mainProfile, int& rc);
    void UpdateLtrState(const H264ReferenceInfo& info, int recoverySlot);
};

bool OpenH264Encoder::Impl::Configure(bool mainProfile, int& rc) {
    SEncParamExt p;
    encoder->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(encodeWidth);
    p.iPicHeight = static_cast<int>(encodeHeight);
    p.iTargetBitrate = static_cast<int>(bitRate);
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(frameRate);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.uiIntraPeriod = 0;  // no periodic key frames
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bPrefixNalAddingCtrl = false;
    p.bSimulcastAVC = false;
    p.iPaddingFlag = 0;
    p.iEntropyCodingModeFlag = mainProfile ? 1 : 0;
    p.bEnableFrameSkip = false;  // every picture the session asks for is encoded
    p.bEnableDenoise = false;
    p.bEnableSceneChangeDetect = false;  // key frames only when asked for
    p.bEnableBackgroundDetection = true;
    p.bEnableAdaptiveQuant = true;
    p.iComplexityMode = LOW_COMPLEXITY;
    p.iLoopFilterDisableIdc = 0;
    p.iMultipleThreadIdc = static_cast<unsigned short>(threads);
    p.bUseLoadBalancing = false;
    if (ltrSlots > 0) {
        p.bEnableLongTermReference = true;
        p.iLTRRefNum = 2;
        p.iLtrMarkPeriod = kNoMarkPeriod;
    } else {
        p.bEnableLongTermReference = false;
        p.iLTRRefNum = 0;
    }
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(encodeWidth);
    layer.iVideoHeight = static_cast<int>(encodeHeight);
    layer.fFrameRate = static_cast<float>(frameRate);
    layer.iSpatialBitrate = static_cast<int>(bitRate);
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.uiProfileIdc = mainProfile ? PRO_MAIN : PRO_BASELINE;
    layer.uiLevelIdc = LEVEL_UNKNOWN;
    if (threads > 1) {
        layer.sSliceArgument.uiSliceMode = SM_FIXEDSLCNUM_SLICE;
        layer.sSliceArgument.uiSliceNum = threads;
    } else {
        layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
        layer.sSliceArgument.uiSliceNum = 1;
    }
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = false;  // 16 to 235
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_BT709;
    layer.uiTransferCharacteristics = TRC_BT709;
    layer.uiColorMatrix = CM_BT709;
    rc = encoder->InitializeExt(&p);
    return rc == cmResultSuccess;
}

void OpenH264Encoder::Impl::UpdateLtrState(const H264ReferenceInfo& info, int recoverySlot) {
    // Marking feedback sent before this picture took effect after it: openh264 then holds that
    // LTR as received and drops every other one.
    for (int s = 0; s < 2; ++s) {
        if (!ltr[s].confirmPending) continue;
        ltr[s].confirmPending = false;
        if (!ltr[s].present) continue;
        ltr[s].confirmed = true;
        ltr[1 - s] = {};
        if (outstandingMark == s || outstandingMark == 1 - s) outstandingMark = -1;
    }
    if (info.idr) {
        // openh264 keeps every IDR as long-term index 0 and counts it as received.
        ForgetLtrs();
        ltr[0] = {true, true, false, info.frameNum, info.frameNum};
        idrPicId = info.idrPicId;
    } else {
        for (int s = 0; s < 2; ++s)
            if (info.allReleased || (info.longTermReleasedMask & (1u << s))) {
                ltr[s] = {};
                if (outstandingMark == s) outstandingMark = -1;
            }
        if (recoverySlot >= 0 && !info.otherReferences && info.longTermUsedMask == (1u << recoverySlot)) {
            // After a recovery picture openh264 drops the LTRs marked after its reference.
            const uint32_t refMark = ltr[recoverySlot].markFrameNum;
            for (int s = 0; s < 2; ++s)
                if (s != recoverySlot && ltr[s].present &&
                    FrameNumAfter(ltr[s].markFrameNum, refMark, log2MaxFrameNum)) {
                    ltr[s] = {};
                    if (outstandingMark == s) outstandingMark = -1;
                }
        }
        if (info.storedLongTermIdx == 0 || info.storedLongTermIdx == 1) {
            const int s = info.storedLongTermIdx;
            ltr[s] = {true, false, false, info.storedFrameNum, info.frameNum};
            outstandingMark = s;
            markArmed = false;
        }
    }
    lastFrameNum = info.frameNum;
    log2MaxFrameNum = info.log2MaxFrameNum;
}

OpenH264Encoder::OpenH264Encoder() : OpenH264Encoder(Options{}) {}

OpenH264Encoder::OpenH264Encoder(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    unsigned t = impl_->options.threads;
    if (t == 0) t = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
    impl_->threads = std::min(t, 16u);
}

OpenH264Encoder::~OpenH264Encoder() {
    Shutdown();
}

bool OpenH264Encoder::Initialize(uint32_t sourceWidth, uint32_t sourceHeight, uint32_t frameRate, uint32_t bitRate,
                                 uint32_t encodeWidth, uint32_t encodeHeight, bool hardwareOnly) {
    Shutdown();
    Impl& m = *impl_;
    if (encodeWidth == 0) encodeWidth = sourceWidth;
    if (encodeHeight == 0) encodeHeight = sourceHeight;
    m.sourceWidth = sourceWidth;
    m.sourceHeight = sourceHeight;
    m.encodeWidth = encodeWidth;
    m.encodeHeight = encodeHeight;
    m.frameRate = std::clamp<uint32_t>(frameRate ? frameRate : 60, 1, 60);
    m.bitRate = std::max<uint32_t>(bitRate, 1);
    m.samples = 0;
    m.sequenceHeader.clear();
    m.reader.Reset();
    m.parseWarnings = 0;
    m.ForgetLtrs();
    m.markPeriod = kNoMarkPeriod;

    auto sizeOk = [](uint32_t w, uint32_t h) {
        return w >= 16 && h >= 16 && w % 2 == 0 && h % 2 == 0 && w <= 4096 && h <= 4096;
    };
    if (!sizeOk(sourceWidth, sourceHeight) || !sizeOk(encodeWidth, encodeHeight)) {
        std::ostringstream s;
        s << "Unsupported size for the H.264 encoder: source " << sourceWidth << "x" << sourceHeight << ", encode "
          << encodeWidth << "x" << encodeHeight << " (even, 16 to 4096).";
        Log(Error, kTag, s.str());
        return false;
    }
    if (hardwareOnly) {
        Log(Warn, kTag, "No usable hardware H.264 encoder on the capture adapter.");
        return false;
    }

    if (WelsCreateSVCEncoder(&m.encoder) != 0 || !m.encoder) {
        m.encoder = nullptr;
        Log(Error, kTag, "Failed to create the openh264 encoder.");
        return false;
    }
    int traceLevel = WELS_LOG_WARNING;
    m.encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);
    WelsTraceCallback callback = &TraceToLog;
    m.encoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK, reinterpret_cast<void*>(&callback));

    m.ltrSlots = EnvIsSet("BRELIN_NO_LTR") ? 0 : 2;
    int rc = 0;
    bool mainProfile = true;
    if (!m.Configure(true, rc)) {
        Log(Warn, kTag, "Main profile rejected (" + Hex(rc) + "). Falling back to Baseline profile.");
        mainProfile = false;
        if (!m.Configure(false, rc)) {
            Log(Error, kTag, "Failed to configure openh264: " + Hex(rc));
            Shutdown();
            return false;
        }
    }
    int format = videoFormatI420;
    m.encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);

    if (m.threads > 1) m.rowWorkers = std::make_unique<RowWorkers>(m.threads - 1);
    const size_t sourceBytes = size_t{sourceWidth} * sourceHeight * 3 / 2;
    m.sourceI420.assign(sourceBytes, 0);
    if (encodeWidth != sourceWidth || encodeHeight != sourceHeight) {
        m.scaler = sws_getContext(static_cast<int>(sourceWidth), static_cast<int>(sourceHeight), AV_PIX_FMT_YUV420P,
                                  static_cast<int>(encodeWidth), static_cast<int>(encodeHeight), AV_PIX_FMT_YUV420P,
                                  SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!m.scaler) {
            std::ostringstream s;
            s << "Scaled encode needs libswscale: no scaler from " << sourceWidth << "x" << sourceHeight << " to "
              << encodeWidth << "x" << encodeHeight << ".";
            Log(Error, kTag, s.str());
            Shutdown();
            return false;
        }
        m.scaledI420.assign(size_t{encodeWidth} * encodeHeight * 3 / 2, 0);
    }

    SFrameBSInfo headers{};
    if (m.encoder->EncodeParameterSets(&headers) == cmResultSuccess) {
        for (int l = 0; l < headers.iLayerNum; ++l) {
            const SLayerBSInfo& layer = headers.sLayerInfo[l];
            size_t bytes = 0;
            for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<size_t>(layer.pNalLengthInByte[n]);
            m.sequenceHeader.insert(m.sequenceHeader.end(), layer.pBsBuf, layer.pBsBuf + bytes);
        }
    }

    const OpenH264Version v = WelsGetCodecVersion();
    {
        std::ostringstream s;
        s << "Using software H.264 encoder: openh264 " << v.uMajor << "." << v.uMinor << "." << v.uRevision << " ("
          << (mainProfile ? "Main" : "Baseline") << " profile, " << m.threads
          << (m.threads == 1 ? " thread" : " threads") << ")";
        Log(Info, kTag, s.str());
    }
    {
        std::ostringstream s;
        s << "Rate control: bit rate mode, no frame skipping (" << m.bitRate << " bps)";
        Log(Info, kTag, s.str());
    }
    {
        std::ostringstream s;
        s << "H.264 Encoder initialized (software, sync, CPU I420 input, LTR slots " << m.ltrSlots << ", "
          << encodeWidth << "x" << encodeHeight << " @ " << m.frameRate << "fps, "
          << static_cast<double>(m.bitRate) / 1'000'000.0 << " Mbps).";
        Log(Info, kTag, s.str());
    }
    return true;
}

bool OpenH264Encoder::Encode(const uint8_t* bgra, uint32_t width, uint32_t height, uint64_t timestamp,
                             std::vector<EncodedVideoFrame>& out, const EncodeOptions& options) {
    Impl& m = *impl_;
    if (!m.encoder || !bgra) return false;
    if (width != m.sourceWidth || height != m.sourceHeight) return false;

    uint8_t* src = m.sourceI420.data();
    const size_t sourceLuma = size_t{width} * height;
    const I420Planes planes{src, src + sourceLuma, src + sourceLuma + sourceLuma / 4, width, width / 2};
    if (m.rowWorkers) {
        // Bands of even rows, so that each band owns its chroma rows.
        const unsigned parts = m.rowWorkers->parts();
        const uint32_t band = ((height / parts) + 1) & ~1u;
        m.rowWorkers->Run([&](unsigned part) {
            const uint32_t first = std::min(height, part * band);
            const uint32_t last = part + 1 == parts ? height : std::min(height, first + band);
            if (first >= last) return;
            const I420Planes p{planes.y + size_t{first} * planes.yStride,
                               planes.u + size_t{first / 2} * planes.uvStride,
                               planes.v + size_t{first / 2} * planes.uvStride, planes.yStride, planes.uvStride};
            ConvertBgraToI420(bgra + size_t{first} * width * 4, size_t{width} * 4, width, last - first, p);
        });
    } else {
        ConvertBgraToI420(bgra, size_t{width} * 4, width, height, planes);
    }
    uint8_t* picture = src;
    if (m.scaler) {
        const uint8_t* srcPlanes[3] = {src, src + sourceLuma, src + sourceLuma + sourceLuma / 4};
        const int srcStrides[3] = {static_cast<int>(width), static_cast<int>(width / 2), static_cast<int>(width / 2)};
        uint8_t* dst = m.scaledI420.data();
        const size_t encodeLuma = size_t{m.encodeWidth} * m.encodeHeight;
        uint8_t* dstPlanes[3] = {dst, dst + encodeLuma, dst + encodeLuma + encodeLuma / 4};
        const int dstStrides[3] = {static_cast<int>(m.encodeWidth), static_cast<int>(m.encodeWidth / 2),
                                   static_cast<int>(m.encodeWidth / 2)};
        if (sws_scale(m.scaler, srcPlanes, srcStrides, 0, static_cast<int>(height), dstPlanes, dstStrides) <= 0) {
            Log(Error, kTag, "Scaling the picture to the encode size failed.");
            return false;
        }
        picture = dst;
    }

    // What openh264 is asked to do with long-term references for this picture.
    int recoverySlot = -1;
    if (options.keyFrame) {
        m.encoder->ForceIntraFrame(true);
        m.markArmed = false;
    } else if (m.ltrSlots > 0) {
        if (options.ltrUseMask != 0) {
            int slot = -1;
            for (int s = 0; s < m.ltrSlots; ++s)
                if (options.ltrUseMask & (1u << s)) {
                    slot = s;
                    break;
                }
            // Only a slot openh264 holds as received can serve; otherwise the picture is a plain P
            // picture and its LTR information says that no slot was used.
            if (slot >= 0 && m.ltr[slot].present && m.ltr[slot].confirmed) {
                SLTRRecoverRequest request{};
                request.uiFeedbackType = LTR_RECOVERY_REQUEST;
                request.uiIDRPicId = m.idrPicId;
                // The picture that stored the LTR counts as the last one decoded: openh264 keeps
                // LTRs marked up to it and drops the later ones.
                request.iLastCorrectFrameNum = static_cast<int>(m.ltr[slot].markFrameNum);
                request.iCurrentFrameNum = static_cast<int>(m.lastFrameNum);
                request.iLayerId = 0;
                m.encoder->SetOption(ENCODER_LTR_RECOVERY_REQUEST, &request);
                recoverySlot = slot;
            }
            m.markArmed = false;
        } else if (options.ltrMarkSlot >= 0 && options.ltrMarkSlot < m.ltrSlots) {
            // openh264 marks again only after feedback on its last mark; a mark still waiting
            // after the caller's marking interval is given up.
            if (m.outstandingMark >= 0) {
                m.SendMarkingFeedback(m.outstandingMark, false);
                m.ltr[m.outstandingMark] = {};
                m.outstandingMark = -1;
            }
            m.markArmed = true;
            m.markArmedFor = 0;
        }
    }
    if (m.ltrSlots > 0) m.SetMarkPeriod(m.markArmed ? 0 : kNoMarkPeriod);

    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = static_cast<int>(m.encodeWidth);
    pic.iPicHeight = static_cast<int>(m.encodeHeight);
    const size_t encodeLuma = size_t{m.encodeWidth} * m.encodeHeight;
    pic.iStride[0] = static_cast<int>(m.encodeWidth);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(m.encodeWidth / 2);
    pic.pData[0] = picture;
    pic.pData[1] = picture + encodeLuma;
    pic.pData[2] = picture + encodeLuma + encodeLuma / 4;
    pic.uiTimeStamp = static_cast<long long>(timestamp / 1000);

    SFrameBSInfo info{};
    const int rc = m.encoder->EncodeFrame(&pic, &info);
    ++m.samples;
    if (m.markArmed && ++m.markArmedFor >= kMarkArmedPictures) m.markArmed = false;
    if (rc != cmResultSuccess) {
        Log(Error, kTag, "EncodeFrame failed: " + Hex(rc));
        m.ForgetLtrs();
        return false;
    }
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) {
        Log(Warn, kTag, "openh264 produced no picture for the frame.");
        return false;
    }

    EncodedVideoFrame frame;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        size_t bytes = 0;
        for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<size_t>(layer.pNalLengthInByte[n]);
        frame.bytes.insert(frame.bytes.end(), layer.pBsBuf, layer.pBsBuf + bytes);
    }
    if (frame.bytes.empty()) {
        Log(Warn, kTag, "openh264 produced no picture for the frame.");
        return false;
    }
    frame.key = info.eFrameType == videoFrameTypeIDR;
    if (frame.key) ApplySequenceHeaderRule(frame.bytes, m.sequenceHeader);
    frame.width = m.encodeWidth;
    frame.height = m.encodeHeight;
    frame.timestamp = timestamp;

    H264ReferenceInfo refs;
    std::string why;
    if (m.reader.Read(frame.bytes, refs, &why)) {
        if (refs.idr != frame.key && m.parseWarnings < kMaxParseWarnings) {
            ++m.parseWarnings;
            Log(Warn, kTag, "openh264 reported a picture type its slice headers do not have.");
        }
        if (m.ltrSlots > 0) {
            m.UpdateLtrState(refs, recoverySlot);
            frame.ltrInfoPresent = true;
            if (refs.storedLongTermIdx == 0 || refs.storedLongTermIdx == 1)
                frame.ltrInfoLow = static_cast<uint16_t>(refs.storedLongTermIdx);
            // A picture that also predicts from short-term references does not decode from the
            // LTRs alone: it reports none.
            if (!refs.otherReferences) frame.ltrInfoHigh = static_cast<uint16_t>(refs.longTermUsedMask & 0x3);
        }
    } else {
        // Nothing is known of this picture's references: no LTR information, and no LTR is
        // assumed to be held any more.
        m.ForgetLtrs();
        if (m.parseWarnings < kMaxParseWarnings) {
            ++m.parseWarnings;
            Log(Warn, kTag, "Could not read the encoder's slice headers (" + why + "): no LTR information.");
        }
    }
    frame.outputTime = SteadyMicros();
    out.push_back(std::move(frame));
    return true;
}

bool OpenH264Encoder::SetTargetBitrate(uint32_t bitsPerSecond, uint32_t frameRate) {
    Impl& m = *impl_;
    if (frameRate != 0) {
        const uint32_t fps = std::clamp<uint32_t>(frameRate, 5, 60);
        if (fps != m.frameRate) {
            m.frameRate = fps;
            if (m.encoder) {
                float f = static_cast<float>(fps);
                m.encoder->SetOption(ENCODER_OPTION_FRAME_RATE, &f);
            }
        }
    }
    const uint64_t now = m.Now();
    if (bitsPerSecond == m.bitRate) return true;
    const bool recent = m.rateChangedOnce && now - m.lastRateChange < 500'000;
    if (bitsPerSecond >= m.bitRate / 100 * 80 && recent) return true;
    m.bitRate = std::max<uint32_t>(bitsPerSecond, 1);
    m.lastRateChange = now;
    m.rateChangedOnce = true;
    return m.ApplyBitRate();
}

void OpenH264Encoder::AcknowledgeLtr(int slot) {
    Impl& m = *impl_;
    if (!m.encoder || slot < 0 || slot >= m.ltrSlots) return;
    Impl::Ltr& l = m.ltr[slot];
    if (!l.present || l.confirmed || l.confirmPending) return;
    m.SendMarkingFeedback(slot, true);
    l.confirmPending = true;
}

void OpenH264Encoder::Shutdown() {
    Impl& m = *impl_;
    if (m.encoder) {
        m.encoder->Uninitialize();
        WelsDestroySVCEncoder(m.encoder);
        m.encoder = nullptr;
    }
    if (m.scaler) {
        sws_freeContext(m.scaler);
        m.scaler = nullptr;
    }
    m.rowWorkers.reset();
    m.ltrSlots = 0;
    m.sequenceHeader.clear();
    m.sourceI420.clear();
    m.sourceI420.shrink_to_fit();
    m.scaledI420.clear();
    m.scaledI420.shrink_to_fit();
    m.ForgetLtrs();
}

bool OpenH264Encoder::IsInitialized() const {
    return impl_->encoder != nullptr;
}
int OpenH264Encoder::LtrSlots() const {
    return impl_->ltrSlots;
}
uint32_t OpenH264Encoder::EncodeWidth() const {
    return impl_->encodeWidth;
}
uint32_t OpenH264Encoder::EncodeHeight() const {
    return impl_->encodeHeight;
}
uint32_t OpenH264Encoder::BitRate() const {
    return impl_->bitRate;
}
uint32_t OpenH264Encoder::FrameRate() const {
    return impl_->frameRate;
}
unsigned OpenH264Encoder::Threads() const {
    return impl_->threads;
}

void ApplySequenceHeaderRule(std::vector<uint8_t>& keyFrame, std::span<const uint8_t> sequenceHeader) {
    if (sequenceHeader.empty()) return;
    const size_t bound = std::min<size_t>(keyFrame.size(), 64);
    for (size_t j = 0; j + 4 < bound; ++j) {
        const uint8_t* b = keyFrame.data() + j;
        if (b[0] == 0 && b[1] == 0 && b[2] == 1 && (b[3] & 0x1f) == 7) return;
        if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1 && (b[4] & 0x1f) == 7) return;
    }
    keyFrame.insert(keyFrame.begin(), sequenceHeader.begin(), sequenceHeader.end());
}

}  // namespace brelin
