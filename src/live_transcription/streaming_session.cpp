/*
 * Runs a live transcription over a WebSocket, from the connect to the handover of the final text.
 * connect_session opens the socket, points its reader at a SessionInbox and spawns a task, where
 * run_session takes the items one by one. Audio is encoded by the provider and sent; incoming
 * frames are parsed into finals, which are joined to the committed text, or tentative text, which
 * is only shown. The handle and the task share the inbox, the committed text and a one-shot
 * result. The stream ends normally once the last audio sender is released.
 */
#include "live_transcription/streaming_session.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "lib/logging.hpp"
#include "utils/url.hpp"

namespace murvelle::live_transcription {
namespace {

using platform::ws::End;
using platform::ws::Error;
using platform::ws::Event;

// Decodes the code point at the start (forward) or the end (backward) of valid UTF-8.
uint32_t first_code_point(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  // n counts the continuation bytes, and 0x3F >> n keeps the lead byte's own bits. For E3 80 80, n
  // is 2, the lead byte gives 3, and two shifts by 6 make it 0x3000.
  size_t n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  uint32_t cp = n == 0 ? c : c & (0x3F >> n);
  for (size_t k = 1; k <= n && k < s.size(); ++k) cp = cp << 6 | (static_cast<unsigned char>(s[k]) & 0x3F);
  return cp;
}

uint32_t last_code_point(std::string_view s) {
  // The string must not be empty, or size() - 1 would wrap around; append_final tests that before
  // it calls either decoder.
  size_t at = s.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return first_code_point(s.substr(at));
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

void append_final(std::string& committed, std::string_view text, bool no_space_join) {
  // "Hello" and "world" become "Hello world", while "Hello " and "world" get no second space. The
  // first final is added without a space in front.
  if (!no_space_join && !committed.empty() && !text.empty() && !is_white_space(last_code_point(committed)) &&
      !is_white_space(first_code_point(text)))
    committed += ' ';
  committed += text;
}

std::string redact_url(std::string_view url) { return utils::redact_url_secrets(url); }

void close_connection(platform::ws::Connection& connection, SessionInbox& inbox, std::chrono::milliseconds limit) {
  if (!connection.close()) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Audio stays in its queue here. The deadline is fixed once for the whole loop, so a service
    // that keeps sending frames cannot stretch the wait.
    auto item = inbox.next(false, deadline);
    if (!item || item->kind == SessionInbox::Kind::stopped) return;
    if (item->kind == SessionInbox::Kind::socket && !std::holds_alternative<platform::ws::Frame>(item->event)) return;
  }
}

// The handle's side of a session. Its sender is one share of the audio channel, so the audio
// cannot close while the handle still holds it.
struct StreamingSession::Parts {
  std::shared_ptr<SessionInbox> inbox;
  std::shared_ptr<const AudioSender> sender;
  std::shared_ptr<SharedText> final_text;
  platform::OneShot<LiveFinal>::Receiver result;
  LlmProviderType provider_type{};
};

namespace {

// The task's side: it owns the provider and the connection, and shares the inbox and the committed
// text with the handle.
struct TaskState {
  std::unique_ptr<StreamingProvider> provider;
  std::shared_ptr<platform::ws::Connection> connection;
  std::shared_ptr<SessionInbox> inbox;
  std::shared_ptr<SharedText> final_text;
  TextCallback on_text;
  platform::OneShot<LiveFinal>::Sender result;
};

// After a failed write the reader still reports why the connection broke, once the
// connection's own wait for a peer's close is over; this long is waited for that report.
constexpr std::chrono::milliseconds kReadEndWait{2500};

void run_session(TaskState& s) {
  const std::string name = provider_log_name(s.provider->provider_type());
  const bool no_space_join = s.provider->no_space_join();
  std::string committed;
  bool stopping = false;
  bool ended_early = true;  // until the audio ended the way it should
  bool faulted = false;     // the connection failed: finals still to come are lost
  auto read_end_by = std::chrono::steady_clock::time_point::max();
  TextPacer pacer(s.on_text);
  // A failed write does not end the loop. No more audio is taken, but events are still read until
  // the connection reports its end or read_end_by passes, so finals already under way are kept.
  auto send_failed = [&](const Result<void>& sent) {
    logging::debug(kLogTarget, "[{}] failed to send: {}", name, sent.error());
    stopping = true;
    read_end_by = std::chrono::steady_clock::now() + kReadEndWait;
  };
  for (;;) {
    auto item = s.inbox->next(!stopping, std::min(pacer.due(), read_end_by));
    if (!item) {
      // next() gives nothing both when the held text is due and when the read limit has passed, so
      // the clock has to tell them apart.
      if (std::chrono::steady_clock::now() >= read_end_by) break;
      pacer.flush();
      continue;
    }
    if (item->kind == SessionInbox::Kind::stopped) break;
    if (item->kind == SessionInbox::Kind::audio) {
      if (auto sent = s.connection->send(s.provider->encode_audio(item->audio)); !sent) send_failed(sent);
      continue;
    }
    if (item->kind == SessionInbox::Kind::audio_closed) {
      // The loop goes on after the closing messages, because the finals for the last audio may
      // still come; it is now the socket's End or Error, a stop or a hang-up that ends it.
      stopping = true;
      ended_early = false;
      for (const auto& frame : s.provider->closing_messages())
        if (!s.connection->send(frame)) break;
      continue;
    }
    if (item->kind == SessionInbox::Kind::hung_up) {
      // Nobody waits for a text: end the stream as the service expects, then the socket.
      logging::debug(kLogTarget, "[{}] session discarded; closing the connection", name);
      ended_early = false;
      bool sent = true;
      // When stopping is set, the closing messages were already tried or a write has failed, so
      // they are not sent again.
      if (!stopping)
        for (const auto& frame : s.provider->closing_messages())
          if (!(sent = s.connection->send(frame).has_value())) break;
      if (sent) close_connection(*s.connection, *s.inbox);
      break;
    }
    if (std::holds_alternative<End>(item->event)) break;
    if (const auto* error = std::get_if<Error>(&item->event)) {
      logging::error(kLogTarget, "[{}] websocket error: {}", name, error->message);
      faulted = true;
      break;
    }
    auto parsed = s.provider->parse_message(std::get<platform::ws::Frame>(item->event));
    if (!parsed || parsed->text.empty()) continue;
    if (parsed->is_final) {
      // Dictated text stays out of the log unless tracing.
      logging::trace(kLogTarget, "[{}] {}", name, parsed->text);
      append_final(committed, parsed->text, no_space_join);
      // Published at each final, so that finalize can return the text so far if the task never
      // delivers a result.
      s.final_text->set(committed);
      pacer.offer(committed, "");
    } else {
      pacer.offer(committed, parsed->text);
    }
  }
  // A text still held by the pacer would otherwise be lost, as nobody waits for due() after the
  // loop.
  pacer.flush();
  if (ended_early) logging::debug(kLogTarget, "[{}] session ended before the audio did", name);
  // Ended first, so whatever the reader still pushes while the connection is torn down is dropped.
  s.inbox->end();
  s.connection->abort();
  // The flag tells the receiver that the text may be incomplete: the audio did not end normally or
  // the socket reported an error.
  s.result.send(LiveFinal{std::move(committed), ended_early || faulted});
}

}  // namespace

StreamingSession::StreamingSession(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

StreamingSession::~StreamingSession() {
  // A session nobody finalizes (cancelled, replaced, or too late for its dictation) ends now.
  parts_->sender.reset();
  // The task may see the closed audio or the hang-up first. Either way run_session goes through
  // the closing messages once, because the first sets stopping. After a finished session this has
  // no effect.
  parts_->inbox->hang_up();
}

std::shared_ptr<const AudioSender> StreamingSession::audio_sender() const { return parts_->sender; }
LlmProviderType StreamingSession::provider_type() const { return parts_->provider_type; }

Result<LiveFinal> StreamingSession::finalize(std::chrono::milliseconds timeout) {
  parts_->sender.reset();
  auto got = parts_->result.recv_for(timeout);
  if (got) return std::move(*got);
  // The task's end of the one-shot went away without sending, so the last published text is
  // returned and marked as possibly incomplete.
  if (got.error() == platform::OneShotError::closed) {
    logging::error(kLogTarget, "live transcription task ended without a result");
    return LiveFinal{parts_->final_text->get(), true};
  }
  logging::error(kLogTarget, "live transcription finalize timed out");
  // Nothing waits for it any more: the task and its connection end now.
  parts_->inbox->stop();
  return LiveFinal{parts_->final_text->get(), false};
}

Result<std::unique_ptr<StreamingSession>> connect_session(platform::TaskRuntime& runtime, TextCallback on_text,
                                                          std::unique_ptr<StreamingProvider> provider,
                                                          ConnectOptions options) {
  const LlmProviderType type = provider->provider_type();
  const std::string name = provider_log_name(type);
  const std::string url = provider->url();
  // The URL may carry a key in its query, so only this form goes into logs and error texts.
  const std::string shown = redact_url(url);
  logging::debug(kLogTarget, "[{}] connecting: {}", name, shown);
  if (auto endpoint = platform::ws::parse_endpoint(url, shown); !endpoint) return tl::unexpected(endpoint.error());
  platform::ws::ConnectRequest request;
  request.url = url;
  request.headers = provider->headers();
  request.timeout = options.timeout;
  if (auto ok = platform::ws::check_headers(request.headers); !ok) return fail("bad websocket request: " + ok.error());
  auto connection = platform::ws::connect(runtime.io_context(), request, options.stop);
  if (!connection) return fail("[" + name + "] websocket connect failed: " + connection.error());
  // The reader's callback shares ownership of the inbox, so it can push for as long as it runs,
  // even when the handle is gone.
  auto inbox = std::make_shared<SessionInbox>();
  (*connection)->start_reading([inbox](Event event) { inbox->push_event(std::move(event)); });
  // Reading has already started, so an early answer to the set-up message waits in the inbox.
  if (auto setup = provider->setup_message()) {
    if (auto sent = (*connection)->send(*setup); !sent) return fail("[" + name + "] failed to send setup: " + sent.error());
  }
  auto [result_sender, result_receiver] = platform::OneShot<LiveFinal>::make();
  auto parts = std::make_unique<StreamingSession::Parts>();
  parts->inbox = inbox;
  // The task gets the inbox but no sender: a copy in its state would keep the audio channel from
  // closing while the task waits for just that.
  parts->sender = std::make_shared<const AudioSender>(inbox);
  parts->final_text = std::make_shared<SharedText>();
  parts->result = std::move(result_receiver);
  parts->provider_type = type;
  auto state = std::make_shared<TaskState>();
  state->provider = std::move(provider);
  state->connection = std::move(*connection);
  state->inbox = inbox;
  state->final_text = parts->final_text;
  state->on_text = std::move(on_text);
  state->result = std::move(result_sender);
  bool spawned = runtime.spawn([state](std::stop_token stop) {
    // run_session does not look at the stop token; a runtime stop reaches it through the inbox. If
    // the stop was requested earlier, the callback runs right here and the first next() returns
    // stopped.
    std::stop_callback on_stop(stop, [inbox = state->inbox] { inbox->stop(); });
    run_session(*state);
  });
  if (!spawned) return fail("[" + name + "] websocket connect failed: the program is shutting down");
  return std::make_unique<StreamingSession>(std::move(parts));
}

}  // namespace murvelle::live_transcription
