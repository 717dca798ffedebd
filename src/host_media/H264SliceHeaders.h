#pragma once

// Reads what an H.264 access unit does with long-term references from its slice headers: which
// long-term index the unit stores a picture in (memory-management control operations, or an IDR
// kept as long-term), and which references its slices predict from (reference list
// modification). The encoder wrapper fills EncodedVideoFrame's LTR information from this, since
// openh264 does not report what it marked or referenced.
//
// It reads the encoder's own output, but every read is bounded: a malformed or truncated unit
// yields an error and no information, never a read past the input. Only the fields that lead up
// to dec_ref_pic_marking() are read; parameter sets are kept (up to 32 SPS and 256 PPS) for the
// units that follow them.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace brelin {

struct H264ReferenceInfo {
    bool idr = false;
    uint32_t frameNum = 0;
    uint32_t idrPicId = 0;  // only for IDR pictures
    uint32_t log2MaxFrameNum = 4;

    // The long-term index a picture was stored in by this unit (-1: none), and the frame_num of
    // that picture: the current one (IDR with long_term_reference_flag, or operation 6) or an
    // earlier short-term one (operation 3).
    int32_t storedLongTermIdx = -1;
    uint32_t storedFrameNum = 0;

    // Long-term indices named by the reference lists of the unit's slices, within their active
    // entries.
    uint16_t longTermUsedMask = 0;
    // Some active reference entry is a short-term picture or is not named explicitly (the
    // default list order, which depends on the decoder's state): the unit does not decode from
    // long-term references alone.
    bool otherReferences = false;
    // Operations that drop long-term pictures (2, 4 lowering the maximum index, 5): the indices
    // dropped, or every index.
    uint16_t longTermReleasedMask = 0;
    bool allReleased = false;

    uint32_t sliceCount = 0;
};

class H264SliceHeaderReader {
public:
    // Reads every NAL unit of an Annex B byte stream (start codes 00 00 01 or 00 00 00 01) as one
    // access unit. Parameter sets in it are kept for later calls. Fails with a reason when no
    // slice is found, a slice names an unknown parameter set, a field is out of range or the
    // data ends early, or the slices disagree about the picture.
    bool Read(std::span<const uint8_t> accessUnit, H264ReferenceInfo& out, std::string* error = nullptr);

    void Reset();

private:
    struct Sps {
        bool valid = false;
        uint32_t chromaFormatIdc = 1;
        bool separateColourPlane = false;
        uint32_t log2MaxFrameNum = 4;
        uint32_t picOrderCntType = 0;
        uint32_t log2MaxPocLsb = 4;
        bool deltaPicOrderAlwaysZero = false;
        bool frameMbsOnly = true;
    };
    struct Pps {
        bool valid = false;
        uint32_t spsId = 0;
        bool bottomFieldPicOrderPresent = false;
        uint32_t numRefIdxL0DefaultActive = 1;
        uint32_t numRefIdxL1DefaultActive = 1;
        bool weightedPred = false;
        uint32_t weightedBipredIdc = 0;
        bool redundantPicCntPresent = false;
    };

    bool ReadSps(std::span<const uint8_t> rbsp, std::string& why);
    bool ReadPps(std::span<const uint8_t> rbsp, std::string& why);
    bool ReadSlice(std::span<const uint8_t> rbsp, uint8_t nalRefIdc, uint8_t nalType, H264ReferenceInfo& info,
                   bool first, std::string& why);

    std::array<Sps, 32> sps_{};
    std::array<Pps, 256> pps_{};
};

// Unescapes one NAL unit's payload (after its header byte): removes the emulation-prevention
// byte of every 00 00 03 sequence.
void H264UnescapeRbsp(std::span<const uint8_t> nal, std::vector<uint8_t>& out);

}  // namespace brelin
