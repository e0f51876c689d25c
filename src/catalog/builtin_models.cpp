/*
 * Turns a fixed table of built-in models into ModelInfo values, one per row and in table order.
 * Each row either points to one of two shared language lists or carries its own, and
 * builtin_models resolves that choice together with the download name. Whether a model is a
 * directory isn't stored in its row but follows from the row's position, so the order of the table
 * matters. The lists and the table are built on first use and never changed; callers get copies
 * they may alter.
 */
#include <array>
#include <string>

#include "catalog/catalog.hpp"

namespace murvelle::catalog {

namespace {

// Kept in this order: it is shown to the user in this order.
const std::vector<std::string>& whisper_languages() {
  // Codes are not all two letters long: "haw" and "yue" have three, so code handling them must not
  // assume a fixed length.
  static const std::vector<std::string> codes = {
      "en", "zh", "de", "es",  "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv",
      "it", "id", "hi", "fi",  "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no",
      "th", "ur", "hr", "bg",  "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr",
      "az", "sl", "kn", "et",  "mk", "br", "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw",
      "gl", "mr", "pa", "si",  "km", "sn", "yo", "so", "af", "oc", "ka", "be", "tg", "sd", "gu",
      "am", "yi", "lo", "uz",  "fo", "ht", "ps", "tk", "nn", "mt", "sa", "lb", "my", "bo", "tl",
      "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
  return codes;
}

// Shared by the Parakeet V3 and Canary 1B v2 rows, so a change here alters both, and their
// descriptions name the count of 25. The codes follow the English language names (Bulgarian,
// Croatian, Czech), with Russian and Ukrainian at the end.
const std::vector<std::string>& european_languages() {
  static const std::vector<std::string> codes = {
      "bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it",
      "lv", "lt", "mt", "pl", "pt", "ro", "sk", "sl", "es", "sv", "ru", "uk"};
  return codes;
}

// Tells builtin_models where a row's languages come from. Only List reads the row's own list; rows
// with the other two values leave it empty.
enum class Langs { Whisper, European, List };

// Rows are filled by position, without field names. A new field must be added at the same place in
// each row.
struct BuiltinRow {
  const char* id;
  const char* name;
  const char* description;
  const char* filename;
  const char* download;  // nullptr: same as filename
  EngineType engine;
  std::uint64_t size_mb;
  // Both scores are fractions, from 0.30 to 0.95 in this table, where a higher speed means a
  // faster model.
  float accuracy;
  float speed;
  // Four flags of the same type stand side by side, so swapping two values in a row still
  // compiles. The order is translation, recommended, selection, detection.
  bool translation;
  bool recommended;
  bool language_selection;
  bool language_detection;
  Langs langs;
  std::vector<std::string> list;
};

using E = EngineType;

// clang-format off
const std::array<BuiltinRow, 16>& rows() {
  // The array size must equal the number of rows. One row too many fails to compile, but one too
  // few leaves a last row of null pointers, and builtin_models would build strings from them.
  static const std::array<BuiltinRow, 16> table = {{
      {"small", "Whisper Small", "Fast and fairly accurate.", "ggml-small.bin", nullptr,
       E::TranscribeCpp, 465, 0.60f, 0.85f, true, false, true, true, Langs::Whisper, {}},
      {"medium", "Whisper Medium", "Good accuracy, medium speed", "whisper-medium-q4_1.bin",
       nullptr, E::TranscribeCpp, 469, 0.75f, 0.60f, true, false, true, true, Langs::Whisper, {}},
      {"turbo", "Whisper Turbo", "Balanced accuracy and speed.", "ggml-large-v3-turbo.bin",
       nullptr, E::TranscribeCpp, 1549, 0.80f, 0.40f, false, false, true, true, Langs::Whisper,
       {}},
      {"large", "Whisper Large", "Good accuracy, but slow.", "ggml-large-v3-q5_0.bin", nullptr,
       E::TranscribeCpp, 1031, 0.85f, 0.30f, true, false, true, true, Langs::Whisper, {}},
      {"breeze-asr", "Breeze ASR", "Optimized for Taiwanese Mandarin. Code-switching support.",
       "breeze-asr-q5_k.bin", nullptr, E::TranscribeCpp, 1030, 0.85f, 0.35f, false, false, true,
       true, Langs::Whisper, {}},
      {"parakeet-tdt-0.6b-v2", "Parakeet V2", "English only. The best model for English speakers.",
       "parakeet-tdt-0.6b-v2-int8", "parakeet-v2-int8.tar.gz", E::Parakeet, 451, 0.85f, 0.85f,
       false, false, false, true, Langs::List, {"en"}},
      {"parakeet-tdt-0.6b-v3", "Parakeet V3", "Fast and accurate. Supports 25 European languages.",
       "parakeet-tdt-0.6b-v3-int8", "parakeet-v3-int8.tar.gz", E::Parakeet, 456, 0.80f, 0.85f,
       false, true, false, true, Langs::European, {}},
      {"moonshine-base", "Moonshine Base", "Very fast, English only. Handles accents well.",
       "moonshine-base", "moonshine-base.tar.gz", E::Moonshine, 55, 0.70f, 0.90f, false, false,
       false, true, Langs::List, {"en"}},
      {"moonshine-tiny-streaming-en", "Moonshine V2 Tiny", "Ultra-fast, English only",
       "moonshine-tiny-streaming-en", "moonshine-tiny-streaming-en.tar.gz",
       E::MoonshineStreaming, 31, 0.55f, 0.95f, false, false, false, true, Langs::List, {"en"}},
      {"moonshine-small-streaming-en", "Moonshine V2 Small",
       "Fast, English only. Good balance of speed and accuracy.", "moonshine-small-streaming-en",
       "moonshine-small-streaming-en.tar.gz", E::MoonshineStreaming, 99, 0.65f, 0.90f, false,
       false, false, true, Langs::List, {"en"}},
      {"moonshine-medium-streaming-en", "Moonshine V2 Medium", "English only. High quality.",
       "moonshine-medium-streaming-en", "moonshine-medium-streaming-en.tar.gz",
       E::MoonshineStreaming, 192, 0.75f, 0.80f, false, false, false, true, Langs::List, {"en"}},
      {"sense-voice-int8", "SenseVoice",
       "Very fast. Chinese, English, Japanese, Korean, Cantonese.", "sense-voice-int8",
       "sense-voice-int8.tar.gz", E::SenseVoice, 152, 0.65f, 0.95f, false, false, true, true,
       Langs::List, {"zh", "en", "yue", "ja", "ko"}},
      {"gigaam-v3-e2e-ctc", "GigaAM v3", "Russian speech recognition. Fast and accurate.",
       "giga-am-v3-int8", "giga-am-v3-int8.tar.gz", E::GigaAM, 151, 0.85f, 0.75f, false, false,
       false, true, Langs::List, {"ru"}},
      {"canary-180m-flash", "Canary 180M Flash",
       "Very fast. English, German, Spanish, French. Supports translation.", "canary-180m-flash",
       "canary-180m-flash.tar.gz", E::Canary, 146, 0.75f, 0.85f, true, false, true, false,
       Langs::List, {"en", "de", "es", "fr"}},
      {"canary-1b-v2", "Canary 1B v2",
       "Accurate multilingual. 25 European languages. Supports translation.", "canary-1b-v2",
       "canary-1b-v2.tar.gz", E::Canary, 691, 0.85f, 0.70f, true, false, true, false,
       Langs::European, {}},
      {"cohere-int8", "Cohere", "A large, slower, but very accurate multilingual model.",
       "cohere-int8", "cohere-int8.tar.gz", E::Cohere, 1708, 0.90f, 0.60f, false, false, true,
       true, Langs::List,
       {"en", "fr", "de", "it", "es", "pt", "el", "nl", "pl", "zh", "ja", "ko", "vi", "ar"}},
  }};
  // clang-format on
  return table;
}

}  // namespace

std::vector<ModelInfo> builtin_models() {
  std::vector<ModelInfo> out;
  out.reserve(rows().size());
  for (std::size_t i = 0; i < rows().size(); ++i) {
    const BuiltinRow& r = rows()[i];
    ModelInfo m;
    m.id = r.id;
    m.name = r.name;
    m.description = r.description;
    // This is the model's own file or folder name, which can differ from the end of the URL below.
    // Parakeet V2 keeps parakeet-tdt-0.6b-v2-int8 here but downloads parakeet-v2-int8.tar.gz;
    // Whisper Turbo has no separate download name, so ggml-large-v3-turbo.bin serves for both.
    m.filename = r.filename;
    // Digests of the host's files are not known to this build: downloads go unverified.
    m.source = UrlSource{std::string(MODEL_HOST_URL) + "/" + (r.download ? r.download : r.filename),
                         std::nullopt};
    m.size_mb = r.size_mb;
    // Rows 0 to 4, from "small" to "breeze-asr", are single .bin files; from row 5,
    // "parakeet-tdt-0.6b-v2", on they are tar.gz archives of a directory. A new single-file model
    // must go before the archives, and this number must grow with it.
    m.is_directory = i >= 5;
    m.engine_type = r.engine;
    m.accuracy_score = r.accuracy;
    m.speed_score = r.speed;
    m.supports_translation = r.translation;
    m.is_recommended = r.recommended;
    // The shared lists are copied into each model, so changing one result leaves the others as
    // they are.
    switch (r.langs) {
      case Langs::Whisper:
        m.supported_languages = whisper_languages();
        break;
      case Langs::European:
        m.supported_languages = european_languages();
        break;
      case Langs::List:
        m.supported_languages = r.list;
        break;
    }
    // Taken from the table and not worked out from the number of languages: Parakeet V3 lists 25
    // languages but offers no selection. Catalogue entries differ here, as
    // catalog_entry_to_model_info derives the flag from the list.
    m.supports_language_selection = r.language_selection;
    m.supports_language_detection = r.language_detection;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace murvelle::catalog
