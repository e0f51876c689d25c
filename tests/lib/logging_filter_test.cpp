/*
 * Checks how the text of a console filter becomes rules and which records those rules let through.
 * A table of values drives one parameterised test: each value is turned into a filter, its warning
 * is compared with the row, and the filter is then asked about several targets and levels. The
 * tests after it pin the exact error and warning texts, the route through the environment variable
 * and the mapping between levels, names and numbers. No logger is started here; the filter is
 * queried directly.
 */
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/logging.hpp"

namespace murvelle::logging {
namespace {

struct Probe {
  std::string target;
  Level level;
  bool shown;
};

// `value` is empty when the variable is unset, which differs from a blank text. `name` becomes
// part of the test's name, so it must be unique and hold only letters, digits and underscores.
struct FilterCase {
  const char* name;
  std::optional<std::string> value;
  bool warns;
  std::vector<Probe> probes;
};

// The fallback: info and above for every target probed. It must stay above `kCases`, which copies
// it during start-up initialisation, and that runs in order of definition.
const std::vector<Probe> kInfoEverywhere = {
    {"murvelle_lib", Level::Error, true},  {"murvelle_lib::settings", Level::Warn, true},
    {"shell", Level::Info, true},          {"murvelle_lib", Level::Debug, false},
    {"murvelle_lib", Level::Trace, false},
};

// The longest matching prefix decides, wherever it stands. With "murvelle_lib::a=trace,
// murvelle_lib=warn ,, error", `murvelle_lib::a::b` gets trace, `murvelle_lib::b` gets warn and
// `other` falls to the bare error level. Empty entries are skipped, so "," leaves no rule and
// hides even errors. A word that is no level counts as a target at trace.
const std::vector<FilterCase> kCases = {
    {"unset", std::nullopt, false, kInfoEverywhere},
    {"blanks", " \t  ", false, kInfoEverywhere},
    {"invalid_utf8", std::string("debug\xff"), false, kInfoEverywhere},
    {"one_target_at_debug",
     "murvelle_lib::settings=debug",
     false,
     {{"murvelle_lib::settings", Level::Debug, true},
      {"murvelle_lib::settings::store", Level::Info, true},
      {"murvelle_lib::settingsx", Level::Debug, true},  // plain byte prefix
      {"murvelle_lib::settings", Level::Trace, false},
      {"murvelle_lib", Level::Error, false},
      {"shell", Level::Error, false}}},
    {"debug_with_silent_prefix",
     "debug,murvelle_lib::audio=off",
     false,
     {{"murvelle_lib", Level::Debug, true},
      {"murvelle_lib", Level::Trace, false},
      {"murvelle_lib::audio", Level::Error, false},
      {"murvelle_lib::audio_feedback", Level::Error, false},
      {"murvelle_lib::aud", Level::Debug, true}}},
    {"level_case_ignored",
     "WARN",
     false,
     {{"x", Level::Warn, true}, {"x", Level::Info, false}}},
    {"two_slashes", "info/a/b", true, kInfoEverywhere},
    {"unknown_level", "x=loud", true, kInfoEverywhere},
    {"second_equals", "a=b=c", true, kInfoEverywhere},
    {"bad_pattern", "debug/(unclosed", true, kInfoEverywhere},
    {"pattern_has_no_effect",
     "debug/^never$",
     false,
     {{"x", Level::Debug, true}, {"x", Level::Trace, false}}},
    {"bare_target_means_trace",
     "murvelle_lib::tray",
     false,
     {{"murvelle_lib::tray", Level::Trace, true}, {"murvelle_lib", Level::Error, false}}},
    {"empty_level_means_trace",
     "murvelle_lib::tray=",
     false,
     {{"murvelle_lib::tray", Level::Trace, true}, {"shell", Level::Error, false}}},
    {"longest_prefix_wins_in_any_order",
     "murvelle_lib::a=trace, murvelle_lib=warn ,, error",
     false,
     {{"murvelle_lib::a::b", Level::Trace, true},
      {"murvelle_lib::b", Level::Info, false},
      {"murvelle_lib::b", Level::Warn, true},
      {"other", Level::Warn, false},
      {"other", Level::Error, true}}},
    {"no_rule_shows_nothing", ",", false, {{"x", Level::Error, false}}},
};

// GoogleTest finds this through the type's namespace and prints the row's name in place of its raw
// bytes.
void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class LoggingFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(LoggingFilter, ShowsWhatTheValueAsks) {
  const FilterCase& c = GetParam();
  std::optional<std::string> warning;
  // The conversion to a view is spelled out so that an unset value stays unset and is never
  // dereferenced.
  const ConsoleFilter filter = console_filter_from_value(
      c.value ? std::optional<std::string_view>(*c.value) : std::nullopt, &warning);
  EXPECT_EQ(warning.has_value(), c.warns) << warning.value_or("");
  if (warning) {
    // The warning must quote the value as given and say what applies in its place.
    EXPECT_NE(warning->find("\"" + *c.value + "\""), std::string::npos) << *warning;
    EXPECT_NE(warning->find("falls back to the info level"), std::string::npos) << *warning;
  }
  for (const Probe& p : c.probes)
    EXPECT_EQ(filter.allows(p.target, p.level), p.shown)
        << p.target << " at " << level_text(p.level);
}

INSTANTIATE_TEST_SUITE_P(Values, LoggingFilter, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Entries are read from the left and the first bad one is reported: "a=b=c,x=loud" complains of
// "b=c", the text after the first equals sign, and not of "loud".
TEST(LoggingFilterErrors, NameTheFirstFault) {
  struct Row {
    const char* value;
    const char* error;
  };
  for (const Row& row : std::vector<Row>{
           {"info/a/b", "more than one \"/\" in \"info/a/b\""},
           {"x=loud", "invalid level \"loud\" in \"x=loud\""},
           {"a=b=c,x=loud", "invalid level \"b=c\" in \"a=b=c\""},
       }) {
    auto parsed = ConsoleFilter::parse(row.value);
    ASSERT_FALSE(parsed) << row.value;
    EXPECT_EQ(parsed.error(), row.error);
  }
  auto bad_pattern = ConsoleFilter::parse("info/(");
  ASSERT_FALSE(bad_pattern);
  // Only the opening is compared, which leaves the explanation after it free to vary.
  EXPECT_EQ(bad_pattern.error().rfind("invalid message pattern \"(\": ", 0), 0u)
      << bad_pattern.error();
}

TEST(LoggingFilterErrors, WarningWording) {
  std::optional<std::string> warning;
  console_filter_from_value("x=loud", &warning);
  EXPECT_EQ(warning.value_or(""),
            "Ignoring the console log filter MURVELLE_LOG=\"x=loud\": invalid level \"loud\" in "
            "\"x=loud\"; console logging falls back to the info level");
}

TEST(LoggingFilterEnv, ReadsMurvelleLog) {
  ::setenv("MURVELLE_LOG", "murvelle_lib=trace", 1);
  std::optional<std::string> warning;
  // The variable belongs to the whole process, so it is unset straight after this call. The filter
  // keeps its rules and still answers below.
  const ConsoleFilter filter = console_filter_from_env(&warning);
  ::unsetenv("MURVELLE_LOG");
  EXPECT_FALSE(warning);
  EXPECT_TRUE(filter.allows("murvelle_lib", Level::Trace));
  EXPECT_FALSE(filter.allows("shell", Level::Error));
}

// The numbers grow with verbosity, from 1 for errors to 5 for trace. Names are matched without
// regard to case.
TEST(LoggingLevels, NamesAndNumbers) {
  struct Row {
    Level level;
    const char* text;
    uint8_t number;
  };
  for (const Row& row : std::vector<Row>{{Level::Error, "ERROR", 1},
                                         {Level::Warn, "WARN", 2},
                                         {Level::Info, "INFO", 3},
                                         {Level::Debug, "DEBUG", 4},
                                         {Level::Trace, "TRACE", 5}}) {
    EXPECT_EQ(level_text(row.level), row.text);
    EXPECT_EQ(file_level_number(row.level), row.number);
    EXPECT_EQ(parse_level_name(row.text), row.level);
  }
  EXPECT_EQ(parse_level_name("Debug"), Level::Debug);
  // "off" is accepted in a filter, as in "murvelle_lib::audio=off", but it is not the name of a
  // level.
  EXPECT_FALSE(parse_level_name("off"));
  EXPECT_FALSE(parse_level_name("warning"));
}

}  // namespace
}  // namespace murvelle::logging
