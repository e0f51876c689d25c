/*
 * Checks the JSON text of a model record, the mapping between engine types and their names, and
 * the folding of language codes. JSON is compared as dumped text rather than as parsed values, so
 * key order, explicit nulls and number forms such as 0.0 are part of the expectation.
 */
#include "catalog/model_info.hpp"

#include <gtest/gtest.h>

namespace murvelle::catalog {
namespace {

TEST(ModelInfoJson, KeysInFieldOrderAndSourceForms) {
  ModelInfo m;
  m.id = "x";
  m.source = UrlSource{"https://h/f.bin", std::nullopt};
  m.engine_type = EngineType::GigaAM;
  m.supported_languages = {"ru"};
  EXPECT_EQ(
      to_json(m).dump(),
      R"({"id":"x","name":"","description":"","filename":"","source":{"Url":{"url":"https://h/f.bin","sha256":null}},)"
      R"("size_mb":0,"is_downloaded":false,"is_downloading":false,"partial_size":0,"is_directory":false,)"
      R"("engine_type":"GigaAM","accuracy_score":0.0,"speed_score":0.0,"supports_translation":false,)"
      R"("is_recommended":false,"supported_languages":["ru"],"supports_language_selection":false,)"
      R"("is_custom":false,"supports_streaming":false,"supports_language_detection":false,"runnable":false})");
  // Sources with data become an object with one key naming the kind; the local source, having
  // none, becomes a bare string.
  EXPECT_EQ(to_json(ModelSource{UrlSource{"u", std::string(64, 'a')}}).dump(),
            R"({"Url":{"url":"u","sha256":")" + std::string(64, 'a') + R"("}})");
  EXPECT_EQ(to_json(ModelSource{HuggingFaceSource{"o/r", "main"}}).dump(),
            R"({"HuggingFace":{"repo_id":"o/r","revision":"main"}})");
  EXPECT_EQ(to_json(ModelSource{LocalSource{}}).dump(), R"("Local")");
}

TEST(ModelInfoJson, EngineNamesRoundTrip) {
  // Relies on the enumerators running from 0 without gaps up to Cohere; one placed after Cohere
  // would not be visited.
  for (int i = 0; i <= static_cast<int>(EngineType::Cohere); ++i) {
    const auto type = static_cast<EngineType>(i);
    EXPECT_EQ(engine_type_from_name(engine_type_name(type)), type);
  }
  EXPECT_EQ(engine_type_name(EngineType::MoonshineStreaming), "MoonshineStreaming");
  EXPECT_FALSE(engine_type_from_name("transcribecpp"));
}

TEST(NormalizeLanguageCodes, FoldsChineseScriptsAndDropsRepeats) {
  // The first code that folds to "zh" fixes its position, and later ones are dropped as repeats.
  EXPECT_EQ(normalize_language_codes({"zh-Hans", "en", "zh-Hant", "zh"}),
            (std::vector<std::string>{"zh", "en"}));
  EXPECT_EQ(normalize_language_codes({"zh-Hans", "zh-Hant"}), (std::vector<std::string>{"zh"}));
  // Folding is case-sensitive: "zh-hans" stays as it is, while the repeated "en" is still removed.
  EXPECT_EQ(normalize_language_codes({"zh-hans", "en", "en"}),
            (std::vector<std::string>{"zh-hans", "en"}));
  EXPECT_TRUE(normalize_language_codes({}).empty());
}

}  // namespace
}  // namespace murvelle::catalog
