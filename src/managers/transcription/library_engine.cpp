// Loading and running models of the speech library.
#include <fmt/format.h>

#include "lib/logging.hpp"
#include "managers/transcription/compute_backends.hpp"
#include "managers/transcription/engine_runs.hpp"
#include "managers/transcription/language.hpp"
#include "managers/transcription/model_directory.hpp"

namespace murvelle::transcription {
namespace {

constexpr std::string_view kTarget = "murvelle_lib::managers::transcription";

// Gives Some("en") or None, the form the debug log of a run shows.
std::string option_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some(\"{}\")", *v) : std::string("None");
}

// ["en", "de"]
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  // The opening bracket alone has size 1, so only the first item goes in without a comma; an empty
  // list comes out as []. Quotes within an item are not escaped.
  for (const auto& item : items) out += (out.size() > 1 ? ", \"" : "\"") + item + "\"";
  return out + "]";
}

std::string join(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& w : words) {
    // Looks at the text so far rather than the position: {"a", "b"} with ", " gives "a, b", while
    // empty words at the front bring no separator.
    if (!out.empty()) out.append(separator);
    out.append(w);
  }
  return out;
}

}  // namespace

Result<LoadedEngine> load_library_engine(const LibraryPtr& library, const EngineLoadRequest& request) {
  const auto& id = request.info.id;
  auto load_failed = [&](const std::string& why) { return fail(fmt::format("Failed to load whisper model {}: {}", id, why)); };
  if (auto why = library->backends_unavailable())
    return load_failed(fmt::format("speech library back ends are unavailable: {}", *why));

  std::optional<ComputeDevice> device;
  if (request.device_index) {
    // An index in the request wins over the stored settings. One that cannot be resolved ends the
    // load with its own message instead of falling back to another device.
    auto chosen = resolve_device_index(*library, *request.device_index);
    if (!chosen) return fail(chosen.error());
    device = std::move(*chosen);
  } else {
    device = resolve_stored_gpu_device(*library, request.settings.transcribe_accelerator,
                                       request.settings.transcribe_gpu_device);
  }
  BackendKind backend = BackendKind::Auto;
  // CPU is forced only when no device was found above: a resolved device keeps Auto and is passed
  // by its handle, even under the Cpu setting or ARM64 emulation.
  if (!device && (request.settings.transcribe_accelerator == settings::TranscribeAcceleratorSetting::Cpu ||
                  arm64_emulation_detected()))
    backend = BackendKind::Cpu;
  const std::string device_text = device ? device->display_name() : std::string("automatic");

  // Comes before the model file is touched, so a library that fails the check never gets to load
  // one.
  if (auto version = library->check_version(); !version) return load_failed(version.error());
  auto file = load_library_model_file(library, request.path, backend,
                                      device ? device->handle : nullptr);
  if (!file) return load_failed(file.error());
  auto model = create_library_session(std::move(*file));
  if (!model) return fail(fmt::format("Failed to create session for whisper model {}: {}", id, model.error()));

  auto caps = (*model)->capabilities();
  if (!caps) return load_failed(caps.error());
  // Passes on what the library reports for the loaded file; the live preview later resolves its
  // language from the directory's record.
  request.models.update_model_capabilities(id, caps->supports_streaming, caps->supports_translate,
                                           caps->supports_language_detect, caps->languages);
  auto bound = (*model)->bound_device();
  // Only for the log: the description if there is one, else the name. A failed query gives
  // "unknown" without failing the load.
  const std::string bound_text =
      bound ? (bound->description.empty() ? bound->name : bound->description) : std::string("unknown");
  logging::info(kTarget,
                "Loaded whisper model '{}' (requested {}, requested device '{}', bound backend '{}', bound device "
                "'{}', supports_streaming={}, supports_translate={}, supports_language_detect={})",
                id, backend_kind_name(backend), device_text, (*model)->backend_name(), bound_text,
                caps->supports_streaming, caps->supports_translate, caps->supports_language_detect);
  return LoadedEngine{TranscribeCppEngine{std::move(*model)}};
}

// Library failures are returned in the outcome's text field, so the caller has to check that
// result before using the text.
EngineRunOutcome run_library_engine(TranscribeCppEngine& engine, const EngineRunRequest& request) {
  constexpr std::string_view kFailed = "transcribe-cpp transcription failed: ";
  EngineRunOutcome out{std::string(), {}, {}, false, false, {}};
  auto& model = *engine.model;
  auto caps = model.capabilities();
  if (!caps) {
    out.text = fail(std::string(kFailed) + caps.error());
    return out;
  }
  const bool whisper = model.arch() == "whisper";
  const auto& s = *request.settings;
  logging::debug(kTarget, "transcribe-cpp model '{}' on '{}': initial_prompt={}, translate={}, languages={}",
                 s.selected_model, model.backend_name(), model.supports(0), caps->supports_translate,
                 list_text(caps->languages));

  const auto run_language =
      resolve_run_language(s.translate_to_english, request.resolved_language, caps->languages, caps->supports_translate);
  RunOptions options;
  options.language = run_language.language;
  options.target_language = run_language.target_language;
  options.translate = run_language.translate;
  // Only a whisper model gets the custom words, joined into one prompt; other architectures run
  // without them, and custom_words_in_prompt tells the caller which was the case.
  if (whisper && !s.custom_words.empty()) options.initial_prompt = join(s.custom_words, ", ");
  logging::debug(kTarget, "transcribe-cpp run: task={}, language={}, initial_prompt={}",
                 options.translate ? "Translate" : "Transcribe", option_text(options.language),
                 options.initial_prompt.has_value());

  // Filled in before the run, so that a failed run still reports what was asked of the model. The
  // translated flag follows the target language, not options.translate.
  out.given_language = options.language;
  out.translated = options.target_language.has_value();
  out.custom_words_in_prompt = options.initial_prompt.has_value();
  out.model_languages = caps->languages;
  auto run = model.run(request.samples, options);
  if (!run) {
    out.text = fail(std::string(kFailed) + run.error());
    return out;
  }
  out.text = std::move(run->text);
  out.detected_language = std::move(run->detected_language);
  return out;
}

}  // namespace murvelle::transcription
