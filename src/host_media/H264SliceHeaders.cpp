#include "host_media/H264SliceHeaders.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace brelin {

namespace {

// MSB-first bit reader over an unescaped payload. A read past the end fails, yields 0 and makes
// ok() false for good, so a parser can check once after a group of fields.
class BitReader {
public:
    explicit BitReader(std::span<const uint8_t> data) : data_(data) {}

    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

    uint32_t u(unsigned n) {
        if (!ok_ || n > 32 || bitsLeft() < n) {
            ok_ = false;
            return 0;
        }
        uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            v = (v << 1) | ((data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
            ++pos_;
        }
        return v;
    }
    bool flag() { return u(1) != 0; }

    // Exp-Golomb: at most 31 leading zero bits, so every value fits in 32 bits.
    uint32_t ue() {
        unsigned zeros = 0;
        while (true) {
            const uint32_t bit = u(1);
            if (!ok_) return 0;
            if (bit) break;
            if (++zeros > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (zeros == 0) return 0;
        const uint64_t v = ((uint64_t{1} << zeros) - 1) + u(zeros);
        if (!ok_ || v > std::numeric_limits<uint32_t>::max()) {
            ok_ = false;
            return 0;
        }
        return static_cast<uint32_t>(v);
    }
    int32_t se() {
        const uint32_t k = ue();
        if (!ok_) return 0;
        // k <= 2^32 - 2, so both halves fit in an int32.
        return (k & 1) ? static_cast<int32_t>((k >> 1) + 1) : -static_cast<int32_t>(k >> 1);
    }
    // ue() with an upper bound; a larger value fails the reader.
    uint32_t ueMax(uint32_t maxValue) {
        const uint32_t v = ue();
        if (v > maxValue) ok_ = false;
        return ok_ ? v : 0;
    }
    int32_t seRange(int32_t lo, int32_t hi) {
        const int32_t v = se();
        if (v < lo || v > hi) ok_ = false;
        return ok_ ? v : 0;
    }

private:
    size_t bitsLeft() const { return data_.size() * 8 - pos_; }

    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

bool HasChromaFormatFields(uint32_t profileIdc) {
    switch (profileIdc) {
        case 100:
        case 110:
        case 122:
        case 244:
        case 44:
        case 83:
        case 86:
        case 118:
        case 128:
        case 138:
        case 139:
        case 134:
        case 135:
            return true;
        default:
            return false;
    }
}

void SkipScalingList(BitReader& br, int size) {
    int32_t last = 8, next = 8;
    for (int j = 0; j < size && br.ok(); ++j) {
        if (next != 0) {
            const int32_t delta = br.seRange(-128, 127);
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// One NAL unit of the stream: header byte and the bytes after it.
struct NalUnit {
    uint8_t header = 0;
    std::span<const uint8_t> payload;
};

// Splits an Annex B stream at its start codes. Bytes before the first start code are ignored;
// trailing zero bytes of a unit belong to the next start code.
std::vector<NalUnit> SplitNalUnits(std::span<const uint8_t> s) {
    std::vector<NalUnit> units;
    const size_t n = s.size();
    size_t i = 0;
    auto findStart = [&](size_t from) -> size_t {  // index just after a 00 00 01, or n
        for (size_t k = from; k + 2 < n; ++k)
            if (s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1) return k + 3;
        return n;
    };
    i = findStart(0);
    while (i < n) {
        const size_t next = findStart(i);
        size_t end = next == n ? n : next - 3;
        while (end > i && s[end - 1] == 0) --end;
        if (end > i) units.push_back({s[i], s.subspan(i + 1, end - i - 1)});
        i = next;
    }
    return units;
}

}  // namespace

void H264UnescapeRbsp(std::span<const uint8_t> nal, std::vector<uint8_t>& out) {
    out.clear();
    out.reserve(nal.size());
    int zeros = 0;
    for (uint8_t b : nal) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

void H264SliceHeaderReader::Reset() {
    sps_ = {};
    pps_ = {};
}

bool H264SliceHeaderReader::ReadSps(std::span<const uint8_t> rbsp, std::string& why) {
    BitReader br(rbsp);
    Sps sps;
    const uint32_t profileIdc = br.u(8);
    br.u(8);  // constraint flags
    br.u(8);  // level
    const uint32_t id = br.ueMax(31);
    if (HasChromaFormatFields(profileIdc)) {
        sps.chromaFormatIdc = br.ueMax(3);
        if (sps.chromaFormatIdc == 3) sps.separateColourPlane = br.flag();
        br.ueMax(6);  // bit depth luma - 8
        br.ueMax(6);  // bit depth chroma - 8
        br.flag();    // qpprime_y_zero_transform_bypass_flag
        if (br.flag()) {
            const int lists = sps.chromaFormatIdc != 3 ? 8 : 12;
            for (int i = 0; i < lists && br.ok(); ++i)
                if (br.flag()) SkipScalingList(br, i < 6 ? 16 : 64);
        }
    }
    sps.log2MaxFrameNum = br.ueMax(12) + 4;
    sps.picOrderCntType = br.ueMax(2);
    if (sps.picOrderCntType == 0) {
        sps.log2MaxPocLsb = br.ueMax(12) + 4;
    } else if (sps.picOrderCntType == 1) {
        sps.deltaPicOrderAlwaysZero = br.flag();
        br.se();
        br.se();
        const uint32_t cycle = br.ueMax(255);
        for (uint32_t i = 0; i < cycle && br.ok(); ++i) br.se();
    }
    br.ue();    // max_num_ref_frames
    br.flag();  // gaps_in_frame_num_value_allowed_flag
    br.ue();    // pic_width_in_mbs_minus1
    br.ue();    // pic_height_in_map_units_minus1
    sps.frameMbsOnly = br.flag();
    if (!br.ok()) {
        why = "malformed sequence parameter set";
        return false;
    }
    sps.valid = true;
    sps_[id] = sps;
    return true;
}

bool H264SliceHeaderReader::ReadPps(std::span<const uint8_t> rbsp, std::string& why) {
    BitReader br(rbsp);
    Pps pps;
    const uint32_t id = br.ueMax(255);
    pps.spsId = br.ueMax(31);
    br.flag();  // entropy_coding_mode_flag
    pps.bottomFieldPicOrderPresent = br.flag();
    const uint32_t sliceGroupsMinus1 = br.ueMax(7);
    if (sliceGroupsMinus1 > 0) {
        const uint32_t mapType = br.ueMax(6);
        if (mapType == 0) {
            for (uint32_t g = 0; g <= sliceGroupsMinus1 && br.ok(); ++g) br.ue();
        } else if (mapType == 2) {
            for (uint32_t g = 0; g < sliceGroupsMinus1 && br.ok(); ++g) {
                br.ue();
                br.ue();
            }
        } else if (mapType >= 3 && mapType <= 5) {
            br.flag();
            br.ue();
        } else if (mapType == 6) {
            const uint32_t units = br.ue();
            unsigned bits = 0;
            while ((1u << bits) < sliceGroupsMinus1 + 1) ++bits;
            // Each id takes at least one bit, so the loop ends when the data does.
            for (uint64_t k = 0; k <= units && br.ok(); ++k) br.u(bits);
        }
    }
    pps.numRefIdxL0DefaultActive = br.ueMax(31) + 1;
    pps.numRefIdxL1DefaultActive = br.ueMax(31) + 1;
    pps.weightedPred = br.flag();
    pps.weightedBipredIdc = br.u(2);
    br.se();    // pic_init_qp_minus26
    br.se();    // pic_init_qs_minus26
    br.se();    // chroma_qp_index_offset
    br.flag();  // deblocking_filter_control_present_flag
    br.flag();  // constrained_intra_pred_flag
    pps.redundantPicCntPresent = br.flag();
    if (!br.ok()) {
        why = "malformed picture parameter set";
        return false;
    }
    pps.valid = true;
    pps_[id] = pps;
    return true;
}

bool H264SliceHeaderReader::ReadSlice(std::span<const uint8_t> rbsp, uint8_t nalRefIdc, uint8_t nalType,
                                      H264ReferenceInfo& info, bool first, std::string& why) {
    BitReader br(rbsp);
    const bool idr = nalType == 5;
    br.ue();  // first_mb_in_slice
    const uint32_t sliceType = br.ueMax(9) % 5;
    const uint32_t ppsId = br.ueMax(255);
    if (!br.ok()) {
        why = "malformed slice header";
        return false;
    }
    const Pps& pps = pps_[ppsId];
    if (!pps.valid || !sps_[pps.spsId].valid) {
        why = "slice refers to an unknown parameter set";
        return false;
    }
    const Sps& sps = sps_[pps.spsId];
    const bool isB = sliceType == 1;
    const bool isI = sliceType == 2 || sliceType == 4;
    if (idr && !isI) {
        why = "IDR slice that is not intra";
        return false;
    }
    if (sps.separateColourPlane) br.u(2);
    const uint32_t frameNum = br.u(sps.log2MaxFrameNum);
    if (!sps.frameMbsOnly && br.flag()) {
        // Field pictures number references differently; this reader handles frames only.
        why = "field pictures are not supported";
        return false;
    }
    uint32_t idrPicId = 0;
    if (idr) idrPicId = br.ueMax(65535);
    if (sps.picOrderCntType == 0) {
        br.u(sps.log2MaxPocLsb);
        if (pps.bottomFieldPicOrderPresent) br.se();
    }
    if (sps.picOrderCntType == 1 && !sps.deltaPicOrderAlwaysZero) {
        br.se();
        if (pps.bottomFieldPicOrderPresent) br.se();
    }
    if (pps.redundantPicCntPresent) br.ueMax(127);
    if (isB) br.flag();  // direct_spatial_mv_pred_flag
    uint32_t activeL0 = pps.numRefIdxL0DefaultActive;
    uint32_t activeL1 = pps.numRefIdxL1DefaultActive;
    if (!isI && br.flag()) {  // num_ref_idx_active_override_flag
        activeL0 = br.ueMax(31) + 1;
        if (isB) activeL1 = br.ueMax(31) + 1;
    }

    uint16_t usedMask = 0;
    bool other = false;
    auto readModification = [&](uint32_t active) {
        uint32_t named = 0;
        if (br.flag()) {
            for (uint32_t op = 0;; ++op) {
                if (op > active || !br.ok()) {  // more operations than entries
                    br.fail();
                    return;
                }
                const uint32_t idc = br.ueMax(5);
                if (idc == 3) break;
                if (idc == 0 || idc == 1) {
                    br.ue();  // abs_diff_pic_num_minus1
                    if (named < active) other = true;
                } else if (idc == 2) {
                    const uint32_t ltNum = br.ue();
                    if (named < active) {
                        if (ltNum < 16)
                            usedMask |= static_cast<uint16_t>(1u << ltNum);
                        else
                            other = true;
                    }
                } else {
                    // 4 and 5 belong to the multiview extension.
                    br.fail();
                    return;
                }
                ++named;
            }
        }
        // Entries not named explicitly come from the default order.
        if (named < active) other = true;
    };
    if (!isI) {
        readModification(activeL0);
        if (isB) readModification(activeL1);
    }

    const bool weighted =
        (pps.weightedPred && (sliceType == 0 || sliceType == 3)) || (pps.weightedBipredIdc == 1 && isB);
    if (weighted) {
        const uint32_t chromaArrayType = sps.separateColourPlane ? 0 : sps.chromaFormatIdc;
        br.ueMax(7);  // luma_log2_weight_denom
        if (chromaArrayType != 0) br.ueMax(7);
        for (int list = 0; list < (isB ? 2 : 1) && br.ok(); ++list) {
            const uint32_t entries = list == 0 ? activeL0 : activeL1;
            for (uint32_t i = 0; i < entries && br.ok(); ++i) {
                if (br.flag()) {
                    br.seRange(-128, 127);
                    br.seRange(-128, 127);
                }
                if (chromaArrayType != 0 && br.flag()) {
                    for (int j = 0; j < 2; ++j) {
                        br.seRange(-128, 127);
                        br.seRange(-128, 127);
                    }
                }
            }
        }
    }

    int32_t storedIdx = -1;
    uint32_t storedFrameNum = 0;
    uint16_t released = 0;
    bool allReleased = false;
    const uint32_t maxFrameNum = 1u << sps.log2MaxFrameNum;
    if (nalRefIdc != 0) {
        if (idr) {
            br.flag();  // no_output_of_prior_pics_flag
            if (br.flag()) {
                storedIdx = 0;
                storedFrameNum = frameNum;
            }
        } else if (br.flag()) {  // adaptive_ref_pic_marking_mode_flag
            for (int op = 0;; ++op) {
                if (op > 66 || !br.ok()) {
                    why = "too many memory management operations";
                    return false;
                }
                const uint32_t mmco = br.ueMax(6);
                if (mmco == 0) break;
                if (mmco == 1) {
                    br.ue();
                } else if (mmco == 2) {
                    const uint32_t ltNum = br.ue();
                    if (ltNum < 16) released |= static_cast<uint16_t>(1u << ltNum);
                    if (static_cast<int32_t>(ltNum) == storedIdx) storedIdx = -1;
                } else if (mmco == 3) {
                    const uint32_t diff = br.ue();
                    const uint32_t idx = br.ueMax(15);
                    storedIdx = static_cast<int32_t>(idx);
                    const uint64_t back = (uint64_t{diff} + 1) % maxFrameNum;
                    storedFrameNum = static_cast<uint32_t>((frameNum + maxFrameNum - back) % maxFrameNum);
                } else if (mmco == 4) {
                    const uint32_t maxPlus1 = br.ueMax(16);
                    for (uint32_t i = maxPlus1; i < 16; ++i) released |= static_cast<uint16_t>(1u << i);
                    if (storedIdx >= static_cast<int32_t>(maxPlus1)) storedIdx = -1;
                } else if (mmco == 5) {
                    allReleased = true;
                    storedIdx = -1;
                } else if (mmco == 6) {
                    storedIdx = static_cast<int32_t>(br.ueMax(15));
                    storedFrameNum = frameNum;
                }
            }
        }
    }
    if (!br.ok()) {
        why = "malformed slice header";
        return false;
    }

    if (first) {
        info.idr = idr;
        info.frameNum = frameNum;
        info.idrPicId = idrPicId;
        info.log2MaxFrameNum = sps.log2MaxFrameNum;
        info.storedLongTermIdx = storedIdx;
        info.storedFrameNum = storedFrameNum;
        info.longTermReleasedMask = released;
        info.allReleased = allReleased;
    } else if (info.idr != idr || info.frameNum != frameNum || info.idrPicId != idrPicId ||
               info.storedLongTermIdx != storedIdx || (storedIdx >= 0 && info.storedFrameNum != storedFrameNum) ||
               info.longTermReleasedMask != released || info.allReleased != allReleased) {
        why = "slices of one picture disagree";
        return false;
    }
    info.longTermUsedMask |= usedMask;
    if (other) info.otherReferences = true;
    return true;
}

bool H264SliceHeaderReader::Read(std::span<const uint8_t> accessUnit, H264ReferenceInfo& out, std::string* error) {
    out = H264ReferenceInfo{};
    std::string why;
    std::vector<uint8_t> rbsp;
    for (const NalUnit& nal : SplitNalUnits(accessUnit)) {
        if (nal.header & 0x80) {
            why = "forbidden_zero_bit set";
            break;
        }
        const uint8_t type = nal.header & 0x1f;
        const uint8_t refIdc = (nal.header >> 5) & 3;
        if (type != 1 && type != 5 && type != 7 && type != 8) continue;
        H264UnescapeRbsp(nal.payload, rbsp);
        bool ok = false;
        if (type == 7)
            ok = ReadSps(rbsp, why);
        else if (type == 8)
            ok = ReadPps(rbsp, why);
        else
            ok = ReadSlice(rbsp, refIdc, type, out, out.sliceCount == 0, why) && (++out.sliceCount, true);
        if (!ok) break;
    }
    if (why.empty() && out.sliceCount == 0) why = "no slice in the access unit";
    if (!why.empty()) {
        if (error) *error = why;
        out = H264ReferenceInfo{};
        return false;
    }
    return true;
}

}  // namespace brelin
