#include "support/TestH264Encoder.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

namespace orlith::test {

I420Picture MovingPicture(uint32_t width, uint32_t height, int t) {
    I420Picture p;
    p.width = width;
    p.height = height;
    p.bytes.resize(size_t{width} * height * 3 / 2);
    const int boxX = 40 + t * 8, boxY = 40 + t * 4;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            int v = 30 + static_cast<int>((x + y + static_cast<uint32_t>(t) * 3) % 160);
            if (static_cast<int>(x) >= boxX && static_cast<int>(x) < boxX + 96 && static_cast<int>(y) >= boxY &&
                static_cast<int>(y) < boxY + 64)
                v = 220;
            p.bytes[size_t{y} * width + x] = static_cast<uint8_t>(v);
        }
    }
    uint8_t* u = p.bytes.data() + size_t{width} * height;
    uint8_t* v = u + size_t{width / 2} * (height / 2);
    for (uint32_t y = 0; y < height / 2; ++y) {
        for (uint32_t x = 0; x < width / 2; ++x) {
            u[size_t{y} * (width / 2) + x] = static_cast<uint8_t>(90 + (x + static_cast<uint32_t>(t)) % 60);
            v[size_t{y} * (width / 2) + x] = static_cast<uint8_t>(150 - (y + static_cast<uint32_t>(t)) % 50);
        }
    }
    return p;
}

struct TestH264Encoder::Impl {
    ISVCEncoder* encoder = nullptr;
    uint32_t width = 0, height = 0;
    long long time = 0;

    ~Impl() {
        if (encoder) {
            encoder->Uninitialize();
            WelsDestroySVCEncoder(encoder);
        }
    }
    // The id the encoder checks feedback against: one past that of the IDR it wrote last.
    unsigned idrPicId = 0;
};

namespace {
void Quiet(void*, int, const char*) {}
}  // namespace

TestH264Encoder::TestH264Encoder() : impl_(std::make_unique<Impl>()) {}
TestH264Encoder::~TestH264Encoder() = default;

bool TestH264Encoder::Initialize(uint32_t width, uint32_t height, int bitrate, int slices) {
    impl_ = std::make_unique<Impl>();
    if (WelsCreateSVCEncoder(&impl_->encoder) != 0 || !impl_->encoder) return false;
    WelsTraceCallback quiet = &Quiet;
    impl_->encoder->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &quiet);
    SEncParamExt p;
    impl_->encoder->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(width);
    p.iPicHeight = static_cast<int>(height);
    p.iTargetBitrate = bitrate;
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = 30;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = static_cast<int>(width);
    layer.iVideoHeight = static_cast<int>(height);
    layer.fFrameRate = 30;
    layer.iSpatialBitrate = bitrate;
    layer.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    layer.sSliceArgument.uiSliceMode = slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = static_cast<unsigned>(std::max(slices, 1));
    p.bEnableLongTermReference = true;
    p.iLTRRefNum = 2;
    p.iLtrMarkPeriod = 30;
    p.uiIntraPeriod = 0;
    p.iMultipleThreadIdc = 1;
    p.bEnableFrameSkip = false;
    if (impl_->encoder->InitializeExt(&p) != 0) return false;
    int format = videoFormatI420;
    impl_->encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    impl_->width = width;
    impl_->height = height;
    return true;
}

EncodedPicture TestH264Encoder::Encode(const I420Picture& picture, bool forceIdr) {
    EncodedPicture out;
    if (!impl_->encoder || picture.width != impl_->width || picture.height != impl_->height) return out;
    if (forceIdr) impl_->encoder->ForceIntraFrame(true);
    SSourcePicture src{};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = static_cast<int>(picture.width);
    src.iPicHeight = static_cast<int>(picture.height);
    src.iStride[0] = static_cast<int>(picture.width);
    src.iStride[1] = src.iStride[2] = static_cast<int>(picture.width / 2);
    src.pData[0] = const_cast<uint8_t*>(picture.y());
    src.pData[1] = const_cast<uint8_t*>(picture.u());
    src.pData[2] = const_cast<uint8_t*>(picture.v());
    src.uiTimeStamp = impl_->time;
    impl_->time += 33;
    SFrameBSInfo info{};
    if (impl_->encoder->EncodeFrame(&src, &info) != 0 || info.eFrameType == videoFrameTypeSkip) return out;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        size_t size = 0;
        for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
        out.accessUnit.insert(out.accessUnit.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    out.idr = info.eFrameType == videoFrameTypeIDR;
    // openh264 advances its IDR id as soon as it has written an IDR.
    if (out.idr) ++impl_->idrPicId;
    return out;
}

void TestH264Encoder::ConfirmLongTermReference(int frameNum) {
    SLTRMarkingFeedback fb{};
    fb.uiFeedbackType = LTR_MARKING_SUCCESS;
    fb.uiIDRPicId = impl_->idrPicId;
    fb.iLTRFrameNum = frameNum;
    fb.iLayerId = 0;
    impl_->encoder->SetOption(ENCODER_LTR_MARKING_FEEDBACK, &fb);
}

void TestH264Encoder::RequestRecovery(int lastCorrectFrameNum, int currentFrameNum) {
    SLTRRecoverRequest request{};
    request.uiFeedbackType = LTR_RECOVERY_REQUEST;
    request.uiIDRPicId = impl_->idrPicId;
    request.iLastCorrectFrameNum = lastCorrectFrameNum;
    request.iCurrentFrameNum = currentFrameNum;
    request.iLayerId = 0;
    impl_->encoder->SetOption(ENCODER_LTR_RECOVERY_REQUEST, &request);
}

}  // namespace orlith::test
