#include "transport/ParityFec.h"

#include "transport/Gf256.h"

namespace brelin {

bool RsEncode(std::span<const std::span<const uint8_t>> dataShards, size_t shardLength, unsigned parityCount,
              std::vector<std::vector<uint8_t>>& parity) {
    parity.clear();
    const size_t n = dataShards.size();
    if (n == 0 || parityCount == 0 || n + parityCount > 255) return false;
    for (const auto& shard : dataShards) {
        if (shard.size() != shardLength) return false;
    }
    parity.resize(parityCount);
    for (unsigned j = 0; j < parityCount; ++j) {
        std::vector<uint8_t>& out = parity[j];
        out.assign(shardLength, 0);
        for (size_t i = 0; i < n; ++i) {
            gf256::MulAddRow(out.data(), dataShards[i].data(), shardLength,
                             gf256::CauchyCoefficient(static_cast<unsigned>(n), j, static_cast<unsigned>(i)));
        }
    }
    return true;
}

bool RsDecode(std::span<std::vector<uint8_t>> shards, std::span<uint8_t> present, size_t dataCount,
              size_t shardLength) {
    if (present.size() != shards.size() || dataCount > shards.size()) return false;
    const size_t parityCount = shards.size() - dataCount;
    if (dataCount == 0 || dataCount + parityCount > 255) return false;

    std::vector<unsigned> missing;
    for (size_t i = 0; i < dataCount; ++i) {
        if (!present[i]) {
            missing.push_back(static_cast<unsigned>(i));
        } else if (shards[i].size() != shardLength) {
            return false;
        }
    }
    const size_t e = missing.size();
    if (e == 0) return true;

    std::vector<unsigned> used;  // parity indices j, increasing
    for (size_t j = 0; j < parityCount && used.size() < e; ++j) {
        if (!present[dataCount + j]) continue;
        if (shards[dataCount + j].size() != shardLength) return false;
        used.push_back(static_cast<unsigned>(j));
    }
    if (used.size() < e) return false;

    const unsigned n = static_cast<unsigned>(dataCount);
    // Syndromes: each used parity shard with the present data shards' contributions removed
    // leaves the sum over missing shards only.
    std::vector<std::vector<uint8_t>> syndrome(e);
    std::vector<std::vector<uint8_t>> matrix(e, std::vector<uint8_t>(e));
    for (size_t r = 0; r < e; ++r) {
        const unsigned j = used[r];
        syndrome[r] = shards[dataCount + j];
        for (size_t i = 0; i < dataCount; ++i) {
            if (!present[i]) continue;
            gf256::MulAddRow(syndrome[r].data(), shards[i].data(), shardLength,
                             gf256::CauchyCoefficient(n, j, static_cast<unsigned>(i)));
        }
        for (size_t c = 0; c < e; ++c) matrix[r][c] = gf256::CauchyCoefficient(n, j, missing[c]);
    }

    for (size_t col = 0; col < e; ++col) {
        size_t pivot = col;
        while (pivot < e && matrix[pivot][col] == 0) ++pivot;
        if (pivot == e) return false;
        if (pivot != col) {
            std::swap(matrix[pivot], matrix[col]);
            std::swap(syndrome[pivot], syndrome[col]);
        }
        const uint8_t inv = gf256::Inv(matrix[col][col]);
        gf256::ScaleRow(matrix[col].data(), e, inv);
        gf256::ScaleRow(syndrome[col].data(), shardLength, inv);
        for (size_t r = 0; r < e; ++r) {
            if (r == col) continue;
            const uint8_t f = matrix[r][col];
            if (f == 0) continue;
            gf256::MulAddRow(matrix[r].data(), matrix[col].data(), e, f);
            gf256::MulAddRow(syndrome[r].data(), syndrome[col].data(), shardLength, f);
        }
    }

    for (size_t c = 0; c < e; ++c) {
        shards[missing[c]] = std::move(syndrome[c]);
        present[missing[c]] = 1;
    }
    return true;
}

}  // namespace brelin
