/*
 * Assigns distinct keys to exactly as many slots as there are keys, and recomputes a key's slot
 * from the seed and displacements alone. The search tries seeds in turn; under each it groups the
 * keys into buckets and seeks one displacement pair per bucket that collides with nothing placed
 * so far. Search and look-up share the hashing and displacement functions, so changing either one
 * makes previously built tables unusable.
 */
#include "app_context/perfect_hash.hpp"

#include <algorithm>
#include <numeric>
#include <unordered_set>

namespace murvelle::app_context {
namespace {

uint64_t mix(uint64_t x) {  // splitmix64 finaliser
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

constexpr size_t kKeysPerBucket = 4;
constexpr int kSeedAttempts = 256;

}  // namespace

// FNV-1a over the bytes, begun from a state altered by the mixed seed, so that consecutive seeds
// scatter the keys quite differently.
KeyHash hash_key(std::string_view key, uint64_t seed) {
  uint64_t h = 0xcbf29ce484222325ULL ^ mix(seed);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  const uint64_t a = mix(h);
  const uint64_t b = mix(h ^ 0x9e3779b97f4a7c15ULL);
  return {static_cast<uint32_t>(a >> 32), static_cast<uint32_t>(a), static_cast<uint32_t>(b)};
}

// The 64-bit sum cannot wrap: with every input at its 32-bit maximum it is exactly 2^64 - 1.
static size_t displace(const KeyHash& h, Displacement d, size_t slot_count) {
  return static_cast<size_t>((uint64_t{h.f1} * d.d1 + h.f2 + d.d2) % slot_count);
}

// A key that was not in the built set gets a slot too, so the caller must compare the key stored
// there.
size_t perfect_hash_slot(std::string_view key, uint64_t seed,
                         std::span<const Displacement> displacements, size_t slot_count) {
  const KeyHash h = hash_key(key, seed);
  return displace(h, displacements[h.bucket % displacements.size()], slot_count);
}

Result<PerfectHash> build_perfect_hash(std::span<const std::string> keys) {
  const size_t n = keys.size();
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& k : keys)
      if (!seen.insert(k).second) return fail("repeated key: " + k);
  }
  // Rounded up: 9 keys give (9 + 3) / 4 = 3 buckets. No keys still give one, which keeps the
  // look-up's modulo valid.
  const size_t bucket_count = std::max<size_t>(1, (n + kKeysPerBucket - 1) / kKeysPerBucket);

  for (uint64_t seed = 1; seed <= kSeedAttempts; ++seed) {
    std::vector<KeyHash> hashes(n);
    std::vector<std::vector<size_t>> buckets(bucket_count);
    for (size_t i = 0; i < n; ++i) {
      hashes[i] = hash_key(keys[i], seed);
      buckets[hashes[i].bucket % bucket_count].push_back(i);
    }
    // Largest buckets first, while most slots are still free.
    std::vector<size_t> order(bucket_count);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return buckets[a].size() > buckets[b].size(); });

    PerfectHash result{seed, std::vector<Displacement>(bucket_count), std::vector<size_t>(n)};
    std::vector<bool> taken(n, false);
    std::vector<size_t> trial;
    bool placed_all = true;
    for (size_t b : order) {
      const auto& members = buckets[b];
      if (members.empty()) continue;
      bool placed = false;
      // Values of n and above would only repeat the same slots modulo n.
      for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
        for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
          trial.clear();
          for (size_t i : members) {
            const size_t slot = displace(hashes[i], {d1, d2}, n);
            if (taken[slot] || std::find(trial.begin(), trial.end(), slot) != trial.end()) break;
            trial.push_back(slot);
          }
          // A shorter trial means some key hit a used slot; nothing has been marked as taken yet,
          // so the next pair starts clean.
          if (trial.size() != members.size()) continue;
          for (size_t j = 0; j < members.size(); ++j) {
            taken[trial[j]] = true;
            result.slot_of_key[members[j]] = trial[j];
          }
          result.displacements[b] = {d1, d2};
          placed = true;
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) return result;
  }
  return fail("no perfect hash found for " + std::to_string(n) + " keys");
}

}  // namespace murvelle::app_context
