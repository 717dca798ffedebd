// The orlith-codec tool as a user runs it: encode a PNG into the host's full-refresh messages,
// decode them back, measure a folder, and refuse damaged files with a message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QString>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/Bytes.h"
#include "codec/CellGrid.h"
#include "codec/TavrelMessages.h"
#include "support/TestSupport.h"

using namespace brelin;
using orlith::test::ChildProcess;
using orlith::test::TempDir;
namespace fs = std::filesystem;

namespace {

struct ToolRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

ToolRun RunTool(const TempDir& dir, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ORLITH_CODEC_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string outPath = dir.file("stdout.txt"), errPath = dir.file("stderr.txt");
    int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ChildProcess child;
    ToolRun r;
    bool started = child.Start(argv, {}, outFd, errFd);
    close(outFd);
    close(errFd);
    EXPECT_TRUE(started) << argv[0];
    if (!started) return r;
    auto status = child.Wait(std::chrono::seconds(120));
    EXPECT_TRUE(status) << "orlith-codec did not finish";
    if (status && WIFEXITED(*status)) r.exitCode = WEXITSTATUS(*status);
    if (status && WIFSIGNALED(*status)) r.exitCode = 128 + WTERMSIG(*status);
    r.out = orlith::test::ReadFile(outPath);
    r.err = orlith::test::ReadFile(errPath);
    return r;
}

std::vector<uint8_t> Bytes(const std::string& path) {
    std::string s = orlith::test::ReadFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& data) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Byte offsets of every framed message in a stream.
std::vector<size_t> Messages(const std::vector<uint8_t>& s) {
    std::vector<size_t> at;
    for (size_t o = 0; o + 5 <= s.size(); o += 5 + LoadU32(&s[o + 1])) at.push_back(o);
    return at;
}

QImage SyntheticScreen(int w, int h) {
    QImage q(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t v = (x / 8 + y / 8) % 3 == 0 ? 0xFF202020 : 0xFFF0F0F0;
            if (y > h / 2)
                v = 0xFF000000u | uint32_t((x * 7) & 0xFF) << 16 | uint32_t((y * 3) & 0xFF) << 8 | uint32_t(x ^ y);
            q.setPixel(x, y, v);
        }
    return q;
}

void ExpectSameColours(const QImage& a, const QImage& b, const std::string& what) {
    QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(x.size(), y.size()) << what;
    for (int row = 0; row < x.height(); ++row) {
        const uint32_t* p = reinterpret_cast<const uint32_t*>(x.constScanLine(row));
        const uint32_t* q = reinterpret_cast<const uint32_t*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col)
            ASSERT_EQ(p[col] & 0xFFFFFF, q[col] & 0xFFFFFF) << what << " at " << col << "," << row;
    }
}

}  // namespace

TEST(CodecTool, StreamIsNumberedAsANewHostSessionSendsIt) {
    TempDir dir;
    SyntheticScreen(200, 130).save(QString::fromStdString(dir.file("in.png")));
    ToolRun r = RunTool(dir, {"encode", dir.file("in.png"), dir.file("out.tvl")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<uint8_t> s = Bytes(dir.file("out.tvl"));
    std::vector<size_t> at = Messages(s);
    CellGrid grid(200, 130);
    ASSERT_EQ(grid.cellCount(), 12u);
    ASSERT_EQ(at.size(), 2 + 12u);
    // Hello: version 3, capabilities 0x07, the image size.
    ASSERT_EQ(s[0], 8);
    ASSERT_EQ(LoadU32(&s[1]), 16u);
    EXPECT_EQ(LoadU32(&s[5]), 3u);
    EXPECT_EQ(LoadU32(&s[9]), 7u);
    EXPECT_EQ(LoadU32(&s[13]), 200u);
    EXPECT_EQ(LoadU32(&s[17]), 130u);
    // One batch: sequence 1, frame 1 after frame 0, all 12 cells.
    ASSERT_EQ(s[at[1]], 12);
    auto batch = ParseTavrelBatch(std::span<const uint8_t>(s).subspan(at[1] + 5, LoadU32(&s[at[1] + 1])));
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->sequence, 1u);
    EXPECT_EQ(batch->frameNumber, 1u);
    EXPECT_EQ(batch->previousFrame, 0u);
    EXPECT_EQ(batch->cellCount, 12);
    EXPECT_TRUE(batch->moves.empty());
    // Cells: sequence 2.., frame 1, row-major; slots from 0 for every payload of 32 bytes or more.
    uint16_t nextSlot = 0;
    for (size_t i = 0; i < 12; ++i) {
        size_t o = at[2 + i];
        ASSERT_EQ(s[o], 11);
        auto cell = ParseTavrelCell(std::span<const uint8_t>(s).subspan(o + 5, LoadU32(&s[o + 1])));
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->sequence, 2 + i);
        EXPECT_EQ(cell->frameNumber, 1u);
        EXPECT_EQ(cell->cellIndex, i);
        EXPECT_NE(cell->codec, uint8_t(TavrelCodec::CacheHit));
        EXPECT_EQ(cell->flags & ~kTavrelFlagCacheSlot, 0);
        if (cell->payload.size() >= kTavrelMinReservePayload) {
            ASSERT_TRUE(cell->flags & kTavrelFlagCacheSlot) << "cell " << i;
            EXPECT_EQ(cell->cacheSlot, nextSlot++);
        }
    }
    EXPECT_GT(nextSlot, 0);
}

TEST(CodecTool, DecodeReproducesEncodeOfEveryCorpusImage) {
    ORLITH_REQUIRE_CORPUS(corpus);
    std::vector<fs::path> images;
    for (const auto& e : fs::directory_iterator(corpus))
        if (e.path().extension() == ".png") images.push_back(e.path());
    for (const char* seq : {"seq_scroll", "seq_typing", "seq_video"})
        images.push_back(fs::path(corpus) / seq / "000.png");
    std::sort(images.begin(), images.end());
    TempDir dir;
    for (const auto& img : images) {
        ToolRun enc = RunTool(dir, {"encode", img.string(), dir.file("x.tvl")});
        ASSERT_EQ(enc.exitCode, 0) << img << ": " << enc.err;
        ToolRun dec = RunTool(dir, {"decode", dir.file("x.tvl"), dir.file("x.png")});
        ASSERT_EQ(dec.exitCode, 0) << img << ": " << dec.err;
        ExpectSameColours(QImage(QString::fromStdString(img.string())),
                          QImage(QString::fromStdString(dir.file("x.png"))), img.filename().string());
    }
}

TEST(CodecTool, DamagedFilesFailWithAMessageAndNoOutput) {
    TempDir dir;
    SyntheticScreen(200, 130).save(QString::fromStdString(dir.file("in.png")));
    ASSERT_EQ(RunTool(dir, {"encode", dir.file("in.png"), dir.file("good.tvl")}).exitCode, 0);
    const std::vector<uint8_t> good = Bytes(dir.file("good.tvl"));
    const std::vector<size_t> at = Messages(good);
    ASSERT_EQ(at.size(), 14u);
    auto without = [&](size_t message) {
        std::vector<uint8_t> s(good.begin(), good.begin() + std::ptrdiff_t(at[message]));
        size_t end = message + 1 < at.size() ? at[message + 1] : good.size();
        s.insert(s.end(), good.begin() + std::ptrdiff_t(end), good.end());
        return s;
    };
    auto patched = [&](size_t offset, uint8_t value) {
        std::vector<uint8_t> s = good;
        s[offset] = value;
        return s;
    };
    // The last cell's codec byte sits 5 + 10 bytes into its message.
    const size_t lastCell = at.back();
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        const char* message;
    };
    std::vector<uint8_t> hugeLength = good;
    StoreU32(&hugeLength[at[2] + 1], 0xFFFFFFF0u);
    std::vector<uint8_t> badVersion = good;
    StoreU32(&badVersion[5], 2);
    std::vector<uint8_t> hugeSize = good;
    StoreU32(&hugeSize[13], 0x7FFFFFFF);
    std::vector<uint8_t> manyMoves = good;
    StoreU16(&manyMoves[at[1] + 5 + 22], 300);
    std::vector<Case> cases = {
        {"empty file", {}, "no Hello"},
        {"three bytes", std::vector<uint8_t>(good.begin(), good.begin() + 3), "truncated message at byte 0"},
        {"cut inside a cell", std::vector<uint8_t>(good.begin(), good.begin() + std::ptrdiff_t(at[5] + 9)),
         "truncated message at byte"},
        {"payload length past the end", hugeLength, "truncated message"},
        {"protocol version 2", badVersion, "protocol version 2"},
        {"desktop size too large", hugeSize, "not supported"},
        {"no Hello", without(0), "before any Hello"},
        {"batch with 300 moves", manyMoves, "TavrelBatch at byte"},
        {"codec 9", patched(lastCell + 15, 9), "does not decode"},
        {"cell index outside the grid", patched(lastCell + 13, 200), "outside the 4x3 grid"},
        {"a cell missing", without(7), "has 11 of its 12 cells"},
        {"no batch header", without(1), "has no TavrelBatch"},
        {"unknown message type", patched(at[3], 0), "type 0 is not a host message"},
    };
    for (const Case& c : cases) {
        WriteBytes(dir.file("bad.tvl"), c.data);
        fs::remove(dir.file("bad.png"));
        ToolRun r = RunTool(dir, {"decode", dir.file("bad.tvl"), dir.file("bad.png")});
        EXPECT_EQ(r.exitCode, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(std::string("orlith-codec: ") + dir.file("bad.tvl")), std::string::npos)
            << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(fs::exists(dir.file("bad.png"))) << c.name;
    }
    ToolRun missing = RunTool(dir, {"decode", dir.file("none.tvl"), dir.file("bad.png")});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos);
    WriteBytes(dir.file("notpng.png"), {1, 2, 3});
    ToolRun notImage = RunTool(dir, {"encode", dir.file("notpng.png"), dir.file("x.tvl")});
    EXPECT_EQ(notImage.exitCode, 1);
    EXPECT_NE(notImage.err.find("cannot read image"), std::string::npos);
    EXPECT_EQ(RunTool(dir, {"frobnicate"}).exitCode, 2);
}

TEST(CodecTool, BenchPrintsOneJsonObjectPerImage) {
    TempDir dir;
    fs::create_directory(dir.file("imgs"));
    SyntheticScreen(200, 130).save(QString::fromStdString(dir.file("imgs/a.png")));
    SyntheticScreen(64, 64).save(QString::fromStdString(dir.file("imgs/b.png")));
    ToolRun r = RunTool(dir, {"bench", dir.file("imgs"), "--json", "--png"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream lines(r.out);
    std::string line;
    std::vector<nlohmann::json> objects;
    while (std::getline(lines, line)) objects.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(objects.size(), 2u) << r.out;
    EXPECT_EQ(objects[0]["image"], "a.png");
    EXPECT_EQ(objects[0]["cells"], 12);
    EXPECT_GT(objects[0]["bytes"].get<int>(), 0);
    EXPECT_GT(objects[0]["png_bytes"].get<int>(), 0);
    EXPECT_GE(objects[0]["encode_ms"].get<double>(), 0);
    EXPECT_GE(objects[0]["decode_ms"].get<double>(), 0);
    const auto& mix = objects[0]["codecs"];
    EXPECT_EQ(mix["solid"].get<int>() + mix["palette"].get<int>() + mix["predicted"].get<int>() +
                  mix["lz4"].get<int>() + mix["cache_hit"].get<int>(),
              12);
    EXPECT_EQ(objects[1]["image"], "b.png");
    EXPECT_EQ(objects[1]["cells"], 1);
}
