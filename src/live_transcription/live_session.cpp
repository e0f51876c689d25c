#include "live_transcription/live_session.hpp"

#include <utility>

#include "live_transcription/gemini_session.hpp"
#include "lib/logging.hpp"
#include "live_transcription/providers.hpp"
#include "live_transcription/session_inbox.hpp"
#include "live_transcription/stream_text.hpp"
#include "live_transcription/streaming_session.hpp"
#include "platform/task_runtime.hpp"
#include "utils/text.hpp"

namespace murvelle::live_transcription {
namespace {

constexpr const char* kActionsTarget = "murvelle_lib::actions";

std::optional<LlmProviderType> provider_of(const std::string& stored) {
  static constexpr std::pair<const char*, LlmProviderType> kNames[] = {
      {"gemini", LlmProviderType::Gemini},         {"gemini_live", LlmProviderType::GeminiLive},
      {"groq", LlmProviderType::Groq},             {"whisper", LlmProviderType::Whisper},
      {"elevenlabs", LlmProviderType::Elevenlabs}, {"deepgram", LlmProviderType::Deepgram},
      {"assemblyai", LlmProviderType::Assemblyai}, {"custom", LlmProviderType::Custom}};
  for (const auto& [name, type] : kNames)
    if (stored == name) return type;
  return std::nullopt;
}

std::string debug_name(const std::string& stored) {
  auto type = provider_of(stored);
  return type ? provider_log_name(*type) : stored;
}

}  // namespace

void LiveSessionSlot::put(std::unique_ptr<ActiveLiveSession> session) {
  std::unique_ptr<ActiveLiveSession> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(session_, std::move(session));
  }
  // `old` closes outside the lock.
}

std::unique_ptr<ActiveLiveSession> LiveSessionSlot::take() {
  std::lock_guard lock(mutex_);
  return std::move(session_);
}

std::unique_ptr<ActiveLiveSession> LiveSessionSlot::take_if(const ActiveLiveSession* which) {
  std::lock_guard lock(mutex_);
  if (session_.get() != which) return nullptr;
  return std::move(session_);
}

bool LiveSessionSlot::empty() const {
  std::lock_guard lock(mutex_);
  return session_ == nullptr;
}

std::optional<std::string> live_model(const std::string& provider_type, const std::string& model) {
  auto type = provider_of(provider_type);
  if (!type) return std::nullopt;
  const std::string trimmed(utils::trim_unicode(model));
  switch (*type) {
    case LlmProviderType::GeminiLive:
      return model;  // as configured: blanks and all
    case LlmProviderType::Elevenlabs:
      return trimmed.find("realtime") != std::string::npos ? trimmed : "scribe_v2_realtime";
    case LlmProviderType::Deepgram:
      return trimmed.empty() ? "nova-3" : trimmed;
    case LlmProviderType::Assemblyai:
      if (trimmed == "universal-streaming-multilingual" || trimmed == "universal-streaming-english" ||
          trimmed == "universal-3-5-pro")
        return trimmed;
      return "universal-3-5-pro";
    default:
      return std::nullopt;
  }
}

void start_live_session(platform::AppHandle app, const LiveStartRequest& request, LiveStartHooks hooks,
                        std::shared_ptr<LiveSessionSlot> slot, LiveStartOptions options, std::stop_token stop) {
  auto model = live_model(request.provider_type, request.model);
  if (!model) {
    logging::error(kActionsTarget, "provider {} was selected for streaming but has no client",
                   debug_name(request.provider_type));
    return;
  }
  auto runtime = app ? app->try_state<platform::TaskRuntime>() : nullptr;
  if (!runtime) {
    logging::error(kActionsTarget, "Failed to start live session: {}", "no task runtime");
    return;
  }
  const LlmProviderType type = *provider_of(request.provider_type);
  std::unique_ptr<ActiveLiveSession> session;
  std::shared_ptr<const AudioSender> sender;
  if (type == LlmProviderType::GeminiLive) {
    gemini_live::StartOptions start{options.timeout, stop};
    auto opened = gemini_live::start_session(*runtime, stream_text_callback(app), request.api_key, request.endpoint,
                                             *model, start);
    if (!opened) {
      logging::error(kActionsTarget, "Failed to start live session: {}", opened.error());
      return;
    }
    sender = (*opened)->audio_sender();
    session = std::move(*opened);
  } else {
    std::unique_ptr<StreamingProvider> provider;
    const std::optional<std::string> language = request.selected_language;
    if (type == LlmProviderType::Elevenlabs)
      provider = std::make_unique<ElevenLabsStreaming>(request.api_key, *model, language,
                                                       options.streaming_base.value_or(kElevenLabsBase));
    else if (type == LlmProviderType::Deepgram)
      provider = std::make_unique<DeepgramStreaming>(request.api_key, *model, language,
                                                     options.streaming_base.value_or(kDeepgramBase));
    else
      provider = std::make_unique<AssemblyAiStreaming>(request.api_key, *model,
                                                       options.streaming_base.value_or(kAssemblyAiBase));
    auto opened = connect_session(*runtime, stream_text_callback(app), std::move(provider),
                                  ConnectOptions{options.timeout, stop});
    if (!opened) {
      logging::error(kActionsTarget, "Failed to start live session: {}", opened.error());
      return;
    }
    sender = (*opened)->audio_sender();
    session = std::move(*opened);
  }
  const std::string name = provider_log_name(type);
  if (stop.stop_requested() || (hooks.still_current && !hooks.still_current())) {
    logging::debug(kActionsTarget, "{} live session came up after its dictation ended; closed", name);
    return;  // `session` closes here
  }
  if (hooks.install_sink) hooks.install_sink(make_live_audio_sink(sender));
  sender.reset();  // the sink and the stored handle hold the channel open from here
  const ActiveLiveSession* stored = session.get();
  slot->put(std::move(session));
  // A stop between the check above and the put found an empty slot: undo what it missed.
  if (hooks.still_current && !hooks.still_current()) {
    if (auto late = slot->take_if(stored)) {
      if (hooks.install_sink) hooks.install_sink(nullptr);
      logging::debug(kActionsTarget, "{} live session came up after its dictation ended; closed", name);
      return;
    }
  }
  logging::debug(kActionsTarget, "{} live session started", name);
}

void spawn_live_session_task(platform::AppHandle app, LiveStartRequest request, LiveStartHooks hooks,
                             std::shared_ptr<LiveSessionSlot> slot) {
  auto runtime = app ? app->try_state<platform::TaskRuntime>() : nullptr;
  if (!runtime) {
    logging::error(kActionsTarget, "Failed to start live session: {}", "no task runtime");
    return;
  }
  // The runtime outlives its tasks; holding it from one of them would not.
  runtime->spawn([app = std::move(app), request = std::move(request), hooks = std::move(hooks),
                  slot = std::move(slot)](std::stop_token stop) mutable {
    start_live_session(std::move(app), request, std::move(hooks), std::move(slot), {}, stop);
  });
}

}  // namespace murvelle::live_transcription
