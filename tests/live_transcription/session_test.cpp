// Streaming sessions against a loopback WebSocket server: the handshake as sent, audio out,
// transcripts in, the events the page sees, the closing frames and what finalize returns.
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log_capture.hpp"
#include "live_fixture.hpp"
#include "live_transcription/providers.hpp"
#include "live_transcription/streaming_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/ws_test_server.hpp"

namespace murvelle::live_transcription::testing {
namespace {

using murvelle::testing::LogCapture;
using murvelle::testing::WsMessage;
using murvelle::testing::WsPeer;
using murvelle::testing::WsTestServer;

// The text is pasted into the JSON without escaping, here and in the two helpers below, so it must
// hold no quotes, backslashes or control characters. The flag is written as a bare boolean, since
// the parser does not take a string for true.
std::string dg_result(const std::string& text, bool is_final) {
  return R"({"type":"Results","channel":{"alternatives":[{"transcript":")" + text + R"("}]},"is_final":)" +
         (is_final ? "true" : "false") + "}";
}
std::string aai_turn(const std::string& text, bool is_final) {
  return R"({"type":"Turn","transcript":")" + text + R"(","end_of_turn":)" + (is_final ? "true" : "false") + "}";
}
// ElevenLabs has no final flag, so the message type carries it. The signature matches the other
// two helpers, which lets ProviderCase hold any of the three.
std::string el_message(const std::string& text, bool is_final) {
  return R"({"message_type":")" + std::string(is_final ? "committed_transcript" : "partial_transcript") +
         R"(","text":")" + text + R"("})";
}

// For lines with a part that varies, such as a port or a transport reason. It searches a copy of
// the lines, so it can be polled while the session is still logging.
bool has_line_containing(LogCapture& logs, const std::string& part) {
  auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

class StreamingSessionTest : public LiveFixture {
 protected:
  // The text callback is built from shell_ as it is at the time of the call, so a test that
  // replaces the shell must do so before connecting.
  Result<std::unique_ptr<StreamingSession>> connect(std::unique_ptr<StreamingProvider> provider,
                                                    std::chrono::milliseconds timeout = kConnectTimeout) {
    return connect_session(*runtime_, stream_text_callback(shell_), std::move(provider), ConnectOptions{timeout, {}});
  }
};

// What differs between the services, so that one test body can run them all. The provider comes
// from a factory because the base URL has the server's port, known only once that server exists.
// The name must equal the tag in brackets in the session's log lines.
struct ProviderCase {
  std::string name;
  std::function<std::unique_ptr<StreamingProvider>(const std::string& base)> make;
  std::string target_start;
  std::pair<std::string, std::string> auth;
  std::function<std::string(const std::string&, bool)> transcript;
  // In sending order; the test's server closes the stream when it sees the last one.
  std::vector<std::string> closing;
  bool text_audio;  // ElevenLabs sends audio as JSON text frames
};

// Each pass walks through a whole dictation: handshake, two audio blocks, noise that must be
// ignored, a tentative and two final transcripts, then finalize. The log is checked last, when the
// session has nothing more to write.
TEST_F(StreamingSessionTest, EachProviderStreamsAudioAndHandsOverTheJoinedFinals) {
  const std::vector<ProviderCase> cases = {
      {"Deepgram",
       [](const std::string& base) { return std::make_unique<DeepgramStreaming>("SECRET-1", "nova-3", "auto", base); },
       "/v1/listen?model=nova-3&encoding=linear16", {"Authorization", "Token SECRET-1"}, dg_result,
       {R"({"type":"Finalize"})", R"({"type":"CloseStream"})"}, false},
      {"Assemblyai",
       [](const std::string& base) { return std::make_unique<AssemblyAiStreaming>("SECRET-1", "universal-3-5-pro", base); },
       "/v3/ws?sample_rate=16000&encoding=pcm_s16le&speech_model=universal-3-5-pro&format_turns=true",
       {"Authorization", "SECRET-1"}, aai_turn, {R"({"type":"Terminate"})"}, false},
      {"Elevenlabs",
       [](const std::string& base) {
         return std::make_unique<ElevenLabsStreaming>("SECRET-1", "scribe_v2_realtime", "en", base);
       },
       "/v1/speech-to-text/realtime?model_id=scribe_v2_realtime&language_code=en", {"xi-api-key", "SECRET-1"},
       el_message, {R"({"audio_base_64":"","commit":true,"message_type":"input_audio_chunk","sample_rate":16000})"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh shell for each service keeps the event counts below starting from zero, and the
    // typed events must be mounted on it again before the session sends any.
    shell_ = platform::FakeShell::create();
    ipc::mount_typed_events(*shell_, ipc::collect_typed_events(ipc::typed_events()));
    LogCapture logs;
    WsTestServer server;
    auto session = connect(c.make(server.url()));
    ASSERT_TRUE(session) << session.error();
    auto peer = server.wait_peer();
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->target().rfind(c.target_start, 0), 0u) << peer->target();

    // Exactly the handshake's headers, in order, then the service's.
    auto headers = peer->headers();
    ASSERT_EQ(headers.size(), 6u);
    using H = std::pair<std::string, std::string>;
    EXPECT_EQ(headers[0], (H{"Host", "127.0.0.1:" + std::to_string(server.port())}));
    EXPECT_EQ(headers[1], (H{"Connection", "Upgrade"}));
    EXPECT_EQ(headers[2], (H{"Upgrade", "websocket"}));
    EXPECT_EQ(headers[3], (H{"Sec-WebSocket-Version", "13"}));
    EXPECT_EQ(headers[4].first, "Sec-WebSocket-Key");
    // The key is 16 random bytes in base64: six groups of four characters make 24.
    EXPECT_EQ(headers[4].second.size(), 24u);
    EXPECT_EQ(headers[5], c.auth);

    auto sink = make_live_audio_sink((*session)->audio_sender());
    // As PCM the first block is FF 3F 01 C0 and the second FF 7F. Blocks of different length show
    // that each one becomes a message of its own, in order, with no merging.
    const std::vector<float> block1{0.5f, -0.5f}, block2{1.0f};
    (*sink)(block1);
    (*sink)(block2);
    auto got = peer->wait_messages(2);
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const std::string pcm = samples_to_pcm16le(i == 0 ? block1 : block2);
      if (c.text_audio)
        EXPECT_EQ(got[i], (WsMessage{true, elevenlabs_audio_message(base64_encode(pcm), false).payload}));
      else
        EXPECT_EQ(got[i], (WsMessage{false, pcm}));
    }

    // Things that are not transcripts change nothing.
    ASSERT_TRUE(peer->send_text("not json"));
    ASSERT_TRUE(peer->send_binary("\xFF\xFE not utf-8"));
    ASSERT_TRUE(peer->ping("hi"));
    // Carries both type and message_type, so the one message is an unknown kind to all three
    // parsers.
    ASSERT_TRUE(peer->send_text(R"({"type":"Other","message_type":"other"})"));
    // Wait for the page's event after each transcript before sending the next. Events are
    // coalesced, so transcripts sent back to back could arrive as fewer than three.
    ASSERT_TRUE(peer->send_text(c.transcript("Hel", false)));
    ASSERT_EQ(wait_text_events(1).size(), 1u);
    ASSERT_TRUE(peer->send_text(c.transcript("Hello", true)));
    ASSERT_EQ(wait_text_events(2).size(), 2u);
    ASSERT_TRUE(peer->send_text(c.transcript("world.", true)));
    EXPECT_EQ(wait_text_events(3),
              (std::vector<TextEvent>{{"", "Hel"}, {"Hello", ""}, {"Hello world.", ""}}));

    // The service ends the stream after the last closing frame.
    const std::string last = c.closing.back();
    // Set before finalize, which is what sends the closing frames. Closing on the last one matters
    // for Deepgram: a close at Finalize would come before CloseStream. The text is copied into the
    // handler, so it does not depend on the loop's variable.
    peer->on_message([last](WsPeer& p, const WsMessage& m) {
      if (m.data == last) p.close("done");
    });
    sink.reset();  // the recorder let go of it
    auto final_text = (*session)->finalize(std::chrono::seconds(20));
    ASSERT_TRUE(final_text);
    EXPECT_EQ(final_text->text, "Hello world.");
    EXPECT_FALSE(final_text->ended_early);

    auto all = peer->messages();
    // Two audio messages plus the closing frames: four for Deepgram, three for the others. Nothing
    // may go out between or after them.
    ASSERT_EQ(all.size(), 2 + c.closing.size());
    for (size_t i = 0; i < c.closing.size(); ++i) EXPECT_EQ(all[2 + i], (WsMessage{true, c.closing[i]}));

    // The service's normal close is no error. No key in the log; dictated text only at trace.
    EXPECT_EQ(logs.lines_containing("][ERROR]"), std::vector<std::string>{});
    EXPECT_FALSE(has_line_containing(logs, "SECRET-1"));
    EXPECT_TRUE(logs.contains("[murvelle_lib::live_transcription][TRACE] [" + c.name + "] world."));
    EXPECT_TRUE(has_line_containing(logs, "[" + c.name + "] connecting: ws://127.0.0.1:"));
  }
}

// The service's close comes while the audio sink is still held, so the session cannot rely on the
// end of the audio to finish. Finalize must hand over the committed text, and ended_early tells
// the caller that speech after it may be missing.
TEST_F(StreamingSessionTest, AServiceThatClosesMidDictationEndsTheSessionAtOnceMarkedEarly) {
  WsTestServer server;
  auto session = connect(std::make_unique<DeepgramStreaming>("k", "nova-3", std::nullopt, server.url()));
  ASSERT_TRUE(session) << session.error();
  auto peer = server.wait_peer();
  auto sink = make_live_audio_sink((*session)->audio_sender());
  const std::vector<float> block(160, 0.25f);
  (*sink)(block);
  // The first block must have arrived before the close, or the count of one message at the end
  // would depend on timing.
  ASSERT_EQ(peer->wait_messages(1).size(), 1u);
  ASSERT_TRUE(peer->send_text(dg_result("so far", true)));
  ASSERT_EQ(wait_text_events(1).size(), 1u);
  ASSERT_TRUE(peer->close("going away"));
  // Only once the connection is gone can the twenty blocks below be sure not to reach the server.
  ASSERT_TRUE(peer->wait_gone());
  // The recorder goes on: those blocks go nowhere, quietly.
  for (int i = 0; i < 20; ++i) (*sink)(block);
  // The sink is still installed; finalize still returns, with what was committed.
  auto final_text = (*session)->finalize(kFinalizeTimeout);
  ASSERT_TRUE(final_text);
  EXPECT_EQ(final_text->text, "so far");
  EXPECT_TRUE(final_text->ended_early);
  // Still just the first block: neither the later audio nor Deepgram's closing frames were sent
  // after the service had closed.
  EXPECT_EQ(peer->messages().size(), 1u);
}

// A session dropped unfinalized (a cancel, a start too late for its dictation) ends the
// stream the way its service expects, then closes the WebSocket normally.
TEST_F(StreamingSessionTest, ADiscardedSessionEndsItsStreamAndClosesTheSocket) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<StreamingProvider>(const std::string&)> make;
    std::vector<std::string> closing;
  };
  const Case cases[] = {
      {"Deepgram", [](const std::string& base) { return std::make_unique<DeepgramStreaming>("k", "nova-3", std::nullopt, base); },
       {R"({"type":"Finalize"})", R"({"type":"CloseStream"})"}},
      {"Assemblyai", [](const std::string& base) { return std::make_unique<AssemblyAiStreaming>("k", "m", base); },
       {R"({"type":"Terminate"})"}},
      {"Elevenlabs",
       [](const std::string& base) { return std::make_unique<ElevenLabsStreaming>("k", "m", std::nullopt, base); },
       {elevenlabs_audio_message("", true).payload}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsTestServer server;
    auto session = connect(c.make(server.url()));
    ASSERT_TRUE(session) << session.error();
    auto peer = server.wait_peer();
    ASSERT_TRUE(peer);
    // This is the unique_ptr's reset, reached through the Result: it destroys the session without
    // finalize. The closing frames are checked only after the peer is gone, when no more can
    // arrive.
    session->reset();
    ASSERT_TRUE(peer->wait_gone());
    std::vector<WsMessage> expected;
    for (const auto& text : c.closing) expected.push_back(WsMessage{true, text});
    EXPECT_EQ(peer->messages(), expected);
    // 1000 is the WebSocket code for a normal closure. Seeing it proves that a close frame was
    // sent and the TCP connection was not just cut.
    EXPECT_EQ(peer->client_close(), std::optional<uint16_t>(1000));
  }
}

// The server gets Terminate but never answers with a close, so finalize can end only by its own
// 300 ms limit. Running out of time is logged as an error, yet the call still succeeds with the
// committed text, and the client drops the connection itself.
TEST_F(StreamingSessionTest, AServiceThatNeverClosesTimesOutAndTheConnectionIsGivenUp) {
  LogCapture logs;
  WsTestServer server;
  auto session = connect(std::make_unique<AssemblyAiStreaming>("k", "m", server.url()));
  ASSERT_TRUE(session) << session.error();
  auto peer = server.wait_peer();
  ASSERT_TRUE(peer->send_text(aai_turn("kept", true)));
  ASSERT_EQ(wait_text_events(1).size(), 1u);
  auto final_text = (*session)->finalize(std::chrono::milliseconds(300));
  ASSERT_TRUE(final_text);
  EXPECT_EQ(final_text->text, "kept");
  EXPECT_TRUE(logs.contains("[murvelle_lib::live_transcription][ERROR] live transcription finalize timed out"));
  EXPECT_TRUE(peer->wait_gone());
  EXPECT_EQ(peer->wait_messages(1).at(0), (WsMessage{true, R"({"type":"Terminate"})"}));
}

TEST_F(StreamingSessionTest, AnOverLimitMessageOrAReadErrorEndsTheSession) {
  LogCapture logs;
  WsTestServer server;
  auto session = connect(std::make_unique<DeepgramStreaming>("k", "nova-3", std::nullopt, server.url()));
  ASSERT_TRUE(session) << session.error();
  auto peer = server.wait_peer();
  ASSERT_TRUE(peer->send_text(dg_result("one", true)));
  ASSERT_EQ(wait_text_events(1).size(), 1u);
  // One byte over the limit is enough. The result of the send is not asserted, since the client
  // may hang up before the whole message is out.
  peer->send_text(std::string(platform::ws::kMaxMessageBytes + 1, 'x'));
  // The session ends on its own, before any stop.
  const std::string error_line = "[murvelle_lib::live_transcription][ERROR] [Deepgram] websocket error: ";
  // Polls for up to about ten seconds and stops at the first match. Finalize comes only
  // afterwards, so the error cannot be a result of the stop.
  for (int i = 0; i < 1000 && !has_line_containing(logs, error_line); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(has_line_containing(logs, error_line));
  auto final_text = (*session)->finalize(kFinalizeTimeout);
  ASSERT_TRUE(final_text);
  EXPECT_EQ(final_text->text, "one");
  EXPECT_TRUE(final_text->ended_early);
}

// A frame that breaks the protocol is a read error even when the peer then goes silent and
// never answers the close: the session logs it by name and ends without waiting for a stop.
TEST_F(StreamingSessionTest, AFrameThatBreaksTheProtocolEndsTheSessionAsAReadError) {
  // The lengths are explicit because the second frame ends in a zero byte, which would be lost
  // from a bare literal.
  const std::string kReservedBits("\xC1\x01x", 3);  // FIN, RSV1 and a one-byte text frame
  const std::string kBadOpcode("\x83\x00", 2);      // FIN and a reserved data opcode
  const std::pair<std::string, std::string> cases[] = {
      {kReservedBits, "The WebSocket frame contained illegal reserved bits"},
      {kBadOpcode, "The WebSocket frame contained an illegal opcode"},
  };
  for (const auto& [frame, fault] : cases) {
    LogCapture logs;
    murvelle::testing::RawWsServer server(frame);
    auto session = connect(std::make_unique<DeepgramStreaming>("k", "nova-3", std::nullopt, server.url()));
    ASSERT_TRUE(session) << session.error();
    const std::string error_line = "[murvelle_lib::live_transcription][ERROR] [Deepgram] websocket error: ";
    for (int i = 0; i < 1000 && !has_line_containing(logs, error_line); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(logs.contains(error_line + "protocol error from the peer: " + fault));
    EXPECT_TRUE(has_line_containing(logs, "session ended before the audio did"));
  }
}

// How the service ended the connection decides the log, on ws and wss alike: nothing for its
// normal close (even with the TCP connection cut right after the close frame, before the
// answer), and its fault by name for the rest. The text so far is handed over either way.
TEST_F(StreamingSessionTest, TheLogNamesHowTheServiceEndedTheConnection) {
  murvelle::testing::TempDir dir;
  // The client has to accept the test server's certificate in the wss pass, so SSL_CERT_FILE must
  // name the test CA before the first TLS connection is opened.
  const auto certs = murvelle::testing::make_test_certificates(dir.path());
  ::setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1);
  // Wraps fixed bytes as a way to end the connection. They are captured by value because the
  // returned function runs long after this call.
  auto raw = [](std::string bytes) { return [bytes](WsPeer& p) { ASSERT_TRUE(p.send_raw(bytes)); }; };
  struct Case {
    std::string name;
    std::function<void(WsPeer&)> end;
    std::string error;  // after "websocket error: "; empty for none
  };
  // Code 1000 and a close without a code count as normal; 1011 and 4001 are errors, with the
  // reason added when there is one. In the raw frames, 81 81 is text with the mask bit set, 7E 00
  // 01 spends a 16-bit length on a single byte, and 89 7E 00 7E is a ping of 126 bytes, one over
  // the limit. An error ending in a space is matched as a prefix.
  const Case cases[] = {
      {"normal close", [](WsPeer& p) { ASSERT_TRUE(p.close("done", 1000)); }, ""},
      {"close without a code", [](WsPeer& p) { ASSERT_TRUE(p.close("", 0)); }, ""},
      {"normal close, then the connection cut",
       [](WsPeer& p) {
         // A close frame with a two-byte payload, 03 E8, which is 3 * 256 + 232 = 1000. The drop
         // follows at once, so the client's answer finds no one.
         ASSERT_TRUE(p.send_raw(std::string("\x88\x02\x03\xE8", 4)));
         p.drop();
       },
       ""},
      {"close 1011", [](WsPeer& p) { ASSERT_TRUE(p.close("x", 1011)); },
       "the peer closed the connection with code 1011: x"},
      {"close 4001 without a reason", [](WsPeer& p) { ASSERT_TRUE(p.close("", 4001)); },
       "the peer closed the connection with code 4001"},
      {"reserved bits", raw(std::string("\xC1\x01x", 3)),
       "protocol error from the peer: The WebSocket frame contained illegal reserved bits"},
      {"masked frame", raw(std::string("\x81\x81\x01\x02\x03\x04\x79", 7)),
       "protocol error from the peer: The WebSocket frame was masked"},
      {"length not in its shortest form", raw(std::string("\x81\x7E\x00\x01x", 5)),
       "protocol error from the peer: The WebSocket frame size was not canonical"},
      {"control frame over 125 bytes", raw(std::string("\x89\x7E\x00\x7E", 4) + std::string(126, 'p')),
       "protocol error from the peer: The WebSocket control frame size was invalid"},
      {"dropped", [](WsPeer& p) { p.drop(); }, "the connection was dropped without a close frame: "},
  };
  for (const bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (tls ? " (wss)" : " (ws)"));
      shell_ = platform::FakeShell::create();
      ipc::mount_typed_events(*shell_, ipc::collect_typed_events(ipc::typed_events()));
      LogCapture logs;
      // The last field is the HTTP status to refuse the handshake with; 0 accepts it.
      WsTestServer server(WsTestServer::Options{tls, certs.leaf_pem, certs.leaf_key_pem, 0});
      auto session = connect(std::make_unique<DeepgramStreaming>("k", "nova-3", std::nullopt, server.url()));
      ASSERT_TRUE(session) << session.error();
      auto peer = server.wait_peer();
      ASSERT_TRUE(peer);
      ASSERT_TRUE(peer->send_text(dg_result("one", true)));
      ASSERT_FALSE(wait_text_events(1).empty());
      c.end(*peer);
      // The session ends on its own, before any stop.
      for (int i = 0; i < 1000 && !has_line_containing(logs, "session ended before the audio did"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto final_text = (*session)->finalize(kFinalizeTimeout);
      ASSERT_TRUE(final_text);
      EXPECT_EQ(final_text->text, "one");
      EXPECT_TRUE(final_text->ended_early);

      // The line about the session ending before the audio appears in each case, so it must not be
      // at error level. A fault gives exactly one error line: a failed read and a failed write
      // together may not report it twice.
      const auto errors = logs.lines_containing("][ERROR]");
      if (c.error.empty()) {
        EXPECT_EQ(errors, std::vector<std::string>{});
      } else {
        ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
        const std::string line = "[murvelle_lib::live_transcription][ERROR] [Deepgram] websocket error: " + c.error;
        // A dropped connection's transport reason follows the prefix.
        if (c.error.back() == ' ')
          EXPECT_EQ(errors[0].rfind(line, 0), 0u) << errors[0];
        else
          EXPECT_EQ(errors[0], line);
      }
    }
  }
  ::unsetenv("SSL_CERT_FILE");
}

// A frame that breaks the protocol while audio goes out: the writes fail first, and the
// read error is still named in the log.
TEST_F(StreamingSessionTest, AProtocolErrorWhileAudioFlowsIsNamed) {
  const std::string kReservedBits("\xC1\x01x", 3);
  LogCapture logs;
  murvelle::testing::RawWsServer server(kReservedBits, std::chrono::milliseconds(300));
  auto session = connect(std::make_unique<DeepgramStreaming>("k", "nova-3", std::nullopt, server.url()));
  ASSERT_TRUE(session) << session.error();
  auto sink = make_live_audio_sink((*session)->audio_sender());
  const std::vector<float> block(160, 0.25f);
  const std::string error_line = "[murvelle_lib::live_transcription][ERROR] [Deepgram] websocket error: ";
  for (int i = 0; i < 500 && !has_line_containing(logs, error_line); ++i) {
    // Twenty blocks of 160 samples are 200 ms of audio, sent about every 10 ms. That keeps writes
    // going while the bad frame is being read.
    for (int k = 0; k < 20; ++k) (*sink)(block);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(has_line_containing(logs, error_line));
  sink.reset();
  auto final_text = (*session)->finalize(kFinalizeTimeout);
  ASSERT_TRUE(final_text);
  EXPECT_TRUE(final_text->ended_early);
}

// A service flooding the session with tentative text: the page gets a few events, the last
// one with the latest text, not one per frame.
TEST_F(StreamingSessionTest, AFloodOfTextReachesThePageCoalesced) {
  WsTestServer server;
  auto session = connect(std::make_unique<DeepgramStreaming>("k", "nova-3", std::nullopt, server.url()));
  ASSERT_TRUE(session) << session.error();
  auto peer = server.wait_peer();
  constexpr int kFrames = 5000;
  // Tentative text replaces what came before it, so skipped frames lose nothing as long as the
  // newest one gets through.
  for (int i = 1; i <= kFrames; ++i) ASSERT_TRUE(peer->send_text(dg_result("word" + std::to_string(i), false)));
  const TextEvent last{"", "word" + std::to_string(kFrames)};
  // The number of events depends on timing, so the wait is for the last text and not for a count.
  for (int i = 0; i < 1000 && (text_events().empty() || !(text_events().back() == last)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto events = text_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), last);
  EXPECT_LT(events.size(), size_t{kFrames / 10});
}

// What the reader queues is bounded: past it one error stands for the rest, which go.
TEST(SessionInboxBound, FramesPastTheBoundBecomeOneError) {
  // With one-byte frames the count is the bound that is met, far below the one on bytes. Of 10005
  // frames the first 10000 are kept, the next turns into the error, and the other four are
  // dropped. The End is dropped too, so the error stays the last event.
  SessionInbox inbox;
  for (size_t i = 0; i < kMaxQueuedEvents + 5; ++i) inbox.push_event(platform::ws::Frame::text("f"));
  inbox.push_event(platform::ws::End{});
  size_t frames = 0;
  std::vector<std::string> errors;
  // The deadline is already reached, so next returns nothing once the queue is empty and the loop
  // ends without waiting.
  while (auto item = inbox.next(false, std::chrono::steady_clock::now())) {
    if (std::holds_alternative<platform::ws::Frame>(item->event)) ++frames;
    if (const auto* e = std::get_if<platform::ws::Error>(&item->event)) errors.push_back(e->message);
    EXPECT_FALSE(std::holds_alternative<platform::ws::End>(item->event));
  }
  EXPECT_EQ(frames, kMaxQueuedEvents);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "the service sent more than 10000 messages or 64 MiB faster than they could be read"}));
}

TEST_F(StreamingSessionTest, OpeningFailuresNameTheirCauseAndSendNothing) {
  WsTestServer refusing(WsTestServer::Options{false, "", "", 401});
  WsTestServer listening;
  uint16_t dead_port;
  {
    // Takes a free port and gives it up at the end of the block, so a connection to it is refused.
    WsTestServer closed;
    dead_port = closed.port();
  }
  struct Case {
    std::unique_ptr<StreamingProvider> provider;
    std::string prefix;
    WsTestServer* untouched;  // must have seen no connection at all
  };
  // Filled with push_back because the providers are unique_ptrs, which cannot be copied out of an
  // initializer list.
  std::vector<Case> cases;
  cases.push_back({std::make_unique<DeepgramStreaming>("k", "m", std::nullopt, refusing.url()),
                   "[Deepgram] websocket connect failed: ", nullptr});
  cases.push_back({std::make_unique<DeepgramStreaming>("k", "m", std::nullopt,
                                                       "ws://127.0.0.1:" + std::to_string(dead_port)),
                   "[Deepgram] websocket connect failed: ", nullptr});
  // A line break in the key would begin a second header line. The request is refused before a
  // connection is opened, which the server's count of zero confirms.
  cases.push_back({std::make_unique<DeepgramStreaming>("k\nX-Evil: 1", "m", std::nullopt, listening.url()),
                   "bad websocket request: invalid HTTP header value for \"Authorization\"", &listening});
  cases.push_back({std::make_unique<ElevenLabsStreaming>("k\x01", "m", std::nullopt, listening.url()),
                   "bad websocket request: ", &listening});
  cases.push_back({std::make_unique<AssemblyAiStreaming>("k", "m", "ws://"), "URL has no host: ws:///v3/ws?", nullptr});
  cases.push_back({std::make_unique<AssemblyAiStreaming>("k", "m", "http://127.0.0.1:1"), "bad websocket URL: ",
                   nullptr});
  for (auto& c : cases) {
    auto session = connect(std::move(c.provider), std::chrono::seconds(5));
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().rfind(c.prefix, 0), 0u) << session.error();
    if (c.untouched) {
      EXPECT_EQ(c.untouched->accepted(), 0u);
    }
  }
  // The 401 is final: the client connected once and did not try again.
  EXPECT_EQ(refusing.accepted(), 1u);
}

// Shutdown ends the session from outside, with no close from the service and no finalize. The
// session object outlives the runtime's work, so a later finalize must still return a result,
// marked as ended early, and not wait for a task that is gone.
TEST_F(StreamingSessionTest, TheRuntimeStoppingEndsARunningSession) {
  WsTestServer server;
  auto session = connect(std::make_unique<DeepgramStreaming>("k", "m", std::nullopt, server.url()));
  ASSERT_TRUE(session) << session.error();
  auto peer = server.wait_peer();
  runtime_->shutdown();  // returns only once the session task is done
  EXPECT_TRUE(peer->wait_gone());
  auto final_text = (*session)->finalize(kFinalizeTimeout);
  ASSERT_TRUE(final_text);
  EXPECT_TRUE(final_text->ended_early);
}

}  // namespace
}  // namespace murvelle::live_transcription::testing
