/*
 * Checks how a locale tag chooses the row of translated texts, and the texts themselves. Tray
 * labels, dialog buttons and the mark for unsupported models are each looked up by tag, with
 * English as the answer for a tag that matches no row. The first test covers the matching of tags;
 * the later ones pin wording, punctuation and completeness over the rows that tray_label_tags
 * lists.
 */
#include "tray_i18n/tray_strings.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace murvelle::tray_i18n {
namespace {

// Each tag yields the row of `row`; rows are told apart by their quit label.
TEST(TrayStrings, TagsPickTheirRow) {
  struct Case {
    const char* tag;
    const char* quit;
  };
  // Case and the choice of `-` or `_` make no difference. For Chinese the script outranks the
  // region: zh-Hant-CN gives the Traditional row despite CN, and zh-Hans-HK the Simplified one
  // despite HK. Plain yue is Traditional unless Hans is named. An empty part in the middle is
  // passed over, so zh--tw still finds TW, but an empty first part, as in -de, leaves no language
  // and falls back to English.
  const std::vector<Case> cases = {
      {"en", "Quit"},      {"en-US", "Quit"},      {"EN_us", "Quit"},      {"en-GB", "Quit"},
      {"pt-BR", "Sair"},   {"fr-CA", "Quitter"},   {"de-", "Beenden"},     {"de", "Beenden"},
      {"zh", "退出"},      {"zh-CN", "退出"},      {"zh_CN", "退出"},      {"zh-Hans", "退出"},
      {"zh-SG", "退出"},   {"zh-Hans-HK", "退出"}, {"zh-TW", "結束"},      {"zh_tw", "結束"},
      {"ZH-TW", "結束"},   {"zh-HK", "結束"},      {"zh-MO", "結束"},      {"zh-Hant", "結束"},
      {"zh-Hant-CN", "結束"}, {"yue", "結束"},     {"yue-HK", "結束"},     {"yue-Hant", "結束"},
      {"yue-Hans", "退出"}, {"nb-NO", "Quit"},     {"iw", "Quit"},         {"xx", "Quit"},
      {"", "Quit"},        {"ja", "終了"},         {"ar", "إنهاء"},        {"-de", "Quit"},
      {"zh--tw", "結束"},  {"İT", "Quit"},  // full lower-casing turns İ into two code points
  };
  for (const auto& c : cases) EXPECT_EQ(tray_strings_for_locale(c.tag).quit, c.quit) << "tag '" << c.tag << "'";
}

TEST(TrayStrings, PinnedTexts) {
  EXPECT_EQ(tray_strings_for_locale("ja").settings, "設定…");
  EXPECT_EQ(tray_strings_for_locale("ja").check_updates, "アップデートを確認…");
  EXPECT_EQ(tray_strings_for_locale("ar").settings, "...الإعدادات");
  EXPECT_EQ(tray_strings_for_locale("zh-TW").quit, "結束");
  // The values are positional and follow the member order of TrayStrings. Since all are texts,
  // reordering the members would still compile and put labels in the wrong places.
  const TrayStrings de{"Abbrechen", "Nach Updates suchen...", "Letzte Transkription kopieren", "Modell",
                       "Beenden", "Einstellungen...", "Modell entladen"};
  EXPECT_EQ(tray_strings_for_locale("de"), de);
  const TrayStrings en{"Cancel", "Check for Updates...", "Copy Last Transcript", "Model",
                       "Quit", "Settings...", "Unload Model"};
  EXPECT_EQ(tray_strings_for_locale("en"), en);
}

// The data file: 24 rows in order, 168 non-empty cells, full stops only where labels open a window.
TEST(TrayStrings, TableShape) {
  const std::vector<std::string> tags = {"ar", "bg", "cs", "da", "de", "en", "es", "fr", "he", "hi", "it", "ja",
                                         "ko", "ne", "nl", "pl", "pt", "ru", "sv", "tr", "uk", "vi", "zh", "zh-TW"};
  // Fatal on a mismatch, because the loop below relies on this list. With seven labels per row, 24
  // rows make the 168 cells.
  ASSERT_EQ(tray_label_tags(), tags);
  for (const auto& tag : tags) {
    const auto s = tray_strings_for_locale(tag);
    // These pointers lead into the local copy `s`, so they are good for this iteration only.
    const std::vector<const std::string*> plain = {&s.cancel, &s.copy_last_transcript, &s.model, &s.quit,
                                                   &s.unload_model};
    for (const auto* text : plain) {
      EXPECT_FALSE(text->empty()) << tag;
      EXPECT_EQ(text->find('.'), std::string::npos) << tag << ": " << *text;
    }
    for (const auto* text : {&s.check_updates, &s.settings}) {
      // Read as unsigned char because UTF-8 bytes from 0x80 up are negative in a signed char and
      // would fail the comparison. What is refused is control characters, such as a stray line
      // break.
      for (unsigned char c : *text) EXPECT_GE(c, 0x20) << tag;
      if (tag == "ja") {
        // Japanese uses the single character …, whose UTF-8 bytes contain no full stop, so the
        // search for '.' must find nothing.
        EXPECT_TRUE(text->ends_with("…")) << *text;
        EXPECT_EQ(text->find('.'), std::string::npos) << *text;
      } else if (tag == "ar") {
        EXPECT_TRUE(text->starts_with("...")) << *text;
        // Starts at byte 3, just past the leading dots, so any further dot fails.
        EXPECT_EQ(text->find('.', 3), std::string::npos) << *text;
      } else {
        EXPECT_TRUE(text->ends_with("...")) << tag << ": " << *text;
        // The first dot must be the third byte from the end, which rules out a fourth dot or one
        // inside the label: "Settings..." has 11 bytes and its first dot at index 8.
        EXPECT_EQ(text->find('.'), text->size() - 3) << tag << ": " << *text;
      }
    }
  }
}

// Yes, No and OK as the desktop's own dialogs name them in the language (GTK's translations),
// save where those say Yes for OK (Arabic).
TEST(TrayStrings, DialogButtonsUseTheDesktopsWords) {
  struct Case {
    const char* tag;
    const char* yes;
    const char* no;
    const char* ok;
  };
  const std::vector<Case> cases = {
      {"ar", "نعم", "لا", "موافق"}, {"bg", "Да", "Не", "Добре"},     {"cs", "Ano", "Ne", "OK"},
      {"de", "Ja", "Nein", "OK"},  {"es", "Sí", "No", "Aceptar"},   {"he", "כן", "לא", "אישור"},
      {"ja", "はい", "いいえ", "OK"}, {"ko", "예", "아니요", "확인"}, {"ru", "Да", "Нет", "ОК"},
      {"tr", "Evet", "Hayır", "Tamam"}, {"uk", "Так", "Ні", "Гаразд"}, {"vi", "Có", "Không", "OK"},
      {"zh-TW", "是", "否", "確定"},  {"xx", "Yes", "No", "OK"},
  };
  for (const auto& c : cases) {
    const auto d = dialog_strings_for_locale(c.tag);
    EXPECT_EQ(d.yes, c.yes) << c.tag;
    EXPECT_EQ(d.no, c.no) << c.tag;
    EXPECT_EQ(d.ok, c.ok) << c.tag;
  }
}

// The mark for a model this build cannot run follows the labels' choice of row.
TEST(TrayStrings, UnsupportedMarkFollowsTheLabelsRow) {
  // de-AT has to reach the German row through its language alone, while zh-HK and zh-CN must get
  // different Chinese wordings.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"en", "Not supported by this build"}, {"de-AT", "Von diesem Build nicht unterstützt"},
      {"zh-HK", "此版本不支援"},            {"zh-CN", "此版本不支持"},
      {"xx", "Not supported by this build"}, {"", "Not supported by this build"}};
  for (const auto& [tag, mark] : cases) EXPECT_EQ(unsupported_model_mark(tag), mark) << tag;
  // A row added to the labels without a mark of its own fails here.
  for (const auto& tag : tray_label_tags()) EXPECT_FALSE(unsupported_model_mark(tag).empty()) << tag;
}

TEST(TrayStrings, LookupsHandOutCopies) {
  auto first = tray_strings_for_locale("fr");
  // Changing the returned record must not reach the table, or the next lookup would see "changed".
  first.quit = "changed";
  EXPECT_EQ(tray_strings_for_locale("fr").quit, "Quitter");
}

}  // namespace
}  // namespace murvelle::tray_i18n
