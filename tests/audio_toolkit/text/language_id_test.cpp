// Language codes and identification of a text's language.
#include <gtest/gtest.h>

#include "audio_toolkit/text/language_id.hpp"

namespace murvelle::text {
namespace {

TEST(Iso639, TablesFromIsoCodes) {
  EXPECT_EQ(iso639_3_of_alpha2("de"), "deu");
  EXPECT_EQ(iso639_3_of_alpha2("zh"), "zho");
  // The table lookup is case-sensitive, unlike identifier_language_for_code below, which accepts
  // "EN".
  EXPECT_EQ(iso639_3_of_alpha2("DE"), std::nullopt);
  EXPECT_EQ(iso639_1_of_alpha3("deu"), "de");
  // A valid three-letter code need not have a two-letter one; gsw passes is_iso639_3 just below.
  EXPECT_EQ(iso639_1_of_alpha3("gsw"), std::nullopt);
  EXPECT_TRUE(is_iso639_3("gsw"));
  EXPECT_TRUE(is_iso639_3("aaa"));
  EXPECT_TRUE(is_iso639_3("zzj"));
  EXPECT_FALSE(is_iso639_3("qqq"));
}

TEST(IdentifierLanguage, ForCodes) {
  // Blanks around the code, letter case and whatever follows '-' or '_' do not matter: " de-DE "
  // is cut to de and gives deu. Chinese gives cmn here although the ISO table above gives zho. In
  // "-de" the part before the hyphen is empty, so there is no result.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" de-DE ", "deu"}, {"ZH_Hant", "cmn"}, {"zh", "cmn"},        {"deu", "deu"}, {"he", "heb"},
      {"EN", "eng"},      {"xx", std::nullopt}, {"", std::nullopt}, {"-de", std::nullopt},
      {"english", std::nullopt}, {"zzj", std::nullopt},  // a real code the identifier does not know
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(identifier_language_for_code(code), expected) << code;
}

TEST(DetectTextLanguage, ReliableResultsOnly) {
  const std::string german =
      "Wir sollten morgen früh mit dem Zug nach Berlin fahren, weil die Autobahn wegen der "
      "Bauarbeiten gesperrt ist, und danach im Hotel einchecken.";
  const std::string chinese = "我们明天早上坐火车去北京，因为高速公路正在修路，然后我们在酒店办理入住手续。";
  EXPECT_EQ(detect_text_language(german, {}), "de");
  EXPECT_EQ(detect_text_language(german, {"de", "en"}), "de");
  // The list limits the answer. German text is not forced into the nearest listed language.
  EXPECT_EQ(detect_text_language(german, {"en", "fr"}), std::nullopt);
  // A list without one known code yields nothing, whereas an empty list sets no limit.
  EXPECT_EQ(detect_text_language(german, {"xx"}), std::nullopt);
  EXPECT_EQ(detect_text_language(chinese, {}), "zh");
  EXPECT_EQ(detect_text_language("", {}), std::nullopt);
  // Half German, half English: neither language holds more than nine tenths of the text.
  EXPECT_EQ(detect_text_language(german + " We should take the early train to the city because the motorway "
                                          "is closed for repairs, and check into the hotel afterwards.",
                                 {}),
            std::nullopt);
}

}  // namespace
}  // namespace murvelle::text
