/*
 * Pins the order that sort_for_listing() gives: catalogue rank, then the recommended flag, then
 * accuracy and speed descending, then the name by bytes, with full ties left in input order. The
 * helpers build models that differ in the key under test and reduce the sorted list to ids, so a
 * failure prints the order itself. The last test applies the same sort to the built-in and
 * catalogue models together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "catalog/catalog.hpp"

namespace murvelle::catalog {
namespace {

// Registry ids of the default files with ranks 3 and 10.
constexpr const char* kRank3 = "tovik-models/canary-180m-flash-gguf/canary-180m-flash-Q8_0.gguf";
constexpr const char* kRank10 =
    "tovik-models/Fun-ASR-MLT-Nano-2512-gguf/Fun-ASR-MLT-Nano-2512-Q8_0.gguf";

// The shared default name keeps the name key tied unless a case sets it.
ModelInfo model(std::string id, bool recommended, float accuracy, float speed,
                std::string name = "m") {
  ModelInfo m;
  m.id = std::move(id);
  m.is_recommended = recommended;
  m.accuracy_score = accuracy;
  m.speed_score = speed;
  m.name = std::move(name);
  return m;
}

// Takes the list by value because the sort works in place and the table rows are const.
std::vector<std::string> ids_after_sort(std::vector<ModelInfo> models) {
  sort_for_listing(models);
  std::vector<std::string> ids;
  for (const auto& m : models) ids.push_back(m.id);
  return ids;
}

TEST(ListingOrder, EmptyAndSingle) {
  std::vector<ModelInfo> none;
  sort_for_listing(none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ids_after_sort({model("a", false, 0, 0)}), (std::vector<std::string>{"a"}));
}

TEST(ListingOrder, KeysInPriority) {
  struct Case {
    const char* what;
    std::vector<ModelInfo> input;  // listed in the wrong order
    std::vector<std::string> expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The name rows turn on byte values: 'Z' (90) precedes 'z' (122), and 0xC3 (195) follows 'z',
  // whereas as a signed char it would be -61 and come first. The float rows need a total order,
  // descending from positive NaN through infinity to negative NaN, because plain comparisons with
  // NaN are all false and would give the sort no consistent order.
  const Case cases[] = {
      {"rank beats everything",
       {model("u", true, 1, 1), model(kRank10, false, 0, 0)},
       {kRank10, "u"}},
      {"ranks ascend", {model(kRank10, true, 1, 1), model(kRank3, false, 0, 0)}, {kRank3, kRank10}},
      {"recommended before accuracy",
       {model("b", false, 0.9f, 0.9f), model("a", true, 0.1f, 0.1f)},
       {"a", "b"}},
      {"accuracy descends",
       {model("b", false, 0.5f, 0.9f), model("a", false, 0.6f, 0.1f)},
       {"a", "b"}},
      {"speed descends",
       {model("b", false, 0.5f, 0.5f), model("a", false, 0.5f, 0.6f)},
       {"a", "b"}},
      {"upper case first",
       {model("b", false, 0, 0, "zeta"), model("a", false, 0, 0, "Zeta")},
       {"a", "b"}},
      {"prefix first", {model("b", false, 0, 0, "Abc"), model("a", false, 0, 0, "Ab")}, {"a", "b"}},
      {"bytes unsigned",
       {model("b", false, 0, 0, "\xc3\xa9t\xc3\xa9"), model("a", false, 0, 0, "zz")},
       {"a", "b"}},
      {"+0 before -0", {model("b", false, -0.0f, 0), model("a", false, 0.0f, 0)}, {"a", "b"}},
      {"total order on NaN",
       {model("c", false, -nan, 0), model("b", false, inf, 0), model("a", false, nan, 0)},
       {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ids_after_sort(c.input), c.expected) << c.what;
  }
}

TEST(ListingOrder, EqualModelsKeepTheirOrder) {
  std::vector<ModelInfo> input;
  for (const char* id : {"d", "a", "c", "b"}) input.push_back(model(id, false, 0.5f, 0.5f, "same"));
  // Added last but recommended, so it must move to the front, while the four tied models keep d,
  // a, c, b rather than being ordered by id.
  input.push_back(model("first", true, 0, 0));
  EXPECT_EQ(ids_after_sort(input), (std::vector<std::string>{"first", "d", "a", "c", "b"}));
}

TEST(ListingOrder, BuiltinsAndCatalogue) {
  std::vector<ModelInfo> all = builtin_models();
  for (const auto& e : CATALOG_ENTRIES()) {
    all.push_back(catalog_entry_to_model_info(e, nullptr, 0, false, false));
  }
  sort_for_listing(all);
  // The ten ranked files come out in catalogue order. The indexing here and below is unchecked and
  // needs at least twelve models in the combined list.
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(all[i].id, CATALOG_ENTRIES()[i].id);
  // The only recommended built-in leads the unranked rest.
  EXPECT_EQ(all[10].id, "parakeet-tdt-0.6b-v3");
  // Asks the comparison directly that the next model does not belong before the built-in.
  EXPECT_FALSE(listing_before(all[11], all[10]));
}

}  // namespace
}  // namespace murvelle::catalog
