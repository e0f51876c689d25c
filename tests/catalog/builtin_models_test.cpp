/*
 * Pins the built-in model table to a second copy written out by hand, so that a changed value, a
 * lost row or a new order shows up as a failure. The first test walks both tables side by side by
 * index and compares them field by field, with the languages only counted. The second checks the
 * contents of the longer language lists and addresses models by position, so both tests depend on
 * the row order. A deliberate change to the table has to be made here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "catalog/catalog.hpp"

namespace murvelle::catalog {
namespace {

// Expected values of one model. The rows below are filled by position, so the order of these
// fields must not change without them.
struct Row {
  const char* id;
  const char* name;
  const char* description;
  const char* filename;
  // Last part of the download address. It differs from the file name for archives:
  // parakeet-v2-int8.tar.gz belongs to the folder parakeet-tdt-0.6b-v2-int8.
  const char* download;
  EngineType engine;
  std::uint64_t size_mb;
  float accuracy, speed;
  // Four flags in a row of the same type: swapping two in a table row still compiles.
  bool translation, recommended, selection, detection;
  std::size_t languages;
};

// clang-format off
using E = EngineType;
// A row's index is its place in the built-in table. Rows 0 to 4 are single .bin files and rows 5
// to 15 are archives, a split that the directory check relies on.
const Row kRows[] = {
    {"small", "Whisper Small", "Fast and fairly accurate.", "ggml-small.bin", "ggml-small.bin", E::TranscribeCpp, 465, 0.60f, 0.85f, true, false, true, true, 100},
    {"medium", "Whisper Medium", "Good accuracy, medium speed", "whisper-medium-q4_1.bin", "whisper-medium-q4_1.bin", E::TranscribeCpp, 469, 0.75f, 0.60f, true, false, true, true, 100},
    {"turbo", "Whisper Turbo", "Balanced accuracy and speed.", "ggml-large-v3-turbo.bin", "ggml-large-v3-turbo.bin", E::TranscribeCpp, 1549, 0.80f, 0.40f, false, false, true, true, 100},
    {"large", "Whisper Large", "Good accuracy, but slow.", "ggml-large-v3-q5_0.bin", "ggml-large-v3-q5_0.bin", E::TranscribeCpp, 1031, 0.85f, 0.30f, true, false, true, true, 100},
    {"breeze-asr", "Breeze ASR", "Optimized for Taiwanese Mandarin. Code-switching support.", "breeze-asr-q5_k.bin", "breeze-asr-q5_k.bin", E::TranscribeCpp, 1030, 0.85f, 0.35f, false, false, true, true, 100},
    {"parakeet-tdt-0.6b-v2", "Parakeet V2", "English only. The best model for English speakers.", "parakeet-tdt-0.6b-v2-int8", "parakeet-v2-int8.tar.gz", E::Parakeet, 451, 0.85f, 0.85f, false, false, false, true, 1},
    {"parakeet-tdt-0.6b-v3", "Parakeet V3", "Fast and accurate. Supports 25 European languages.", "parakeet-tdt-0.6b-v3-int8", "parakeet-v3-int8.tar.gz", E::Parakeet, 456, 0.80f, 0.85f, false, true, false, true, 25},
    {"moonshine-base", "Moonshine Base", "Very fast, English only. Handles accents well.", "moonshine-base", "moonshine-base.tar.gz", E::Moonshine, 55, 0.70f, 0.90f, false, false, false, true, 1},
    {"moonshine-tiny-streaming-en", "Moonshine V2 Tiny", "Ultra-fast, English only", "moonshine-tiny-streaming-en", "moonshine-tiny-streaming-en.tar.gz", E::MoonshineStreaming, 31, 0.55f, 0.95f, false, false, false, true, 1},
    {"moonshine-small-streaming-en", "Moonshine V2 Small", "Fast, English only. Good balance of speed and accuracy.", "moonshine-small-streaming-en", "moonshine-small-streaming-en.tar.gz", E::MoonshineStreaming, 99, 0.65f, 0.90f, false, false, false, true, 1},
    {"moonshine-medium-streaming-en", "Moonshine V2 Medium", "English only. High quality.", "moonshine-medium-streaming-en", "moonshine-medium-streaming-en.tar.gz", E::MoonshineStreaming, 192, 0.75f, 0.80f, false, false, false, true, 1},
    {"sense-voice-int8", "SenseVoice", "Very fast. Chinese, English, Japanese, Korean, Cantonese.", "sense-voice-int8", "sense-voice-int8.tar.gz", E::SenseVoice, 152, 0.65f, 0.95f, false, false, true, true, 5},
    {"gigaam-v3-e2e-ctc", "GigaAM v3", "Russian speech recognition. Fast and accurate.", "giga-am-v3-int8", "giga-am-v3-int8.tar.gz", E::GigaAM, 151, 0.85f, 0.75f, false, false, false, true, 1},
    {"canary-180m-flash", "Canary 180M Flash", "Very fast. English, German, Spanish, French. Supports translation.", "canary-180m-flash", "canary-180m-flash.tar.gz", E::Canary, 146, 0.75f, 0.85f, true, false, true, false, 4},
    {"canary-1b-v2", "Canary 1B v2", "Accurate multilingual. 25 European languages. Supports translation.", "canary-1b-v2", "canary-1b-v2.tar.gz", E::Canary, 691, 0.85f, 0.70f, true, false, true, false, 25},
    {"cohere-int8", "Cohere", "A large, slower, but very accurate multilingual model.", "cohere-int8", "cohere-int8.tar.gz", E::Cohere, 1708, 0.90f, 0.60f, false, false, true, true, 14},
};
// clang-format on

TEST(BuiltinModels, SixteenRowsInTableOrder) {
  const auto models = builtin_models();
  // Has to stop the test on failure, because the loop indexes kRows with the size of the other
  // table and would read past its end if that one were longer.
  ASSERT_EQ(models.size(), 16u);
  for (std::size_t i = 0; i < models.size(); ++i) {
    const Row& r = kRows[i];
    const ModelInfo& m = models[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(m.id, r.id);
    EXPECT_EQ(m.name, r.name);
    EXPECT_EQ(m.description, r.description);
    EXPECT_EQ(m.filename, r.filename);
    // Compares the whole source, so it also requires that the second field is empty.
    EXPECT_EQ(m.source,
              ModelSource(UrlSource{std::string(MODEL_HOST_URL) + "/" + r.download, std::nullopt}));
    EXPECT_EQ(m.engine_type, r.engine);
    EXPECT_EQ(m.size_mb, r.size_mb);
    // Exact comparison of floats works because both sides are float values of the same decimal,
    // with no arithmetic in between.
    EXPECT_EQ(m.accuracy_score, r.accuracy);
    EXPECT_EQ(m.speed_score, r.speed);
    EXPECT_EQ(m.supports_translation, r.translation);
    EXPECT_EQ(m.is_recommended, r.recommended);
    EXPECT_EQ(m.supports_language_selection, r.selection);
    EXPECT_EQ(m.supports_language_detection, r.detection);
    EXPECT_EQ(m.supported_languages.size(), r.languages);
    // True from parakeet-tdt-0.6b-v2 onwards: those models arrive as .tar.gz and are used as
    // folders.
    EXPECT_EQ(m.is_directory, i >= 5);
    // The table describes models before anything is known about the disk, so the state flags and
    // the partial size start out clear.
    EXPECT_FALSE(m.is_downloaded || m.is_downloading || m.is_custom || m.supports_streaming);
    EXPECT_EQ(m.partial_size, 0u);
  }
}

// Vectors compare element by element, so the order of the codes is checked along with their
// presence.
TEST(BuiltinModels, LanguageLists) {
  const auto models = builtin_models();
  const auto& whisper = models[0].supported_languages;
  // Rows 1 to 4 must repeat the list of row 0, so the spot checks below hold for all five.
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(models[i].supported_languages, whisper);
  ASSERT_EQ(whisper.size(), 100u);
  EXPECT_EQ(whisper.front(), "en");
  EXPECT_EQ(whisper[1], "zh");
  // A few fixed places stand for the full list of 100: together with the size, they catch a code
  // inserted or dropped between them.
  EXPECT_EQ(whisper[93], "haw");
  EXPECT_EQ(whisper.back(), "yue");
  const std::vector<std::string> european = {"bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr",
                                             "de", "el", "hu", "it", "lv", "lt", "mt", "pl", "pt",
                                             "ro", "sk", "sl", "es", "sv", "ru", "uk"};
  // Rows 6 and 14 are Parakeet V3 and Canary 1B v2, which share the 25 European languages in the
  // same order.
  EXPECT_EQ(models[6].supported_languages, european);
  EXPECT_EQ(models[14].supported_languages, european);
  // Row 11 is SenseVoice, followed below by 13 (Canary 180M Flash), 15 (Cohere) and 12 (GigaAM
  // v3).
  EXPECT_EQ(models[11].supported_languages,
            (std::vector<std::string>{"zh", "en", "yue", "ja", "ko"}));
  EXPECT_EQ(models[13].supported_languages, (std::vector<std::string>{"en", "de", "es", "fr"}));
  EXPECT_EQ(models[15].supported_languages,
            (std::vector<std::string>{"en", "fr", "de", "it", "es", "pt", "el", "nl", "pl", "zh",
                                      "ja", "ko", "vi", "ar"}));
  EXPECT_EQ(models[12].supported_languages, (std::vector<std::string>{"ru"}));
}

}  // namespace
}  // namespace murvelle::catalog
