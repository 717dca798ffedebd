#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace brelin {

// Bounded little-endian reader over a byte span. A read that would pass the end fails, leaves
// the position unchanged and makes ok() false for good, so a parser can read every field and
// check once at the end; a failed read yields 0.
class ByteReader {
public:
    ByteReader() = default;
    explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
    ByteReader(const uint8_t* data, size_t size) : data_(data, size) {}

    bool ok() const { return ok_; }
    size_t position() const { return pos_; }
    size_t remaining() const { return data_.size() - pos_; }
    size_t size() const { return data_.size(); }
    bool has(size_t n) const { return ok_ && remaining() >= n; }

    uint8_t u8() { return static_cast<uint8_t>(ReadLE(1)); }
    uint16_t u16() { return static_cast<uint16_t>(ReadLE(2)); }
    // A u32 is read as two u16 halves, each checked on its own; either failing fails the read,
    // and a read that fails after its first half leaves the position where it started.
    uint32_t u32() {
        const size_t start = pos_;
        uint32_t lo = u16();
        uint32_t hi = u16();
        if (!ok_) {
            pos_ = start;
            return 0;
        }
        return lo | (hi << 16);
    }
    uint64_t u64() {
        const size_t start = pos_;
        uint64_t lo = u32();
        uint64_t hi = u32();
        if (!ok_) {
            pos_ = start;
            return 0;
        }
        return lo | (hi << 32);
    }
    int8_t i8() { return static_cast<int8_t>(u8()); }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    int64_t i64() { return static_cast<int64_t>(u64()); }

    // The next n bytes as a span (empty and a failure when fewer remain).
    std::span<const uint8_t> bytes(size_t n) {
        if (!has(n)) {
            ok_ = false;
            return {};
        }
        auto out = data_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    // Everything not yet read.
    std::span<const uint8_t> rest() {
        if (!ok_) return {};
        auto out = data_.subspan(pos_);
        pos_ = data_.size();
        return out;
    }
    bool skip(size_t n) {
        bytes(n);
        return ok_;
    }

private:
    uint64_t ReadLE(size_t n) {
        if (!has(n)) {
            ok_ = false;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
        pos_ += n;
        return v;
    }

    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Little-endian writer appending to a byte vector it owns or borrows.
class ByteWriter {
public:
    ByteWriter() : out_(&own_) {}
    explicit ByteWriter(std::vector<uint8_t>& out) : out_(&out) {}

    ByteWriter& u8(uint8_t v) {
        out_->push_back(v);
        return *this;
    }
    ByteWriter& u16(uint16_t v) { return WriteLE(v, 2); }
    ByteWriter& u32(uint32_t v) { return WriteLE(v, 4); }
    ByteWriter& u64(uint64_t v) { return WriteLE(v, 8); }
    ByteWriter& i16(int16_t v) { return WriteLE(static_cast<uint16_t>(v), 2); }
    ByteWriter& i32(int32_t v) { return WriteLE(static_cast<uint32_t>(v), 4); }
    ByteWriter& i64(int64_t v) { return WriteLE(static_cast<uint64_t>(v), 8); }
    ByteWriter& bytes(std::span<const uint8_t> b) {
        out_->insert(out_->end(), b.begin(), b.end());
        return *this;
    }
    ByteWriter& bytes(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        out_->insert(out_->end(), b, b + n);
        return *this;
    }
    ByteWriter& zeros(size_t n) {
        out_->insert(out_->end(), n, 0);
        return *this;
    }

    size_t size() const { return out_->size(); }
    std::vector<uint8_t>& buffer() { return *out_; }
    std::vector<uint8_t> take() { return std::move(*out_); }

    // Overwrite a u32 already written at an absolute offset (e.g. a length field).
    void patchU32(size_t offset, uint32_t v) {
        for (int i = 0; i < 4; ++i) (*out_)[offset + i] = static_cast<uint8_t>(v >> (8 * i));
    }

private:
    ByteWriter& WriteLE(uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }

    std::vector<uint8_t> own_;
    std::vector<uint8_t>* out_;
};

// Unaligned little-endian loads and stores for hot paths that have already checked the size.
inline uint16_t LoadU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LoadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t LoadU64(const uint8_t* p) {
    return static_cast<uint64_t>(LoadU32(p)) | (static_cast<uint64_t>(LoadU32(p + 4)) << 32);
}
inline void StoreU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace brelin
