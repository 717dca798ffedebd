#include "TestH264.h"

#include <wels/codec_api.h>

#include <cstring>

namespace orlith::test {

struct TestH264Encoder::State {
    ISVCEncoder* encoder = nullptr;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> y, u, v;
    long long time = 0;
};

TestH264Encoder::TestH264Encoder() : state_(std::make_unique<State>()) {}

TestH264Encoder::~TestH264Encoder() {
    if (state_->encoder) {
        state_->encoder->Uninitialize();
        WelsDestroySVCEncoder(state_->encoder);
    }
}

bool TestH264Encoder::Initialize(uint32_t width, uint32_t height) {
    if (WelsCreateSVCEncoder(&state_->encoder) != 0 || !state_->encoder) return false;
    SEncParamBase p{};
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = static_cast<int>(width);
    p.iPicHeight = static_cast<int>(height);
    p.iTargetBitrate = 5000000;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = 60;
    if (state_->encoder->Initialize(&p) != 0) return false;
    int trace = WELS_LOG_QUIET;
    state_->encoder->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    state_->width = width;
    state_->height = height;
    state_->y.resize(size_t{width} * height);
    state_->u.resize(size_t{width / 2} * (height / 2));
    state_->v.resize(state_->u.size());
    return true;
}

std::vector<uint8_t> TestH264Encoder::Encode(const std::vector<uint8_t>& bgra, bool idr) {
    State& s = *state_;
    const uint32_t w = s.width, h = s.height;
    // BT.709 limited range, as the host's conversion.
    for (uint32_t yy = 0; yy < h; ++yy)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = bgra.data() + (size_t{yy} * w + x) * 4;
            const int b = p[0], g = p[1], r = p[2];
            s.y[size_t{yy} * w + x] = static_cast<uint8_t>(16 + ((47 * r + 157 * g + 16 * b + 128) >> 8));
            if ((x & 1) == 0 && (yy & 1) == 0) {
                const size_t c = size_t{yy / 2} * (w / 2) + x / 2;
                s.u[c] = static_cast<uint8_t>(128 + ((-26 * r - 86 * g + 112 * b + 128) >> 8));
                s.v[c] = static_cast<uint8_t>(128 + ((112 * r - 102 * g - 10 * b + 128) >> 8));
            }
        }
    if (idr) s.encoder->ForceIntraFrame(true);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = static_cast<int>(w);
    pic.iPicHeight = static_cast<int>(h);
    pic.iStride[0] = static_cast<int>(w);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(w / 2);
    pic.pData[0] = s.y.data();
    pic.pData[1] = s.u.data();
    pic.pData[2] = s.v.data();
    pic.uiTimeStamp = s.time += 16;
    SFrameBSInfo info{};
    std::vector<uint8_t> out;
    if (s.encoder->EncodeFrame(&pic, &info) != cmResultSuccess || info.eFrameType == videoFrameTypeSkip) return out;
    for (int l = 0; l < info.iLayerNum; ++l) {
        const SLayerBSInfo& layer = info.sLayerInfo[l];
        size_t size = 0;
        for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
        out.insert(out.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return out;
}

}  // namespace orlith::test
