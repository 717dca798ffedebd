// orlith-codec: the cell codec from the command line.
//   encode IN.png OUT.tvl   the messages a host sends for a full refresh of the image
//   decode IN.tvl OUT.png   the image a viewer rebuilds from such messages
//   bench DIR [--json] [--png] [--workers N]
//                           per PNG in DIR: encoded bytes, encode and decode times, codec mix
//                           (--png adds the size of the image as a best-compression PNG)
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "TvlStream.h"
#include "base/Text.h"

using namespace brelin;
using namespace brelin::tool;

namespace {

// The report goes to the original standard output; the logger's console lines are sent to
// standard error so that they never mix with it (bench --json is read by scripts).
FILE* g_out = stdout;

void RedirectLogToStderr() {
    int fd = dup(STDOUT_FILENO);
    if (fd < 0) return;
    FILE* out = fdopen(fd, "w");
    if (!out) {
        close(fd);
        return;
    }
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    g_out = out;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "orlith-codec: %s\n", message.c_str());
    return 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: orlith-codec encode IN.png OUT.tvl\n"
                 "       orlith-codec decode IN.tvl OUT.png\n"
                 "       orlith-codec bench DIR [--json] [--png] [--workers N]\n");
    return 2;
}

bool LoadImage(const std::string& path, Image& image, std::string& error) {
    QImage q;
    if (!q.load(QString::fromStdString(path))) {
        error = "cannot read image " + path;
        return false;
    }
    q = q.convertToFormat(QImage::Format_RGB32);  // B, G, R, 255 in memory
    image.width = static_cast<uint32_t>(q.width());
    image.height = static_cast<uint32_t>(q.height());
    image.pixels.resize(size_t{image.width} * image.height * 4);
    for (uint32_t y = 0; y < image.height; ++y)
        std::memcpy(image.pixels.data() + size_t{y} * image.width * 4, q.constScanLine(static_cast<int>(y)),
                    size_t{image.width} * 4);
    return true;
}

QImage ToQImage(const Image& image) {
    QImage q(static_cast<int>(image.width), static_cast<int>(image.height), QImage::Format_RGB32);
    for (uint32_t y = 0; y < image.height; ++y)
        std::memcpy(q.scanLine(static_cast<int>(y)), image.pixels.data() + size_t{y} * image.width * 4,
                    size_t{image.width} * 4);
    return q;
}

bool ReadFile(const std::string& path, std::vector<uint8_t>& data, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

int Encode(const std::string& in, const std::string& out) {
    std::string error;
    Image image;
    if (!LoadImage(in, image, error)) return Fail(error);
    EncodeResult r;
    if (!EncodeFullRefresh(image, 0, r, error)) return Fail(in + ": " + error);
    if (!WriteFile(out, r.stream, error)) return Fail(error);
    std::fprintf(g_out, "%s: %ux%u, %u cells, %zu bytes (solid %llu, palette %llu, predicted %llu), %.2f ms\n",
                 in.c_str(), image.width, image.height, r.cells, r.stream.size(),
                 static_cast<unsigned long long>(r.mix.solid), static_cast<unsigned long long>(r.mix.palette),
                 static_cast<unsigned long long>(r.mix.predicted), r.encodeMs);
    return 0;
}

int Decode(const std::string& in, const std::string& out) {
    std::string error;
    std::vector<uint8_t> data;
    if (!ReadFile(in, data, error)) return Fail(error);
    DecodeResult r;
    if (!DecodeStream(data, r, error)) return Fail(in + ": " + error);
    if (!ToQImage(r.image).save(QString::fromStdString(out), "PNG")) return Fail("cannot write " + out);
    std::fprintf(g_out, "%s: %ux%u from %u cells in %u frame(s)\n", in.c_str(), r.image.width, r.image.height, r.cells,
                 r.frames);
    return 0;
}

int Bench(const std::string& dir, bool json, bool png, unsigned workers) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.is_regular_file() && entry.path().extension() == ".png") files.push_back(entry.path());
    }
    if (ec) return Fail("cannot list " + dir + ": " + ec.message());
    std::sort(files.begin(), files.end());
    if (files.empty()) return Fail("no PNG files in " + dir);

    uint64_t totalBytes = 0, totalPng = 0;
    for (const auto& file : files) {
        std::string error;
        Image image;
        if (!LoadImage(file.string(), image, error)) return Fail(error);
        EncodeResult enc;
        if (!EncodeFullRefresh(image, workers, enc, error)) return Fail(file.string() + ": " + error);
        DecodeResult dec;
        auto start = std::chrono::steady_clock::now();
        if (!DecodeStream(enc.stream, dec, error)) return Fail(file.string() + ": " + error);
        double decodeMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        bool exact = true;
        for (size_t i = 0; i < image.pixels.size() && exact; i += 4)
            exact = std::memcmp(&image.pixels[i], &dec.image.pixels[i], 3) == 0;
        if (!exact) return Fail(file.string() + ": the decoded image differs from the original");

        long long pngBytes = -1;
        if (png) {
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            ToQImage(image).save(&buffer, "PNG", 0);  // quality 0: zlib level 9
            pngBytes = bytes.size();
            totalPng += static_cast<uint64_t>(pngBytes);
        }
        totalBytes += enc.stream.size();
        std::string name = file.filename().string();
        if (json) {
            std::fprintf(
                g_out,
                "{\"image\":%s,\"width\":%u,\"height\":%u,\"cells\":%u,\"bytes\":%zu,\"encode_ms\":%.3f,"
                "\"decode_ms\":%.3f,\"codecs\":{\"solid\":%llu,\"palette\":%llu,\"predicted\":%llu,"
                "\"lz4\":%llu,\"cache_hit\":%llu}",
                JsonQuote(name).c_str(), image.width, image.height, enc.cells, enc.stream.size(), enc.encodeMs,
                decodeMs, static_cast<unsigned long long>(enc.mix.solid),
                static_cast<unsigned long long>(enc.mix.palette), static_cast<unsigned long long>(enc.mix.predicted),
                static_cast<unsigned long long>(enc.mix.lz4), static_cast<unsigned long long>(enc.mix.cacheHit));
            if (png) std::fprintf(g_out, ",\"png_bytes\":%lld", pngBytes);
            std::fprintf(g_out, "}\n");
        } else {
            std::fprintf(g_out, "%-32s %9zu bytes", name.c_str(), enc.stream.size());
            if (png)
                std::fprintf(g_out, "  png %9lld (%.3fx)", pngBytes,
                             pngBytes > 0 ? double(enc.stream.size()) / double(pngBytes) : 0.0);
            std::fprintf(g_out, "  encode %7.2f ms  decode %7.2f ms  solid %3llu palette %3llu predicted %3llu\n",
                         enc.encodeMs, decodeMs, static_cast<unsigned long long>(enc.mix.solid),
                         static_cast<unsigned long long>(enc.mix.palette),
                         static_cast<unsigned long long>(enc.mix.predicted));
        }
    }
    if (!json) {
        std::fprintf(g_out, "%-32s %9llu bytes", "total", static_cast<unsigned long long>(totalBytes));
        if (png && totalPng)
            std::fprintf(g_out, "  png %9llu (%.3fx)", static_cast<unsigned long long>(totalPng),
                         double(totalBytes) / double(totalPng));
        std::fprintf(g_out, "\n");
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    RedirectLogToStderr();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "encode") return Encode(args[1], args[2]);
    if (args.size() == 3 && args[0] == "decode") return Decode(args[1], args[2]);
    if (args.size() >= 2 && args[0] == "bench") {
        bool json = false, png = false;
        unsigned workers = 0;
        for (size_t i = 2; i < args.size(); ++i) {
            if (args[i] == "--json") {
                json = true;
            } else if (args[i] == "--png") {
                png = true;
            } else if (args[i] == "--workers" && i + 1 < args.size()) {
                int n = std::atoi(args[++i].c_str());
                if (n < 1 || n > 6) return Usage();
                workers = static_cast<unsigned>(n);
            } else {
                return Usage();
            }
        }
        return Bench(args[1], json, png, workers);
    }
    return Usage();
}
