/*
 * Streams audio to the Gemini Live service over a WebSocket and gathers the transcript it sends
 * back. start_session connects, sends the set-up, waits for the first answer and then spawns
 * run_session. That task takes audio, socket events and stop signals from one shared SessionInbox,
 * so a single loop handles them in turn. Text grows in a SharedText that both sides hold, and the
 * final text travels through a one-shot channel. finalize drops the sender, waits for that result
 * and falls back on the SharedText when none comes.
 */
#include "live_transcription/gemini_session.hpp"

#include <nlohmann/json.hpp>

#include "lib/logging.hpp"
#include "live_transcription/providers.hpp"

namespace murvelle::gemini_live {
namespace {

using Json = nlohmann::json;
using live_transcription::LiveFinal;
using live_transcription::SessionInbox;
using live_transcription::SharedText;
using platform::ws::End;
using platform::ws::Error;
using platform::ws::Frame;
using platform::ws::FrameKind;

// Searches from the start after each erase, so text that closes up into a new match goes too. An
// empty what would match forever and must not be passed.
void remove_all(std::string& s, std::string_view what) {
  for (size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}

std::optional<Json> json_of(const Frame& frame) {
  auto text = live_transcription::message_text(frame);
  if (!text) return std::nullopt;
  Json value = Json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string frame_debug(const Frame& frame) {
  static constexpr const char* kNames[] = {"Text", "Binary", "Ping", "Pong", "Close"};
  return std::string(kNames[static_cast<int>(frame.kind)]) + "(" + std::to_string(frame.payload.size()) + " bytes)";
}

}  // namespace

std::string endpoint_host(std::string_view endpoint) {
  std::string s(endpoint);
  while (!s.empty() && s.back() == '/') s.pop_back();
  for (const char* scheme : {"https://", "http://", "wss://", "ws://"}) remove_all(s, scheme);
  // The path is cut and a port kept: host:8443/v1 gives host:8443. With no slash find returns npos
  // and the whole text stays.
  return s.substr(0, s.find('/'));
}

std::string endpoint_url(std::string_view host, std::string_view api_key) {
  // Percent-encoding keeps an & or # in the key from breaking the query. The result contains the
  // key, so it is logged only through redact_url.
  return "wss://" + std::string(host) +
         "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent?key=" +
         live_transcription::percent_encode(api_key);
}

// Picks the set-up in setup_message and the place where transcript_chunk looks for text, so both
// must go by the same model name.
bool is_native_audio(std::string_view model) { return model.find("native-audio") != std::string_view::npos; }

std::string setup_message(std::string_view model) {
  Json setup = Json::object();
  setup["model"] = "models/" + std::string(model);
  if (is_native_audio(model)) {
    setup["generationConfig"] = {{"responseModalities", Json::array({"AUDIO"})}};
    // The transcript of a native-audio model comes from this transcription of the input, not from
    // its spoken reply; for other models the text reply itself is the transcript.
    setup["inputAudioTranscription"] = Json::object();
  } else {
    setup["generationConfig"] = {{"responseModalities", Json::array({"TEXT"})}};
    setup["systemInstruction"] = {{"parts", Json::array({Json{{"text", kInstruction}}})}};
  }
  return Json{{"setup", setup}}.dump();
}

// Nothing is resampled here: block must already hold 16 kHz samples. Base64 has no character that
// JSON must escape, so the data is spliced in as it is.
std::string audio_message(std::span<const float> block) {
  std::string out = R"({"realtime_input":{"media_chunks":[{"data":")";
  out += live_transcription::base64_encode(live_transcription::samples_to_pcm16le(block));
  out += R"(","mime_type":"audio/pcm;rate=16000"}]}})";
  return out;
}

std::optional<std::string> transcript_chunk(const Frame& frame, bool native_audio) {
  auto value = json_of(frame);
  if (!value) return std::nullopt;
  if (native_audio) {
    static const Json::json_pointer kText("/serverContent/inputTranscription/text");
    // The check comes first because indexing by pointer would add missing members, or throw where
    // the path meets a plain value.
    if (!value->contains(kText)) return std::nullopt;
    const Json& text = (*value)[kText];
    if (!text.is_string() || text.get_ref<const std::string&>().empty()) return std::nullopt;
    return text.get<std::string>();
  }
  static const Json::json_pointer kParts("/serverContent/modelTurn/parts");
  if (!value->contains(kParts)) return std::nullopt;
  const Json& parts = (*value)[kParts];
  if (!parts.is_array()) return std::nullopt;
  std::string chunk;
  for (const Json& part : parts) {
    if (!part.is_object()) continue;
    auto it = part.find("text");
    // Pieces join without a separator: Hel and lo give Hello.
    if (it != part.end() && it->is_string()) chunk += it->get_ref<const std::string&>();
  }
  if (chunk.empty()) return std::nullopt;
  return chunk;
}

bool turn_complete(const Frame& frame) {
  auto value = json_of(frame);
  static const Json::json_pointer kDone("/serverContent/turnComplete");
  if (!value || !value->contains(kDone)) return false;
  const Json& done = (*value)[kDone];
  return done.is_boolean() && done.get<bool>();
}

struct GeminiLiveSession::Parts {
  std::shared_ptr<SessionInbox> inbox;
  std::shared_ptr<const live_transcription::AudioSender> sender;
  std::shared_ptr<SharedText> text;
  platform::OneShot<LiveFinal>::Receiver result;
};

namespace {

struct TaskState {
  std::shared_ptr<platform::ws::Connection> connection;
  std::shared_ptr<SessionInbox> inbox;
  std::shared_ptr<SharedText> text;
  live_transcription::TextCallback on_text;
  platform::OneShot<LiveFinal>::Sender result;
  bool native_audio = false;
};

void run_session(TaskState& s) {
  std::string accumulated;
  bool stopping = false;
  // Starts true, so an exit counts as early unless the audio had closed or the session was hung up
  // first.
  bool ended_early = true;
  bool faulted = false;  // the connection failed: the service's last words are lost
  live_transcription::TextPacer pacer(s.on_text);
  for (;;) {
    // The wait also ends when the pacer's held text falls due; next then returns nothing and the
    // text is flushed.
    auto item = s.inbox->next(!stopping, pacer.due());
    if (!item) {
      pacer.flush();
      continue;
    }
    if (item->kind == SessionInbox::Kind::stopped) break;
    if (item->kind == SessionInbox::Kind::audio) {
      if (auto sent = s.connection->send(Frame::text(audio_message(item->audio))); !sent) {
        logging::error(kLogTarget, "Failed to send audio chunk: {}", sent.error());
        break;
      }
      continue;
    }
    if (item->kind == SessionInbox::Kind::audio_closed) {
      logging::debug(kLogTarget, "Audio channel closed, sending audioStreamEnd");
      if (auto sent = s.connection->send(Frame::text(kEndMessage)); !sent) {
        logging::error(kLogTarget, "Failed to send audioStreamEnd: {}", sent.error());
        ended_early = false;
        break;
      }
      // The service answers the end with its last words: keep reading until its turn
      // completes, it closes, or finalize stops waiting.
      stopping = true;
      ended_early = false;
      continue;
    }
    if (item->kind == SessionInbox::Kind::hung_up) {
      // Nobody waits for a text: end the stream as the service expects, then the socket.
      logging::debug(kLogTarget, "Gemini Live session discarded; closing the connection");
      ended_early = false;
      // Once stopping, the end message has gone out and is not sent twice. If sending it fails
      // here, the abort below is the only close.
      if (stopping || s.connection->send(Frame::text(kEndMessage)))
        live_transcription::close_connection(*s.connection, *s.inbox);
      break;
    }
    if (std::holds_alternative<End>(item->event)) break;
    if (const auto* error = std::get_if<Error>(&item->event)) {
      logging::error(kLogTarget, "WebSocket error: {}", error->message);
      faulted = true;
      break;
    }
    const auto& frame = std::get<Frame>(item->event);
    if (auto chunk = transcript_chunk(frame, s.native_audio)) {
      logging::trace(kLogTarget, "[GeminiLive] Transcription: {}", *chunk);
      accumulated += *chunk;
      // SharedText gets the whole text at once, while the pacer may hold it back, so a finalize
      // that times out still reads the newest words.
      s.text->set(accumulated);
      pacer.offer(accumulated, "");
    }
    // The text was read first because one frame can carry both text and turnComplete. Before the
    // end message a completed turn does not end the session.
    if (stopping && turn_complete(frame)) break;
  }
  pacer.flush();
  if (ended_early) logging::debug(kLogTarget, "Gemini Live session ended before the audio did");
  s.inbox->end();
  s.connection->abort();
  // Sent last, so the final callback and the abort are done when finalize gets it. The flag is
  // false when the service closes after the end message, true when the socket fails there.
  s.result.send(LiveFinal{std::move(accumulated), ended_early || faulted});
}

}  // namespace

GeminiLiveSession::GeminiLiveSession(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

// Does not wait for the task, which sees the hang-up in its inbox and closes the connection
// itself.
GeminiLiveSession::~GeminiLiveSession() {
  parts_->sender.reset();
  parts_->inbox->hang_up();
}

std::shared_ptr<const live_transcription::AudioSender> GeminiLiveSession::audio_sender() const {
  return parts_->sender;
}

// No path returns an error: a task that went away without a result gives the text so far with the
// flag true, a timeout gives it with false.
Result<LiveFinal> GeminiLiveSession::finalize(std::chrono::milliseconds timeout) {
  // Drops only this reference; a caller that still holds one from audio_sender keeps the sender
  // alive.
  parts_->sender.reset();
  auto got = parts_->result.recv_for(timeout);
  if (got) return std::move(*got);
  if (got.error() == platform::OneShotError::closed) {
    logging::warn(kLogTarget, "Gemini Live result channel dropped");
    return LiveFinal{parts_->text->get(), true};
  }
  logging::warn(kLogTarget, "Gemini Live finalize timed out");
  parts_->inbox->stop();
  return LiveFinal{parts_->text->get(), false};
}

Result<std::unique_ptr<GeminiLiveSession>> start_session(platform::TaskRuntime& runtime,
                                                         live_transcription::TextCallback on_text,
                                                         const std::string& api_key, const std::string& endpoint,
                                                         const std::string& model, StartOptions options) {
  // Fixed before connecting, so the ack wait gets what is left: with a 10 s timeout and a 4 s
  // connect, 6 s.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  const std::string url = endpoint_url(endpoint_host(endpoint), api_key);
  logging::debug(kLogTarget, "Connecting to Gemini Live API: {}", live_transcription::redact_url(url));
  platform::ws::ConnectRequest request;
  request.url = url;
  request.timeout = options.timeout;
  auto connection = platform::ws::connect(runtime.io_context(), request, options.stop);
  if (!connection) return fail("WebSocket connect failed: " + connection.error());
  // Reading starts before the set-up is sent, so an early answer or close is kept in the inbox.
  auto inbox = std::make_shared<SessionInbox>();
  (*connection)->start_reading([inbox](platform::ws::Event event) { inbox->push_event(std::move(event)); });
  const bool native_audio = is_native_audio(model);
  if (!native_audio)
    logging::info(kLogTarget, "[GeminiLive] Text-capable model detected ({}), using TEXT modality", model);
  std::optional<SessionInbox::Item> ack;
  if (auto sent = (*connection)->send(Frame::text(setup_message(model))); !sent) {
    // A service that answers the set-up by closing can end the connection before the write
    // reports back: then its close, already read, is the answer.
    ack = inbox->next(false, std::chrono::steady_clock::now());
    const bool closed = ack && ack->kind == SessionInbox::Kind::socket &&
                        (std::holds_alternative<End>(ack->event) || std::holds_alternative<Error>(ack->event) ||
                         (std::holds_alternative<Frame>(ack->event) &&
                          std::get<Frame>(ack->event).kind == FrameKind::close));
    if (!closed) return fail("Failed to send setup: " + sent.error());
  } else {
    // Covers only this wait; if the stop was requested earlier, the callback runs at once.
    std::stop_callback on_stop(options.stop, [inbox] { inbox->stop(); });
    ack = inbox->next(false, deadline);
  }
  if (!ack) return fail("Gemini Live setup ack timed out");
  if (ack->kind == SessionInbox::Kind::stopped) return fail("Gemini Live start stopped");
  if (std::holds_alternative<End>(ack->event)) return fail("WebSocket closed before setup ack");
  if (const auto* error = std::get_if<Error>(&ack->event)) return fail("WebSocket error during setup: " + error->message);
  const auto& frame = std::get<Frame>(ack->event);
  if (frame.kind == FrameKind::close)
    return fail("Gemini Live rejected setup: " + (frame.payload.empty() ? std::string("unknown reason") : frame.payload));
  // Any frame but a close counts as the ack; its content is only logged.
  if (auto text = live_transcription::message_text(frame))
    logging::debug(kLogTarget, "Gemini Live setup ack: {}", *text);
  else
    logging::debug(kLogTarget, "Gemini Live setup ack (unexpected frame): {}", frame_debug(frame));

  auto [result_sender, result_receiver] = platform::OneShot<LiveFinal>::make();
  auto parts = std::make_unique<GeminiLiveSession::Parts>();
  parts->inbox = inbox;
  parts->sender = std::make_shared<const live_transcription::AudioSender>(inbox);
  parts->text = std::make_shared<SharedText>();
  parts->result = std::move(result_receiver);
  auto state = std::make_shared<TaskState>();
  state->connection = std::move(*connection);
  state->inbox = inbox;
  state->text = parts->text;
  state->on_text = std::move(on_text);
  state->result = std::move(result_sender);
  state->native_audio = native_audio;
  bool spawned = runtime.spawn([state](std::stop_token stop) {
    // From here the runtime's stop token, not options.stop, ends the session.
    std::stop_callback on_stop(stop, [inbox = state->inbox] { inbox->stop(); });
    run_session(*state);
  });
  if (!spawned) return fail("WebSocket connect failed: the program is shutting down");
  return std::make_unique<GeminiLiveSession>(std::move(parts));
}

}  // namespace murvelle::gemini_live
