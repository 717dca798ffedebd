#pragma once

// A test-only H.264 decoder on libavcodec, set up as the viewer sets up its own (low delay, slice
// threads), that returns each decoded picture as I420 planes.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace orlith::test {

struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;  // tightly packed: width, width / 2, width / 2 per row
    bool operator==(const DecodedPicture&) const = default;
};

class TestH264Decoder {
public:
    TestH264Decoder() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!ctx_) return;
        ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        ctx_->thread_type = FF_THREAD_SLICE;
        ctx_->thread_count = 2;
        if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~TestH264Decoder() {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&ctx_);
    }
    TestH264Decoder(const TestH264Decoder&) = delete;
    TestH264Decoder& operator=(const TestH264Decoder&) = delete;

    bool ok() const { return ctx_ && frame_ && packet_; }

    // One access unit in; the pictures it completes out (low delay: normally exactly one).
    bool Decode(std::span<const uint8_t> accessUnit, std::vector<DecodedPicture>& out) {
        if (!ok()) return false;
        buffer_.assign(accessUnit.begin(), accessUnit.end());
        buffer_.resize(accessUnit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet_->data = buffer_.data();
        packet_->size = static_cast<int>(accessUnit.size());
        if (avcodec_send_packet(ctx_, packet_) < 0) return false;
        while (avcodec_receive_frame(ctx_, frame_) == 0) {
            if (frame_->format != AV_PIX_FMT_YUV420P) return false;
            DecodedPicture p;
            p.width = frame_->width;
            p.height = frame_->height;
            Copy(p.y, frame_->data[0], frame_->linesize[0], p.width, p.height);
            Copy(p.u, frame_->data[1], frame_->linesize[1], p.width / 2, p.height / 2);
            Copy(p.v, frame_->data[2], frame_->linesize[2], p.width / 2, p.height / 2);
            out.push_back(std::move(p));
            av_frame_unref(frame_);
        }
        return true;
    }

private:
    static void Copy(std::vector<uint8_t>& dst, const uint8_t* src, int stride, int w, int h) {
        dst.resize(static_cast<size_t>(w) * h);
        for (int r = 0; r < h; ++r)
            std::memcpy(dst.data() + static_cast<size_t>(r) * w, src + static_cast<ptrdiff_t>(r) * stride, w);
    }

    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    std::vector<uint8_t> buffer_;
};

}  // namespace orlith::test
