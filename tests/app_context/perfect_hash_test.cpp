/*
 * Checks that build_perfect_hash gives distinct keys slots that fill 0 to n - 1 without gaps, and
 * that perfect_hash_slot finds the same slots again from the seed and displacements. Repeated
 * builds must agree, and a repeated key is refused.
 */
#include "app_context/perfect_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace murvelle::app_context {
namespace {

std::vector<std::string> make_keys(size_t n) {
  std::vector<std::string> keys;
  // Distinct numbers give distinct keys, which the builder requires.
  for (size_t i = 0; i < n; ++i) keys.push_back("/assets/chunk-" + std::to_string(i * 7919) + ".js");
  return keys;
}

TEST(PerfectHash, SendsEveryKeyToItsOwnSlot) {
  for (size_t n : {1u, 2u, 8u, 100u, 2000u}) {
    SCOPED_TRACE(n);
    const auto keys = make_keys(n);
    auto index = build_perfect_hash(keys);
    ASSERT_TRUE(index) << index.error();
    // Sorting a copy leaves slot_of_key in key order for the comparison below.
    std::vector<size_t> slots = index->slot_of_key;
    std::sort(slots.begin(), slots.end());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(slots[i], i);  // a permutation of 0..n-1
    for (size_t i = 0; i < n; ++i)
      ASSERT_EQ(perfect_hash_slot(keys[i], index->seed, index->displacements, n),
                index->slot_of_key[i]);
  }
}

TEST(PerfectHash, IsDeterministic) {
  const auto keys = make_keys(50);
  auto a = build_perfect_hash(keys), b = build_perfect_hash(keys);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->seed, b->seed);
  EXPECT_EQ(a->slot_of_key, b->slot_of_key);
}

TEST(PerfectHash, RefusesRepeatedKeys) {
  const std::vector<std::string> keys{"/a", "/b", "/a"};
  auto index = build_perfect_hash(keys);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error(), "repeated key: /a");
}

}  // namespace
}  // namespace murvelle::app_context
