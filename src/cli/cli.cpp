/*
 * Parses the command line against one table of options, which also supplies the help text and the
 * option names in error messages. The parser walks the arguments after the program name, splits
 * off an attached value, finds the table entry and stores the result through the entry's pointer
 * to a CliArgs member. A step returns an empty Outcome to go on; a filled one, help or a usage
 * error, ends the parse at once, so the first problem from left to right is the one reported.
 * Nothing is printed here: the texts travel back in CliParse.
 */
#include "cli/cli.hpp"

#include <array>
#include <string_view>
#include <variant>

#include "utils/text.hpp"

namespace murvelle::cli {
namespace {

struct Help {};
using Field = std::variant<Help, bool CliArgs::*, std::optional<std::filesystem::path> CliArgs::*,
                           std::optional<std::string> CliArgs::*, std::optional<size_t> CliArgs::*>;

// Apart from the Help entry, value_name and field must agree: a non-empty value_name makes the
// parser fetch a value, and an empty one makes it call std::get for a bool member, which throws if
// the field holds another kind.
struct Option {
  std::string_view long_name;  // without the leading dashes
  char short_name;             // 0 when there is none
  std::string_view value_name;  // empty for flags
  Field field;
  bool hidden;
  std::string_view help;
};

// Listed in help order; the parser's own help entry comes last.
const std::array<Option, 15> kOptions{{
    {"start-hidden", 0, "", &CliArgs::start_hidden, false, "Start with the main window hidden"},
    {"no-tray", 0, "", &CliArgs::no_tray, false, "Disable the system tray icon"},
    {"toggle-transcription", 0, "", &CliArgs::toggle_transcription, false,
     "Toggle transcription on/off (sent to running instance)"},
    {"toggle-post-process", 0, "", &CliArgs::toggle_post_process, false,
     "Toggle transcription with post-processing on/off (sent to running instance)"},
    {"cancel", 0, "", &CliArgs::cancel, false,
     "Cancel the current operation (sent to running instance)"},
    {"debug", 0, "", &CliArgs::debug, false, "Enable debug mode with verbose logging"},
    {"transcribe-file", 'f', "WAV", &CliArgs::transcribe_file, false,
     "Transcribe this WAV (16 kHz mono) headlessly and exit. Runs the same batch transcription "
     "path as the app \xE2\x80\x94 no mic, no VAD, no download (the model must already be "
     "installed)"},
    {"model", 0, "MODEL", &CliArgs::model, false,
     "Model id to load for --transcribe-file (default: the selected model)"},
    {"device-index", 0, "N", &CliArgs::device_index, false,
     "Hard-select the compute device for --transcribe-file by its registry index (see "
     "--list-devices). Omit to use the persisted accelerator setting. transcribe-cpp "
     "(whisper-family) models only"},
    {"list-devices", 0, "", &CliArgs::list_devices, false,
     "List the transcribe-cpp compute devices (with indices) and exit"},
    {"list-models", 0, "", &CliArgs::list_models, false,
     "List the available models (with ids) and exit. Pass an id to --model. Honors --json for "
     "machine-readable output"},
    {"repeat", 0, "N", &CliArgs::repeat, false,
     "Repeat the transcription N times (best_ms reports the fastest run)"},
    {"json", 0, "", &CliArgs::json, false, "Emit --transcribe-file results as JSON"},
    {"probe-backends", 0, "", &CliArgs::probe_backends, true,
     "Internal: load the compute backends in this process and exit, so a driver crash stays out "
     "of the real app (see backend_probe)"},
    {"help", 'h', "", Help{}, false, "Print help"},
}};

bool takes_value(const Option& o) { return !o.value_name.empty(); }

// "--repeat <N>" or "--debug": how errors and help name an option.
std::string display(const Option& o) {
  std::string s = "--" + std::string(o.long_name);
  if (takes_value(o)) s += " <" + std::string(o.value_name) + ">";
  return s;
}

// File name part of argv[0]: "/opt/bin/tovik/" loses its trailing slash, then everything up to the
// last remaining one, leaving "tovik". A path without a usable name, such as "/" or "..", gives
// the fixed name.
std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty()) return "tovik";
  std::string_view p = argv[0];
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p.remove_prefix(slash + 1);
  if (p.empty() || p == "." || p == "..") return "tovik";
  return std::string(p);
}

std::string usage_line(const std::string& prog) { return "Usage: " + prog + " [OPTIONS]\n"; }

std::string help_text(const std::string& prog) {
  // Hidden options are left out of the width just as they are of the list. Each listed name is
  // therefore at most this long, which keeps the unsigned padding subtraction below from wrapping.
  size_t longest = 0;
  for (const auto& o : kOptions)
    if (!o.hidden) longest = std::max(longest, display(o).size());
  std::string text = "Murvelle - Speech to Text\n\n" + usage_line(prog) + "\nOptions:\n";
  for (const auto& o : kOptions) {
    if (o.hidden) continue;
    const std::string spec = display(o);
    text += "  ";
    text += o.short_name ? std::string{'-', o.short_name, ',', ' '} : std::string(4, ' ');
    text += spec;
    // With "--transcribe-file <WAV>" the longest at 23 characters, "--json" gets 23 + 2 - 6 = 19
    // spaces, so the help texts start in one column.
    text += std::string(longest + 2 - spec.size(), ' ');
    text += o.help;
    text += '\n';
  }
  return text;
}

// Decimal digits with an optional leading '+', checked left to right like the usual
// integer parsers, so the first fault found names the reason.
std::optional<std::string_view> parse_unsigned(std::string_view s, size_t& out) {
  if (s.empty()) return "cannot parse integer from empty string";
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return "invalid digit found in string";
  }
  size_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return "invalid digit found in string";
    const size_t digit = static_cast<size_t>(c - '0');
    // Tested before multiplying, because size_t would wrap silently. With a 64-bit size_t,
    // 18446744073709551615 passes, since at its last digit value equals (SIZE_MAX - 5) / 10; a
    // final 6 lowers that bound by one and is refused.
    if (value > (SIZE_MAX - digit) / 10) return "number too large to fit in target type";
    value = value * 10 + digit;
  }
  out = value;
  return std::nullopt;
}

// A value option takes the next argument unless it looks like another option; a
// negative number is still taken, so "--repeat -1" reports the bad value itself.
bool usable_as_value(std::string_view next) {
  if (next.size() < 2 || next.front() != '-') return true;
  return next.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

// Byte length of the UTF-8 sequence starting at text[i] (1 for a stray byte).
size_t sequence_length(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  // Read from the lead byte alone; the bytes after it are not checked. The min below keeps a
  // sequence cut off at the end of the text from reaching past it.
  size_t n = c < 0xC0 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(n, text.size() - i);
}

// Good for one run: run moves args_ out and seen_ stays filled. It keeps a reference to argv,
// which must outlive it, and option values are handled as views into those same strings.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& argv) : argv_(argv), prog_(program_name(argv)) {}

  CliParse run() {
    bool trailing = false;
    for (index_ = 1; index_ < argv_.size(); ++index_) {
      const std::string& arg = argv_[index_];
      if (trailing) return usage_error("unexpected argument '" + arg + "' found");
      // There are no positional arguments, so "--" is accepted only as the last argument; whatever
      // follows it is an error.
      if (arg == "--") {
        trailing = true;
      } else if (arg.starts_with("--")) {
        if (auto done = long_option(arg)) return std::move(*done);
      } else if (arg.size() > 1 && arg.front() == '-') {
        if (auto done = short_options(arg)) return std::move(*done);
      } else {
        return usage_error("unexpected argument '" + arg + "' found");
      }
    }
    CliParse result;
    result.args = std::move(args_);
    return result;
  }

 private:
  using Outcome = std::optional<CliParse>;  // set when parsing ends here

  Outcome long_option(const std::string& arg) {
    std::string_view body = std::string_view(arg).substr(2);
    std::optional<std::string_view> attached;
    // Split at the first '=': "--model=a=b" gives the value "a=b", and "--model=" gives an
    // attached empty value instead of taking the next argument.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      attached = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    for (size_t i = 0; i < kOptions.size(); ++i)
      if (kOptions[i].long_name == body) return matched(i, attached);
    return usage_error("unexpected argument '--" + std::string(body) + "' found");
  }

  // Walks a cluster of letters: flags are handled one after another, and the first letter that
  // takes a value uses up the rest, so "-fh" means the file "h", not help.
  Outcome short_options(const std::string& arg) {
    for (size_t pos = 1; pos < arg.size();) {
      const size_t len = sequence_length(arg, pos);
      const std::string letter = arg.substr(pos, len);
      size_t i = 0;
      while (i < kOptions.size() && !(len == 1 && kOptions[i].short_name == letter[0])) ++i;
      if (i == kOptions.size()) return usage_error("unexpected argument '-" + letter + "' found");
      pos += len;
      if (!takes_value(kOptions[i])) {
        if (auto done = matched(i, std::nullopt)) return done;
        continue;
      }
      // The rest of the word is the value; "-f=name" means "name".
      std::optional<std::string_view> attached;
      if (pos < arg.size()) {
        std::string_view rest = std::string_view(arg).substr(pos);
        if (rest.front() == '=') rest.remove_prefix(1);
        attached = rest;
      }
      return matched(i, attached);
    }
    return std::nullopt;
  }

  Outcome matched(size_t i, std::optional<std::string_view> attached) {
    const Option& o = kOptions[i];
    // Help skips the duplicate check and ends the parse, so arguments after it are not looked at,
    // though an error before it still wins.
    if (std::holds_alternative<Help>(o.field)) {
      if (attached) return unexpected_value(o, *attached);
      CliParse result;
      result.out = help_text(prog_);
      return result;
    }
    if (!takes_value(o) && attached) return unexpected_value(o, *attached);
    // Checked before the value is read: "--repeat 2 --repeat x" is reported as a repeated option,
    // not as a bad number.
    if (seen_[i]) return usage_error("the argument '" + display(o) + "' cannot be used multiple times");
    seen_[i] = true;
    if (!takes_value(o)) {
      args_.*std::get<bool CliArgs::*>(o.field) = true;
      return std::nullopt;
    }
    std::string_view value;
    if (attached) {
      value = *attached;
    } else if (index_ + 1 < argv_.size() && usable_as_value(argv_[index_ + 1])) {
      // Advancing index_ consumes the value, so the loop in run does not treat it as an argument
      // of its own.
      value = argv_[++index_];
    } else {
      return missing_value(o);
    }
    return store(o, value);
  }

  Outcome store(const Option& o, std::string_view value) {
    if (auto path = std::get_if<std::optional<std::filesystem::path> CliArgs::*>(&o.field)) {
      // An empty path counts as no value, whereas an empty model id is stored and an empty number
      // is refused by parse_unsigned.
      if (value.empty()) return missing_value(o);
      args_.**path = std::filesystem::path(value);
    } else if (auto text = std::get_if<std::optional<std::string> CliArgs::*>(&o.field)) {
      // Only the text option demands valid UTF-8; a path is stored without this check, since file
      // names may hold other bytes.
      if (!utils::is_valid_utf8(value))
        return usage_error("invalid UTF-8 was detected in one or more arguments");
      args_.**text = std::string(value);
    } else if (auto number = std::get_if<std::optional<size_t> CliArgs::*>(&o.field)) {
      size_t parsed = 0;
      if (auto reason = parse_unsigned(value, parsed))
        return usage_error("invalid value '" + std::string(value) + "' for '" + display(o) +
                           "': " + std::string(*reason));
      args_.**number = parsed;
    }
    return std::nullopt;
  }

  Outcome missing_value(const Option& o) {
    return usage_error("a value is required for '" + display(o) + "' but none was supplied");
  }

  Outcome unexpected_value(const Option& o, std::string_view value) {
    return usage_error("unexpected value '" + std::string(value) + "' for '" + display(o) +
                       "' found; no more were expected");
  }

  CliParse usage_error(const std::string& message) const {
    CliParse result;
    result.exit_code = 2;
    result.err = "error: " + message + "\n\n" + usage_line(prog_) +
                 "\nFor more information, try '--help'.\n";
    return result;
  }

  const std::vector<std::string>& argv_;
  const std::string prog_;
  size_t index_ = 1;
  CliArgs args_;
  std::array<bool, kOptions.size()> seen_{};
};

}  // namespace

CliParse parse_cli(const std::vector<std::string>& argv) { return Parser(argv).run(); }

}  // namespace murvelle::cli
