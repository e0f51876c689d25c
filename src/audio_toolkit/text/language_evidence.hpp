#pragma once
// What is known about the language of a transcript. The transcription manager produces it;
// the clean-up reads it to choose its filler words.
#include <string>
#include <utility>

namespace murvelle::text {

struct OutputLanguageEvidence {
  enum class Kind { UserSelected, ModelConstrained, ModelDetected, TextDetected, TranslatedToEnglish, Unknown };
  Kind kind = Kind::Unknown;
  std::string code;  // empty for TranslatedToEnglish and Unknown

  static OutputLanguageEvidence user_selected(std::string c) { return {Kind::UserSelected, std::move(c)}; }
  static OutputLanguageEvidence model_constrained(std::string c) { return {Kind::ModelConstrained, std::move(c)}; }
  static OutputLanguageEvidence model_detected(std::string c) { return {Kind::ModelDetected, std::move(c)}; }
  static OutputLanguageEvidence text_detected(std::string c) { return {Kind::TextDetected, std::move(c)}; }
  static OutputLanguageEvidence translated() { return {Kind::TranslatedToEnglish, {}}; }
  static OutputLanguageEvidence unknown() { return {}; }

  // "UserSelected(de)", "TranslatedToEnglish", "Unknown".
  std::string debug_text() const;
  bool operator==(const OutputLanguageEvidence&) const = default;
};

}  // namespace murvelle::text
