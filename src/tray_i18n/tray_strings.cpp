/*
 * Finds the tray and dialog wording for a language tag as the settings store it.
 * row_tag_for_locale does the matching: it normalises the tag, looks for a row of that name, then
 * for the base language, and ends at English. The tray label table decides which rows exist; the
 * dialog texts and the marks for unsupported models are separate tables looked up by the resulting
 * row tag, with English fallbacks of their own.
 */
#include "tray_i18n/tray_strings.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace murvelle::tray_i18n {
namespace {

struct Row {
  const char* tag;
  // The order must match the fields of TrayStrings, which table() fills by position.
  const char* cells[7];
};

constexpr Row kRows[] = {
#include "tray_labels.inc"
};

struct DialogRow {
  const char* tag;
  // Likewise bound by position to the fields of DialogStrings.
  const char* cells[6];
};

constexpr DialogRow kDialogRows[] = {
#include "dialog_labels.inc"
};

struct Table {
  std::vector<std::pair<std::string, TrayStrings>> rows;
  // Points into rows. Moving a Table keeps it valid because the vector's elements stay where they
  // are; a copy would still point into the source.
  const TrayStrings* english = nullptr;
};

const Table& table() {
  // Built once; read-only afterwards, so lookups need no lock.
  static const Table t = [] {
    Table built;
    for (const auto& r : kRows)
      built.rows.emplace_back(r.tag, TrayStrings{r.cells[0], r.cells[1], r.cells[2], r.cells[3], r.cells[4],
                                                 r.cells[5], r.cells[6]});
    // Runs after the table is complete, since a growing vector moves its elements and would leave
    // the pointer dangling.
    for (const auto& [tag, strings] : built.rows)
      if (tag == "en") built.english = &strings;
    // The lookups end at "en" and dereference the result unchecked, so a table without that row
    // stops the program at first use.
    if (!built.english) {
      std::fputs("English translations must exist\n", stderr);
      std::abort();
    }
    return built;
  }();
  return t;
}

std::string lower_unicode(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the system's language; under Turkish rules "I"
  // would not become "i".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only; other bytes must be equal.
    auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

const TrayStrings* find_exact(std::string_view key) {
  for (const auto& [tag, strings] : table().rows)
    if (tag == key) return &strings;
  return nullptr;
}

}  // namespace

const std::vector<std::string>& tray_label_tags() {
  static const std::vector<std::string> tags = [] {
    std::vector<std::string> out;
    for (const auto& row : table().rows) out.push_back(row.first);
    return out;
  }();
  return tags;
}

// The row of the table that a stored tag reads.
static std::string row_tag_for_locale(std::string_view tag) {
  // Brings the spellings to one form: "zh_Hant_HK" becomes "zh-hant-hk".
  std::string normal = lower_unicode(tag);
  for (char& c : normal)
    if (c == '_') c = '-';

  // The views point into normal, which must stay unchanged from here on. There is at least one
  // subtag, even for an empty tag, so front() is valid.
  std::vector<std::string_view> subtags;
  for (size_t start = 0;;) {
    const size_t dash = normal.find('-', start);
    subtags.emplace_back(std::string_view(normal).substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  bool hant = false, hans = false, region = false;
  for (auto s : subtags) {
    hant = hant || s == "hant";
    hans = hans || s == "hans";
    region = region || s == "tw" || s == "hk" || s == "mo";
  }
  // A named script outweighs the region: "zh-hk" is traditional, "zh-hans-hk" simplified, and
  // plain "zh" simplified.
  const bool simplified = !(hant || (region && !hans));

  // Tried before the base language so that a regional row wins. Case is ignored because normal is
  // lower case while a key may read "zh-TW"; the table's own spelling is returned.
  for (const auto& [key, strings] : table().rows)
    if (equal_ascii_nocase(key, normal)) return key;

  std::string candidate(subtags.front());
  // "yue" is traditional unless "hans" is named, whereas "zh" without script or region is
  // simplified.
  if (candidate == "yue")
    candidate = hans ? "zh" : "zh-TW";
  else if (candidate == "zh")
    candidate = simplified ? "zh" : "zh-TW";
  if (find_exact(candidate)) return candidate;
  return "en";
}

// The lookup can't come back null: the row tag is either a key of this table or "en", which
// table() insists on.
TrayStrings tray_strings_for_locale(std::string_view tag) { return *find_exact(row_tag_for_locale(tag)); }

DialogStrings dialog_strings_for_locale(std::string_view tag) {
  const std::string row = row_tag_for_locale(tag);
  const DialogRow* english = nullptr;
  // One pass looks for the row and notes the English one on the way, in case this table lacks a
  // tag the tray table has.
  for (const auto& r : kDialogRows) {
    if (r.tag == row) return {r.cells[0], r.cells[1], r.cells[2], r.cells[3], r.cells[4], r.cells[5]};
    if (std::string_view(r.tag) == "en") english = &r;
  }
  if (!english) return {"Yes", "No", "OK", "Cancel", "Open", "Save"};
  const auto& c = english->cells;
  return {c[0], c[1], c[2], c[3], c[4], c[5]};
}

// Judges the row whose words are shown, not the tag: a right-to-left language without a row reads
// English and gives false.
bool right_to_left(std::string_view tag) {
  const std::string row = row_tag_for_locale(tag);
  return row == "ar" || row == "he";
}

std::string unsupported_model_mark(std::string_view tag) {
  // The same words as the window's mark on such a model.
  static constexpr std::pair<std::string_view, std::string_view> kMarks[] = {
    {"ar", "لا يدعمه هذا الإصدار"},
    {"bg", "Не се поддържа от тази версия"},
    {"cs", "Nepodporováno v této verzi"},
    {"da", "Understøttes ikke af denne version"},
    {"de", "Von diesem Build nicht unterstützt"},
    {"en", "Not supported by this build"},
    {"es", "No compatible con esta versión"},
    {"fr", "Non pris en charge par cette version"},
    {"he", "לא נתמך בגרסה זו"},
    {"hi", "इस संस्करण में समर्थित नहीं"},
    {"it", "Non supportato da questa versione"},
    {"ja", "このビルドでは使用できません"},
    {"ko", "이 빌드에서는 지원되지 않음"},
    {"ne", "यो संस्करणमा समर्थित छैन"},
    {"nl", "Niet ondersteund door deze versie"},
    {"pl", "Nieobsługiwany w tej wersji"},
    {"pt", "Não suportado por esta versão"},
    {"ru", "Не поддерживается этой сборкой"},
    {"sv", "Stöds inte av den här versionen"},
    {"tr", "Bu sürümde desteklenmiyor"},
    {"uk", "Не підтримується цією збіркою"},
    {"vi", "Bản dựng này không hỗ trợ"},
    {"zh", "此版本不支持"},
    {"zh-TW", "此版本不支援"},
  };
  const std::string row = row_tag_for_locale(tag);
  // A row tag with no mark listed above gets the English words.
  for (const auto& [key, text] : kMarks)
    if (key == row) return std::string(text);
  return "Not supported by this build";
}

}  // namespace murvelle::tray_i18n
