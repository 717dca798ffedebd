#include "viewer_media/AvDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/LogLimiter.h"

namespace brelin {
namespace {

constexpr const char* kTag = "AvDecoder";
constexpr int kMaxSliceThreads = 4;
constexpr size_t kMaxSpareBuffers = 4;

// libavcodec's own messages (corrupt slices and the like, which a peer can cause on every frame).
void LibraryLog(void* avcl, int level, const char* format, va_list args) {
    if (level > AV_LOG_WARNING) return;
    static LogLimiter limiter("libavcodec");
    char line[512];
    int printPrefix = 1;
    av_log_format_line2(avcl, level, format, args, line, sizeof(line), &printPrefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) limiter.Log(Debug, kTag, "libavcodec: " + text);
}

int SliceThreadCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(static_cast<int>(cores == 0 ? 1 : cores), 1, kMaxSliceThreads);
}

using ExecuteFn = int (*)(AVCodecContext*, int (*)(AVCodecContext*, void*), void*, int*, int, int);

}  // namespace

struct AvDecoder::Impl {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::vector<uint8_t> input;  // the access unit with its zeroed padding
    ExecuteFn execute = nullptr;
    // Slices that failed in the current call. With slice threads the h264 decoder runs its slices
    // through execute() and drops their results, so a corrupt slice would go unnoticed; the
    // wrapper below collects them.
    std::atomic<int> sliceErrors{0};
    AVPixelFormat unsupportedLogged = AV_PIX_FMT_NONE;
    // The stream's size and format lines: a peer can change them on every picture.
    LogLimiter sizeLog{"decoder stream dimensions"};
    LogLimiter formatLog{"decoded buffer format"};

    static int Execute(AVCodecContext* c, int (*func)(AVCodecContext*, void*), void* arg, int* ret, int count,
                       int size) {
        auto* self = static_cast<Impl*>(c->opaque);
        std::vector<int> results(static_cast<size_t>(std::max(count, 0)), 0);
        const int rc = self->execute(c, func, arg, results.data(), count, size);
        for (int i = 0; i < count; ++i) {
            if (ret) ret[i] = results[static_cast<size_t>(i)];
            if (results[static_cast<size_t>(i)] < 0) self->sliceErrors.fetch_add(1, std::memory_order_relaxed);
        }
        return rc;
    }

    void Close() {
        if (frame) av_frame_free(&frame);
        if (packet) av_packet_free(&packet);
        if (context) avcodec_free_context(&context);
        execute = nullptr;
    }
};

AvDecoder::AvDecoder() = default;

AvDecoder::~AvDecoder() {
    Shutdown();
}

bool AvDecoder::initialized() const {
    return impl_ && impl_->context;
}

int AvDecoder::sliceThreads() const {
    return initialized() ? impl_->context->thread_count : 0;
}

bool AvDecoder::Initialize(uint32_t width, uint32_t height, void* device) {
    Shutdown();
    visibleWidth_ = width;
    visibleHeight_ = height;
    bufferWidth_ = 0;
    bufferHeight_ = 0;
    static std::once_flag logOnce;
    std::call_once(logOnce, [] { av_log_set_callback(LibraryLog); });

    if (!OpenCodec()) return false;
    if (device) Log(Info, kTag, "libavcodec has no GPU output here: CPU decode.");
    std::ostringstream s;
    s << "H.264 Decoder initialized (libavcodec " << impl_->context->codec->name << ", " << impl_->context->thread_count
      << " slice thread(s), CPU output, initial: " << width << "x" << height << ").";
    Log(Info, kTag, s.str());
    return true;
}

bool AvDecoder::OpenCodec() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) {
        Log(Error, kTag, "Failed to create H.264 decoder: libavcodec has no h264 decoder.");
        return false;
    }
    auto impl = std::make_unique<Impl>();
    impl->context = avcodec_alloc_context3(codec);
    impl->packet = av_packet_alloc();
    impl->frame = av_frame_alloc();
    if (!impl->context || !impl->packet || !impl->frame) {
        impl->Close();
        Log(Error, kTag, "Failed to create H.264 decoder: out of memory.");
        return false;
    }
    AVCodecContext* c = impl->context;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    c->thread_type = FF_THREAD_SLICE;
    c->thread_count = SliceThreadCount();
    c->max_pixels = int64_t{kMaxDecodedDimension} * kMaxDecodedDimension;
    c->opaque = impl.get();
    const int rc = avcodec_open2(c, codec, nullptr);
    if (rc < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(rc, text, sizeof(text));
        std::ostringstream s;
        s << "Failed to create H.264 decoder: " << text << ".";
        Log(Error, kTag, s.str());
        impl->Close();
        return false;
    }
    // The context's own execute is set by avcodec_open2; the caller may replace it.
    impl->execute = c->execute;
    c->execute = &Impl::Execute;
    impl_ = std::move(impl);
    return true;
}

bool AvDecoder::DecodePacket(const uint8_t* data, size_t length, uint64_t timestamp, uint32_t width, uint32_t height,
                             std::vector<OutputFrame>& output) {
    if (!initialized() || !data || length == 0 ||
        length > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return false;
    if (width != 0 && height != 0 && (width != visibleWidth_ || height != visibleHeight_)) {
        std::ostringstream s;
        s << "Updating decoder stream dimensions to " << width << "x" << height;
        impl_->sizeLog.Log(Info, kTag, s.str());
        visibleWidth_ = width;
        visibleHeight_ = height;
    }
    lastInputTimestamp_ = timestamp;

    Impl& d = *impl_;
    // The bitstream reader may read past the end in large words: the padding must be zero.
    d.input.resize(length + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(d.input.data(), data, length);
    std::memset(d.input.data() + length, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    av_packet_unref(d.packet);
    d.packet->data = d.input.data();
    d.packet->size = static_cast<int>(length);
    d.packet->pts = static_cast<int64_t>(timestamp & 0x7FFFFFFFFFFFFFFFull);

    d.sliceErrors.store(0, std::memory_order_relaxed);
    const size_t first = output.size();
    int rc = avcodec_send_packet(d.context, d.packet);
    if (rc == AVERROR(EAGAIN)) {
        // Not expected in low-delay mode; take what waits, then submit again.
        if (!TakePictures(output)) rc = AVERROR_INVALIDDATA;
        if (rc == AVERROR(EAGAIN)) rc = avcodec_send_packet(d.context, d.packet);
    }
    d.packet->data = nullptr;
    d.packet->size = 0;
    bool ok = rc >= 0;
    if (ok) ok = TakePictures(output);
    if (d.sliceErrors.load(std::memory_order_relaxed) > 0) ok = false;
    if (!ok) {
        // What a damaged unit produced is not shown; its buffers are kept for reuse.
        for (size_t i = first; i < output.size(); ++i) Recycle(std::move(output[i]));
        output.resize(first);
    }
    return ok;
}

bool AvDecoder::TakePictures(std::vector<OutputFrame>& output) {
    Impl& d = *impl_;
    for (;;) {
        const int rc = avcodec_receive_frame(d.context, d.frame);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
        if (rc < 0) return false;
        const AVFrame& f = *d.frame;
        const auto format = static_cast<AVPixelFormat>(f.format);
        if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) {
            if (d.unsupportedLogged != format) {
                d.unsupportedLogged = format;
                const char* name = av_get_pix_fmt_name(format);
                std::ostringstream s;
                s << "Unsupported decoded picture format " << (name ? name : "unknown") << "; dropping the picture.";
                d.formatLog.Log(Warn, kTag, s.str());
            }
            av_frame_unref(d.frame);
            return false;
        }
        const uint32_t w = static_cast<uint32_t>(f.width), h = static_cast<uint32_t>(f.height);
        if (w == 0 || h == 0 || w > kMaxDecodedDimension || h > kMaxDecodedDimension) {
            av_frame_unref(d.frame);
            return false;
        }
        if (w != bufferWidth_ || h != bufferHeight_) {
            bufferWidth_ = w;
            bufferHeight_ = h;
            std::ostringstream s;
            s << "Decoded buffer format: " << w << "x" << h << ", stride: " << f.linesize[0]
              << " (visible stream: " << visibleWidth_ << "x" << visibleHeight_ << ")";
            d.formatLog.Log(Info, kTag, s.str());
        }

        OutputFrame out;
        if (!spare_.empty()) {
            out.nv12 = std::move(spare_.back());
            spare_.pop_back();
        }
        const size_t lumaBytes = size_t{w} * h;
        const uint32_t chromaRows = h / 2;
        out.nv12.resize(lumaBytes + size_t{w} * chromaRows);
        uint8_t* dst = out.nv12.data();
        for (uint32_t y = 0; y < h; ++y) {
            std::memcpy(dst + size_t{y} * w, f.data[0] + static_cast<ptrdiff_t>(y) * f.linesize[0], w);
        }
        // Interleave the two half-size chroma planes; an odd width leaves one byte per row at 128.
        uint8_t* uv = dst + lumaBytes;
        const uint32_t pairs = w / 2;
        for (uint32_t y = 0; y < chromaRows; ++y) {
            const uint8_t* u = f.data[1] + static_cast<ptrdiff_t>(y) * f.linesize[1];
            const uint8_t* v = f.data[2] + static_cast<ptrdiff_t>(y) * f.linesize[2];
            uint8_t* row = uv + size_t{y} * w;
            for (uint32_t i = 0; i < pairs; ++i) {
                row[2 * i] = u[i];
                row[2 * i + 1] = v[i];
            }
            if (w & 1) row[w - 1] = 128;
        }
        out.width = w;
        out.height = h;
        out.timestamp = f.pts != AV_NOPTS_VALUE ? static_cast<uint64_t>(f.pts) : lastInputTimestamp_;
        out.decodeTimeUs = SteadyMicros();
        av_frame_unref(d.frame);
        output.push_back(std::move(out));
    }
}

void AvDecoder::Recycle(OutputFrame&& frame) {
    if (frame.nv12.capacity() == 0 || spare_.size() >= kMaxSpareBuffers) return;
    frame.nv12.clear();
    spare_.push_back(std::move(frame.nv12));
}

void AvDecoder::Shutdown() {
    if (impl_) impl_->Close();
    impl_.reset();
    spare_.clear();
}

}  // namespace brelin
