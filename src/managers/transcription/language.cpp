/*
 * Fits the user's language choice to a model, turns the fitted code into run options and grades
 * how well the output's language is known. The functions keep no state and build on each other's
 * results: resolve_run_language expects an already resolved code, and
 * derive_output_language_evidence compares the user's original selection with the code the engine
 * was given.
 */
#include "managers/transcription/language.hpp"

#include <algorithm>

namespace murvelle::transcription {
namespace {

bool is_chinese_script(std::string_view code) { return code == "zh-Hans" || code == "zh-Hant"; }

}  // namespace

// "zh-Hans" gives "zh". The result is a view into the argument, which must outlive it.
std::string_view primary_subtag(std::string_view code) {
  const auto dash = code.find('-');
  return dash == std::string_view::npos ? code : code.substr(0, dash);
}

std::string resolve_language_for_model(const std::string& requested,
                                       const std::vector<std::string>& supported, bool detects) {
  if (supported.empty()) return requested;
  if (requested != "auto") {
    const auto primary = primary_subtag(requested);
    auto it = std::find_if(supported.begin(), supported.end(),
                           [&](const std::string& s) { return primary_subtag(s) == primary; });
    // The model's own spelling replaces the request, so "pt-BR" becomes "pt", but a Chinese script
    // is kept because "zh" alone would lose it.
    if (it != supported.end()) return is_chinese_script(requested) ? requested : *it;
  }
  if (detects) return "auto";
  auto en = std::find_if(supported.begin(), supported.end(), [](const std::string& s) {
    return s == "en" || s.rfind("en-", 0) == 0;
  });
  if (en != supported.end()) return *en;
  return is_chinese_script(supported.front()) ? std::string("zh") : supported.front();
}

RunLanguage resolve_run_language(bool translate_requested, const std::string& resolved,
                                 const std::vector<std::string>& supported, bool can_translate) {
  RunLanguage out;
  if (resolved != "auto") out.language = is_chinese_script(resolved) ? std::string("zh") : resolved;
  // An exact match is required here; an unlisted code is dropped, leaving the run without a
  // language.
  if (out.language &&
      std::find(supported.begin(), supported.end(), *out.language) == supported.end())
    out.language.reset();
  // An unset language also differs from "en", so a run without a known source is still translated.
  if (translate_requested && can_translate && out.language != std::optional<std::string>("en")) {
    out.target_language = "en";
    out.translate = true;
  }
  return out;
}

OutputLanguageEvidence derive_output_language_evidence(const std::string& selected,
                                                       const std::optional<std::string>& given,
                                                       const std::vector<std::string>& supported,
                                                       bool translated) {
  if (translated) return OutputLanguageEvidence::translated();
  if (!given || given->empty() || *given == "auto") {
    // A model with a single language settles the question even when it was told none.
    if (supported.size() == 1) return OutputLanguageEvidence::model_constrained(supported.front());
    return OutputLanguageEvidence::unknown();
  }
  if (selected == "auto") return OutputLanguageEvidence::model_constrained(*given);
  // Regions are ignored: a selected "pt-BR" run as "pt" still counts as the user's choice.
  if (primary_subtag(selected) == primary_subtag(*given))
    return OutputLanguageEvidence::user_selected(*given);
  return OutputLanguageEvidence::model_constrained(*given);
}

}  // namespace murvelle::transcription
