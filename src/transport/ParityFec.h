#pragma once

// Reed-Solomon erasure coding over GF(256) with a Cauchy matrix: the host turns n data shards
// into m parity shards, the viewer solves for up to m missing data shards.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brelin {

// Fills parity with m shards of shardLength bytes: parity shard j is the sum over data shards i
// of CauchyCoefficient(n, j, i) * shard_i. Fails (parity left empty) when there is no data
// shard, m is 0, n + m exceeds 255 or a data shard is not shardLength bytes long.
bool RsEncode(std::span<const std::span<const uint8_t>> dataShards, size_t shardLength, unsigned parityCount,
              std::vector<std::vector<uint8_t>>& parity);

// shards holds dataCount data shards followed by the parity shards; present says which hold
// data (nonzero). Rebuilds every missing data shard in place (and marks it present) from the first e
// present parity shards, e being the number of missing data shards, by Gauss-Jordan elimination.
// Fails, changing nothing, when fewer parity shards than missing data shards are present, when a
// shard in use is not shardLength bytes, or when the system has no unique solution.
bool RsDecode(std::span<std::vector<uint8_t>> shards, std::span<uint8_t> present, size_t dataCount, size_t shardLength);

}  // namespace brelin
