#pragma once
// Hash-and-displace perfect hashing: keys are split into buckets, and each bucket gets
// a displacement pair that sends its keys to free slots. A look-up hashes once, reads
// one pair and lands on exactly one slot. Shared by the build-time generator and the
// run-time look-up, so both compute the same slots.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::app_context {

struct Displacement {
  uint32_t d1 = 0;
  uint32_t d2 = 0;
};

struct KeyHash {
  uint32_t bucket = 0;  // before reduction by the bucket count
  uint32_t f1 = 0;
  uint32_t f2 = 0;
};

KeyHash hash_key(std::string_view key, uint64_t seed);

// Slot of a key in a table of `slot_count` slots (slot_count > 0, displacements non-empty).
size_t perfect_hash_slot(std::string_view key, uint64_t seed,
                         std::span<const Displacement> displacements, size_t slot_count);

struct PerfectHash {
  uint64_t seed = 0;
  std::vector<Displacement> displacements;  // one per bucket
  std::vector<size_t> slot_of_key;          // parallel to the input keys
};

// Fails for repeated keys. Deterministic for a given key list.
Result<PerfectHash> build_perfect_hash(std::span<const std::string> keys);

}  // namespace murvelle::app_context
