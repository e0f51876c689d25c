// The listings, apart from the file job, so that the list jobs' library links no audio reader.
#include "app/headless/headless.hpp"

#include <algorithm>
#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace murvelle::headless {

namespace {

// Display width of an id: code points, as the padding of a terminal table counts them.
std::size_t code_points(const std::string& s) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes gives one per
  // code point: a two-byte letter such as "é" counts as 1.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string format_device_listing(const std::vector<DeviceLine>& devices) {
  if (devices.empty()) return "No transcribe-cpp compute devices registered.\n";
  std::string out = "transcribe-cpp compute devices:\n";
  for (const auto& d : devices) {
    // The shift by 20 turns bytes into whole units of 1048576 and drops the rest, so 1500000 bytes
    // print as 1MB.
    out += fmt::format("  index={} kind={} name={} vram={}MB\n",
                       d.index ? std::to_string(*d.index) : std::string("-"), d.kind,
                       d.description.empty() ? d.name : d.description, d.memory_total >> 20);
  }
  return out;
}

std::string format_model_listing(const std::vector<catalog::ModelInfo>& models) {
  if (models.empty()) return "No models available.\n";
  std::size_t width = 0;
  for (const auto& m : models) width = std::max(width, code_points(m.id));
  std::string out = "Available models (\u2713 = installed):\n";
  for (const auto& m : models) {
    out += "  ";
    out += m.is_downloaded ? "\u2713" : " ";
    out += "  ";
    out += m.id;
    // width is the largest count among these same ids, so the subtraction cannot go below zero:
    // ids of 4 and 7 code points get 3 and 0 spaces.
    out.append(width - code_points(m.id), ' ');
    out += "  ";
    out += m.name;
    // As in the window: only what this build runs is recommended, the rest is marked.
    if (!m.runnable) out += "  [not supported by this build]";
    else if (m.is_recommended) out += "  [recommended]";
    out += '\n';
  }
  return out;
}

std::string format_model_listing_json(const std::vector<catalog::ModelInfo>& models) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& m : models) {
    auto entry = catalog::to_json(m);
    // The JSON follows the text table: a model that cannot run here is not shown as recommended,
    // whatever its own flag says.
    if (!m.runnable) entry["is_recommended"] = false;
    list.push_back(std::move(entry));
  }
  // With strict, dump throws on text that is not valid UTF-8; run_listings turns that into an
  // error line and code 1.
  return list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

// Returns the exit code when the listings are the whole job, and nothing when a file is still to
// be transcribed. Devices come first, and without a file that listing returns before the models
// are looked at.
std::optional<int> run_listings(const HeadlessServices& services, const cli::CliArgs& args,
                                const HeadlessOutput& output) {
  if (args.list_devices) {
    output.out(format_device_listing(services.list_compute_devices()));
    if (!args.transcribe_file) return 0;
  }
  if (args.list_models) {
    const auto models = services.get_available_models();
    if (args.json) {
      // The text is built in full before any of it is written, so a failure leaves no partial JSON
      // on the output.
      std::string text;
      try {
        text = format_model_listing_json(models);
      } catch (const std::exception& e) {
        output.err(fmt::format("error: failed to serialize models: {}\n", e.what()));
        return 1;
      }
      output.out(text + "\n");
    } else {
      output.out(format_model_listing(models));
    }
    if (!args.transcribe_file) return 0;
  }
  if (!args.transcribe_file) return 0;
  return std::nullopt;
}

}  // namespace murvelle::headless
