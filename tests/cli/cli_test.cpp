/*
 * Pins the command-line parser's results, down to the exact wording of its messages. A parse ends
 * in one of three ways: an argument record with exit code 0 and no output, help on standard output
 * with code 0 and no record, or an error on standard error with code 2 and no record. The tables
 * feed argument lists through parse(), which supplies the program name, and check the record, the
 * code and both streams.
 */
#include "cli/cli.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace murvelle::cli {
namespace {

// Puts prog in front as args[0], the place a process finds its own name, so the tables list just
// the user's arguments.
CliParse parse(std::vector<std::string> args, std::string prog = "/opt/murvelle/murvelle") {
  args.insert(args.begin(), std::move(prog));
  return parse_cli(args);
}

// Without a newline, find() returns npos and substr() yields the whole text.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// Compared byte for byte, including column padding, so any change of wording in the parser has to
// be repeated here. The dash is spelled as its three UTF-8 bytes, and the space after it ends the
// last hex escape. --probe-backends is accepted by the parser but does not appear in this text.
const char* const kHelp =
    "Murvelle - Speech to Text\n"
    "\n"
    "Usage: murvelle [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --start-hidden           Start with the main window hidden\n"
    "      --no-tray                Disable the system tray icon\n"
    "      --toggle-transcription   Toggle transcription on/off (sent to running instance)\n"
    "      --toggle-post-process    Toggle transcription with post-processing on/off (sent to "
    "running instance)\n"
    "      --cancel                 Cancel the current operation (sent to running instance)\n"
    "      --debug                  Enable debug mode with verbose logging\n"
    "  -f, --transcribe-file <WAV>  Transcribe this WAV (16 kHz mono) headlessly and exit. Runs "
    "the same batch transcription path as the app \xE2\x80\x94 no mic, no VAD, no download (the "
    "model must already be installed)\n"
    "      --model <MODEL>          Model id to load for --transcribe-file (default: the selected "
    "model)\n"
    "      --device-index <N>       Hard-select the compute device for --transcribe-file by its "
    "registry index (see --list-devices). Omit to use the persisted accelerator setting. "
    "transcribe-cpp (whisper-family) models only\n"
    "      --list-devices           List the transcribe-cpp compute devices (with indices) and "
    "exit\n"
    "      --list-models            List the available models (with ids) and exit. Pass an id to "
    "--model. Honors --json for machine-readable output\n"
    "      --repeat <N>             Repeat the transcription N times (best_ms reports the fastest "
    "run)\n"
    "      --json                   Emit --transcribe-file results as JSON\n"
    "  -h, --help                   Print help\n";

TEST(CliHelp, TextIsPinnedAndGoesToStandardOutput) {
  CliParse p = parse({"--help"});
  // An empty args tells the caller to stop and use exit_code, even though the code is 0.
  EXPECT_FALSE(p.args);
  EXPECT_EQ(p.exit_code, 0);
  EXPECT_EQ(p.out, kHelp);
  EXPECT_EQ(p.err, "");
}

TEST(CliHelp, FirstOfHelpOrErrorDecides) {
  // Arguments are handled from left to right and help ends the parse, so the unknown --version and
  // the second --debug behind it raise no error. In "-hx" the h takes effect before the unknown x
  // is looked at.
  const std::vector<std::vector<std::string>> help_wins{
      {"-h"},
      {"--debug", "-f", "x.wav", "--repeat=2", "-h"},
      {"--help", "--version"},
      {"--help", "--debug", "--debug"},
      {"--json", "-hx"},
  };
  for (const auto& args : help_wins) {
    CliParse p = parse(args);
    EXPECT_EQ(p.exit_code, 0) << args.back();
    EXPECT_EQ(p.out, kHelp) << args.back();
    EXPECT_EQ(p.err, "");
  }
  // The reverse order: the unknown option comes first, so the help request behind it has no
  // effect.
  CliParse p = parse({"--bogus", "--help"});
  EXPECT_EQ(p.exit_code, 2);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(first_line(p.err), "error: unexpected argument '--bogus' found");
}

TEST(CliUsage, ErrorLayoutAndProgramName) {
  // The usage line shows the last path component, ignoring a trailing slash: "bin/tool/" gives
  // "tool". An empty path, "/" and ".." have no such name and fall back to a fixed one.
  const std::vector<std::pair<std::string, std::string>> names{
      {"/opt/murvelle/murvelle", "murvelle"}, {"murvelle-dev", "murvelle-dev"},
      {"bin/tool/", "tool"},                   {"", "tovik"},
      {"/", "tovik"},                          {"..", "tovik"}};
  for (const auto& [argv0, name] : names) {
    CliParse p = parse({"--version"}, argv0);
    EXPECT_FALSE(p.args);
    EXPECT_EQ(p.exit_code, 2);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "error: unexpected argument '--version' found\n\nUsage: " + name +
                         " [OPTIONS]\n\nFor more information, try '--help'.\n");
  }
  // Even args[0] is absent here, and the result is still a record with exit code 0.
  EXPECT_EQ(parse_cli({}).exit_code, 0);
  EXPECT_TRUE(parse_cli({}).args);
}

struct UsageCase {
  std::vector<std::string> args;
  std::string message;  // first line of standard error
};

TEST(CliUsage, ErrorsExitWithTwo) {
  // Shared by the signed, non-numeric, lone "+" and leading-space cases; empty and overflowing
  // numbers have wording of their own.
  const std::string repeat_digit = "invalid digit found in string";
  // After "--" everything is positional, so "--help" is an unexpected argument there. "-1" is
  // taken as the value of --repeat and fails as a number, while "--debug" is recognised as an
  // option and leaves the value missing. An empty value counts as missing for -f but as an
  // unparsable number for --repeat. 18446744073709551616 is 2^64, one more than 64 bits can hold.
  // In "\xC3\x28" the first byte announces a continuation byte that 0x28 is not.
  const std::vector<UsageCase> cases{
      {{"--version"}, "error: unexpected argument '--version' found"},
      {{"-V"}, "error: unexpected argument '-V' found"},
      {{"-x"}, "error: unexpected argument '-x' found"},
      {{"start"}, "error: unexpected argument 'start' found"},
      {{"--", "--help"}, "error: unexpected argument '--help' found"},
      {{"--probe-backends=yes"}, "error: unexpected value 'yes' for '--probe-backends' found; no more were expected"},
      {{"--debug", "--debug"}, "error: the argument '--debug' cannot be used multiple times"},
      {{"-f", "a.wav", "--transcribe-file=b.wav"},
       "error: the argument '--transcribe-file <WAV>' cannot be used multiple times"},
      {{"--repeat", "1", "--repeat", "1"}, "error: the argument '--repeat <N>' cannot be used multiple times"},
      {{"--debug=1"}, "error: unexpected value '1' for '--debug' found; no more were expected"},
      {{"--help="}, "error: unexpected value '' for '--help' found; no more were expected"},
      {{"--repeat", "-1"}, "error: invalid value '-1' for '--repeat <N>': " + repeat_digit},
      {{"--repeat", "three"}, "error: invalid value 'three' for '--repeat <N>': " + repeat_digit},
      {{"--repeat", "+"}, "error: invalid value '+' for '--repeat <N>': " + repeat_digit},
      {{"--repeat", " 3"}, "error: invalid value ' 3' for '--repeat <N>': " + repeat_digit},
      {{"--repeat", ""}, "error: invalid value '' for '--repeat <N>': cannot parse integer from empty string"},
      {{"--repeat="}, "error: invalid value '' for '--repeat <N>': cannot parse integer from empty string"},
      {{"--device-index", "-1"}, "error: invalid value '-1' for '--device-index <N>': " + repeat_digit},
      {{"--device-index=18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--device-index <N>': number too large to fit in target type"},
      {{"--repeat"}, "error: a value is required for '--repeat <N>' but none was supplied"},
      {{"--repeat", "--debug"}, "error: a value is required for '--repeat <N>' but none was supplied"},
      {{"-f"}, "error: a value is required for '--transcribe-file <WAV>' but none was supplied"},
      {{"-f", ""}, "error: a value is required for '--transcribe-file <WAV>' but none was supplied"},
      {{"--model", "\xC3\x28"}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"--model=ok\xFF"}, "error: invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& c : cases) {
    CliParse p = parse(c.args);
    EXPECT_FALSE(p.args) << c.message;
    EXPECT_EQ(p.exit_code, 2) << c.message;
    EXPECT_EQ(p.out, "") << c.message;
    EXPECT_EQ(first_line(p.err), c.message);
    // With the first line checked above, this covers the closing hint; what stands between them is
    // not compared here.
    EXPECT_TRUE(p.err.ends_with("\n\nFor more information, try '--help'.\n")) << c.message;
  }
}

// Stating each expectation as a change to the defaults lets a row name just the fields its
// arguments touch.
struct ParseCase {
  std::vector<std::string> args;
  std::function<void(CliArgs&)> expect;  // turns the defaults into the expected record
};

TEST(CliParse, ValuesAndFlags) {
  // A short option takes its value attached, separate or after "=", and that "=" is dropped, while
  // one inside a separate value is kept. A lone "-" is a value, and "--model=-dash" shows how a
  // value may begin with a dash. Files are not looked up, so a missing path parses. "007" is
  // decimal 7, and 18446744073709551615 is 2^64 - 1, equal to SIZE_MAX where size_t has 64 bits.
  const std::vector<ParseCase> cases{
      {{}, [](CliArgs&) {}},
      {{"--"}, [](CliArgs&) {}},
      {{"-fname.wav"}, [](CliArgs& a) { a.transcribe_file = "name.wav"; }},
      {{"-f", "name.wav"}, [](CliArgs& a) { a.transcribe_file = "name.wav"; }},
      {{"-f=name.wav"}, [](CliArgs& a) { a.transcribe_file = "name.wav"; }},
      {{"--transcribe-file", "name.wav"}, [](CliArgs& a) { a.transcribe_file = "name.wav"; }},
      {{"--transcribe-file=name.wav"}, [](CliArgs& a) { a.transcribe_file = "name.wav"; }},
      {{"-f", "/missing/dir/a=b.wav"}, [](CliArgs& a) { a.transcribe_file = "/missing/dir/a=b.wav"; }},
      {{"-f", "-"}, [](CliArgs& a) { a.transcribe_file = "-"; }},
      {{"--model", "parakeet-v3"}, [](CliArgs& a) { a.model = "parakeet-v3"; }},
      {{"--model=-dash"}, [](CliArgs& a) { a.model = "-dash"; }},
      {{"--model", "n\xC3\xA4me"}, [](CliArgs& a) { a.model = "n\xC3\xA4me"; }},
      {{"--repeat", "+3"}, [](CliArgs& a) { a.repeat = 3; }},
      {{"--repeat=007"}, [](CliArgs& a) { a.repeat = 7; }},
      {{"--device-index", "18446744073709551615"},
       [](CliArgs& a) { a.device_index = SIZE_MAX; }},
      {{"--probe-backends", "--debug", "--transcribe-file", "x.wav"},
       [](CliArgs& a) {
         a.probe_backends = a.debug = true;
         a.transcribe_file = "x.wav";
       }},
      {{"--start-hidden", "--no-tray", "--toggle-transcription", "--toggle-post-process",
        "--cancel", "--debug", "--list-devices", "--list-models", "--json", "--probe-backends"},
       [](CliArgs& a) {
         // All ten flags are given at once, which shows that the parser does not treat requests
         // such as --list-devices and --list-models as conflicting.
         a.start_hidden = a.no_tray = a.toggle_transcription = a.toggle_post_process = true;
         a.cancel = a.debug = a.list_devices = a.list_models = a.json = a.probe_backends = true;
       }},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    CliParse p = parse(c.args);
    // An assertion, because *p.args is dereferenced below; a failure ends the whole test and the
    // remaining rows do not run.
    ASSERT_TRUE(p.args) << joined << p.err;
    CliArgs expected;
    c.expect(expected);
    // Comparing whole records also catches an option that sets a field it should leave alone.
    EXPECT_EQ(*p.args, expected) << joined;
    EXPECT_EQ(p.exit_code, 0);
    EXPECT_EQ(p.out + p.err, "") << joined;
  }
}

}  // namespace
}  // namespace murvelle::cli
