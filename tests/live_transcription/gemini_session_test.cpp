// Gemini Live over TLS against a loopback server whose certificate a CA made here vouches
// for: the URL and its redaction, the set-up and its answer, audio out, text in, the end of
// the stream and the service's last words after it.
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live_transcription/gemini_session.hpp"
#include "ipc/events.hpp"
#include "ipc/payloads.hpp"
#include "lib/log_capture.hpp"
#include "live_transcription/providers.hpp"
#include "platform/fake/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/ws_test_server.hpp"

namespace murvelle::gemini_live {
namespace {

using murvelle::testing::LogCapture;
using murvelle::testing::WsMessage;
using murvelle::testing::WsPeer;
using murvelle::testing::WsTestServer;
using platform::ws::Frame;

// Spelled out here so that the request target and the logged URL are compared with a fixed text.
constexpr const char* kPath = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";

TEST(GeminiLiveMessages, EndpointHost) {
  struct Case {
    std::string endpoint, host;
  } cases[] = {
      {"https://generativelanguage.googleapis.com/v1beta/", "generativelanguage.googleapis.com"},
      {"generativelanguage.googleapis.com", "generativelanguage.googleapis.com"},
      {"wss://h.example:8443/some/path", "h.example:8443"},
      {"", ""},
      {"http://h///", "h"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_host(c.endpoint), c.host) << c.endpoint;
}

TEST(GeminiLiveMessages, SetupAudioAndEndMessages) {
  // A model with "native-audio" in its name is asked for AUDIO and a transcription of the input;
  // the other one here is asked for TEXT and given the instruction.
  EXPECT_EQ(setup_message("gemini-native-audio-x"),
            R"({"setup":{"generationConfig":{"responseModalities":["AUDIO"]},"inputAudioTranscription":{},)"
            R"("model":"models/gemini-native-audio-x"}})");
  // The spaces around the name survive, so the model name is not trimmed on its way into the
  // message.
  EXPECT_EQ(setup_message(" m "),
            std::string(R"({"setup":{"generationConfig":{"responseModalities":["TEXT"]},"model":"models/ m ",)") +
                R"("systemInstruction":{"parts":[{"text":")" + kInstruction + R"("}]}}})");
  // Pins the length, because the comparison above uses the same constant and would not notice an
  // edit to it.
  EXPECT_EQ(std::string(kInstruction).size(), 282u);
  const std::vector<float> block{1.5f, -1.5f, 0.5f, -0.5f};
  // The expected value goes through the same PCM and base64 helpers, so this pins the JSON around
  // the data, not the conversion of samples such as 1.5.
  EXPECT_EQ(audio_message(block), R"({"realtime_input":{"media_chunks":[{"data":")" +
                                      live_transcription::base64_encode(live_transcription::samples_to_pcm16le(block)) +
                                      R"(","mime_type":"audio/pcm;rate=16000"}]}})");
  EXPECT_EQ(std::string(kEndMessage), R"({"realtimeInput":{"audioStreamEnd":true}})");
}

// A native-audio session reads only inputTranscription, any other only the parts of modelTurn.
// Parts without text, even a bare number, are skipped and the rest joined, so "a", an inlineData
// part, 5 and "b" give "ab". Empty text, no parts or invalid JSON give no chunk rather than an
// empty one.
TEST(GeminiLiveMessages, TranscriptChunks) {
  struct Case {
    std::string message;
    bool native;
    std::optional<std::string> chunk;
  } cases[] = {
      {R"({"serverContent":{"inputTranscription":{"text":"Hel"}}})", true, "Hel"},
      {R"({"serverContent":{"inputTranscription":{"text":""}}})", true, std::nullopt},
      {R"({"serverContent":{"modelTurn":{"parts":[{"text":"x"}]}}})", true, std::nullopt},
      {R"({"serverContent":{"modelTurn":{"parts":[{"text":"a"},{"inlineData":{}},5,{"text":"b"}]}}})", false, "ab"},
      {R"({"serverContent":{"modelTurn":{"parts":[]}}})", false, std::nullopt},
      {R"({"serverContent":{"inputTranscription":{"text":"Hel"}}})", false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript_chunk(Frame::text(c.message), c.native), c.chunk) << c.message;
  EXPECT_TRUE(turn_complete(Frame::text(R"({"serverContent":{"turnComplete":true}})")));
  // Only a JSON true ends the turn; a string in its place does not count.
  EXPECT_FALSE(turn_complete(Frame::text(R"({"serverContent":{"turnComplete":"yes"}})")));
}

class GeminiLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certs_ = murvelle::testing::make_test_certificates(dir_.path());
    // The client trusts the system roots through OpenSSL's lookup; this CA joins them so.
    ::setenv("SSL_CERT_FILE", certs_.ca_cert.c_str(), 1);
    shell_ = platform::FakeShell::create();
    ipc::mount_typed_events(*shell_, ipc::collect_typed_events(ipc::typed_events()));
  }
  // The runtime stops before the variable is removed, since changing the environment while another
  // thread reads it is a data race.
  void TearDown() override {
    runtime_.shutdown();
    ::unsetenv("SSL_CERT_FILE");
  }

  std::unique_ptr<WsTestServer> server(const std::string& cert, const std::string& key) {
    return std::make_unique<WsTestServer>(WsTestServer::Options{true, cert, key, 0});
  }
  // The client reduces this to host and port and connects with wss, so the https scheme and the
  // final slash do not reach the WebSocket URL.
  std::string endpoint(const WsTestServer& s) { return "https://127.0.0.1:" + std::to_string(s.port()) + "/"; }

  // Blocks until the set-up is answered, fails or times out, so a test that has to play the
  // service calls it through start_answered instead.
  Result<std::unique_ptr<GeminiLiveSession>> start(const WsTestServer& s, const std::string& model,
                                                   const std::string& key = "k",
                                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return start_session(runtime_, live_transcription::stream_text_callback(shell_), key, endpoint(s), model,
                         StartOptions{timeout, {}});
  }
  // Starts in the background and answers the set-up with `answer`.
  Result<std::unique_ptr<GeminiLiveSession>> start_answered(WsTestServer& s, const std::string& model,
                                                            const std::function<void(WsPeer&)>& answer,
                                                            const std::string& key = "k") {
    // Holds a failure until the thread stores the real result. The thread writes to this local by
    // reference, so it must be joined before the function returns.
    Result<std::unique_ptr<GeminiLiveSession>> out = fail("not run");
    std::thread t([&] { out = start(s, model, key); });
    auto peer = s.wait_peer();
    // The answer goes out only after the set-up message has arrived. If no peer or message comes,
    // nothing is sent and start ends by its own error or timeout, so the join below still returns.
    if (peer && peer->wait_messages(1).size() == 1) answer(*peer);
    t.join();
    return out;
  }

  // A native-audio session whose service has sent "so far", once the page has it.
  Result<std::unique_ptr<GeminiLiveSession>> start_with_text(WsTestServer& s) {
    // An empty object is enough of an answer for the session to start.
    auto session = start_answered(s, "x-native-audio", [](WsPeer& p) { p.send_text("{}"); });
    if (!session) return session;
    s.wait_peer()->send_text(R"({"serverContent":{"inputTranscription":{"text":"so far"}}})");
    // Waits about five seconds at most (500 rounds of 10 ms) and does not fail by itself; a
    // missing event shows later, when the caller compares the final text.
    for (int i = 0; i < 500 && committed_events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return session;
  }

  // Each event carries the whole text so far, not just the new piece: after "Hel" and "lo" the
  // list is "Hel", "Hello".
  std::vector<std::string> committed_events() {
    std::vector<std::string> out;
    for (const auto& e : shell_->emitted()) {
      if (e.event != "stream-text-event") continue;
      // This service's text is sent as committed from the start, so the tentative part has to stay
      // empty.
      EXPECT_EQ(e.payload.at("tentative"), "");
      out.push_back(e.payload.at("committed").get<std::string>());
    }
    return out;
  }

  murvelle::testing::TempDir dir_;
  murvelle::testing::TestCertificates certs_;
  std::shared_ptr<platform::FakeShell> shell_;
  platform::TaskRuntime runtime_;
};

TEST_F(GeminiLiveTest, StreamsAudioAndKeepsTheLastWordsThatFollowTheEnd) {
  LogCapture logs;
  auto s = server(certs_.leaf_pem, certs_.leaf_key_pem);
  // Each of these signs has a meaning in a URL: unescaped, & would end the parameter and # would
  // cut the query off. The target below must carry them as %26, %23, %25 and %2B.
  const std::string key = "a&b#c%d+e";
  auto session = start_answered(*s, "gemini-native-audio-1", [](WsPeer& p) { p.send_text(R"({"setupComplete":{}})"); },
                                key);
  ASSERT_TRUE(session) << session.error();
  auto peer = s->wait_peer();
  EXPECT_EQ(peer->target(), std::string(kPath) + "?key=a%26b%23c%25d%2Be");
  EXPECT_EQ(peer->headers().size(), 5u);  // the handshake's own headers only
  const std::string url = "wss://127.0.0.1:" + std::to_string(s->port()) + kPath + "?key=<redacted>";
  EXPECT_TRUE(logs.contains("[murvelle_lib::gemini_live][DEBUG] Connecting to Gemini Live API: " + url));
  EXPECT_TRUE(logs.contains(R"([murvelle_lib::gemini_live][DEBUG] Gemini Live setup ack: {"setupComplete":{}})"));
  // The search is for the escaped form, since that is what an unredacted URL in a log line would
  // contain.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("a%26b"), std::string::npos) << line;

  auto sink = live_transcription::make_live_audio_sink((*session)->audio_sender());
  const std::vector<float> b1{0.5f, -0.5f}, b2{1.0f}, b3{-1.0f, 0.25f};
  (*sink)(b1);
  // Two messages are the set-up and b1, so audio is shown to flow before the service has said
  // anything.
  ASSERT_EQ(peer->wait_messages(2).size(), 2u);
  peer->send_text(R"({"serverContent":{"inputTranscription":{"text":"Hel"}}})");
  peer->send_text(R"({"serverContent":{"inputTranscription":{"text":"lo"}}})");
  for (int i = 0; i < 500 && committed_events().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(committed_events(), (std::vector<std::string>{"Hel", "Hello"}));

  // The service says its last words only once the audio has ended.
  peer->on_message([](WsPeer& p, const WsMessage& m) {
    if (m.data != kEndMessage) return;
    p.send_text(R"({"serverContent":{"inputTranscription":{"text":" world"}}})");
    p.send_text(R"({"serverContent":{"turnComplete":true}})");
  });
  (*sink)(b2);
  (*sink)(b3);
  // The sink is let go before finalize, the same order in which a dictation stops.
  sink.reset();
  auto final_text = (*session)->finalize(std::chrono::seconds(20));
  ASSERT_TRUE(final_text);
  // "Hel" and "lo" came before the stop and " world" after the end message, so finalize must go on
  // reading once the audio is over.
  EXPECT_EQ(final_text->text, "Hello world");
  EXPECT_FALSE(final_text->ended_early);
  EXPECT_FALSE(logs.contains("[murvelle_lib::gemini_live][WARN] Gemini Live finalize timed out"));

  auto all = peer->messages();
  // Set-up, three audio blocks and the end message. The blocks b2 and b3 were handed over just
  // before the stop and must still go out, in order, ahead of the end.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0].data, setup_message("gemini-native-audio-1"));
  EXPECT_EQ(all[1].data, audio_message(b1));
  EXPECT_EQ(all[2].data, audio_message(b2));
  EXPECT_EQ(all[3].data, audio_message(b3));
  EXPECT_EQ(all[4].data, kEndMessage);
  EXPECT_TRUE(logs.contains("[murvelle_lib::gemini_live][TRACE] [GeminiLive] Transcription: Hel"));
  // Dictated words may appear in the log at TRACE, but not at INFO.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("INFO] [GeminiLive] Transcription"), std::string::npos);
}

// Whatever frame comes first counts as the acknowledgement unless it is a close, so a ping or
// bytes that are not UTF-8 will do. A close is a rejection that quotes its reason, or "unknown
// reason" if there is none, and a dropped connection is reported as a socket error.
TEST_F(GeminiLiveTest, TheFirstAnswerDecidesTheStart) {
  struct Case {
    std::function<void(WsPeer&)> answer;
    std::optional<std::string> error;  // none: acknowledged
  } cases[] = {
      {[](WsPeer& p) { p.ping("x"); }, std::nullopt},
      {[](WsPeer& p) { p.send_binary("\xFF\xFE"); }, std::nullopt},
      {[](WsPeer& p) { p.close("bad model", 1008); }, "Gemini Live rejected setup: bad model"},
      {[](WsPeer& p) { p.close("", 0); }, "Gemini Live rejected setup: unknown reason"},
      {[](WsPeer& p) { p.drop(); },
       "WebSocket error during setup: the connection was dropped without a close frame: stream truncated"},
  };
  for (const auto& c : cases) {
    auto s = server(certs_.leaf_pem, certs_.leaf_key_pem);
    // Declared after the server, so a session that did start is destroyed while its server still
    // exists.
    auto session = start_answered(*s, "text-model", c.answer);
    if (c.error) {
      ASSERT_FALSE(session);
      EXPECT_EQ(session.error(), *c.error);
    } else {
      EXPECT_TRUE(session) << session.error();
    }
  }
}

TEST_F(GeminiLiveTest, ATextModelGetsTheInstructionAndItsPartsAreTheText) {
  LogCapture logs;
  auto s = server(certs_.leaf_pem, certs_.leaf_key_pem);
  auto session = start_answered(*s, "gemini-2.0-flash", [](WsPeer& p) { p.send_text("{}"); });
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(logs.contains(
      "[murvelle_lib::gemini_live][INFO] [GeminiLive] Text-capable model detected (gemini-2.0-flash), using TEXT "
      "modality"));
  auto peer = s->wait_peer();
  EXPECT_EQ(peer->messages().at(0).data, setup_message("gemini-2.0-flash"));
  // The middle part has no text and is skipped, leaving "ab".
  peer->send_text(R"({"serverContent":{"modelTurn":{"parts":[{"text":"a"},{"x":1},{"text":"b"}]}}})");
  for (int i = 0; i < 500 && committed_events().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // This service closes instead of sending turnComplete; finalize has to accept that as the end
  // and keep the text.
  peer->on_message([](WsPeer& p, const WsMessage& m) {
    if (m.data == kEndMessage) p.close("bye");
  });
  auto final_text = (*session)->finalize(std::chrono::seconds(20));
  ASSERT_TRUE(final_text);
  EXPECT_EQ(final_text->text, "ab");
}

TEST_F(GeminiLiveTest, UntrustedOrWrongNameCertificatesAndSilenceFailTheStart) {
  auto wrong = server(certs_.wrong_pem, certs_.wrong_key_pem);
  auto rogue = server(certs_.rogue_pem, certs_.rogue_key_pem);
  for (auto* s : {wrong.get(), rogue.get()}) {
    // The handshake fails before any set-up message, so there is nothing to answer and start can
    // run on this thread.
    auto session = start(*s, "m");
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().rfind("WebSocket connect failed: TLS handshake: ", 0), 0u) << session.error();
    EXPECT_NE(session.error().find("certificate verify failed"), std::string::npos) << session.error();
    EXPECT_EQ(s->peers(), 0u);  // no upgrade request went out
  }
  // The certificate is good here and the connection opens, but no answer is sent, so the 300 ms
  // limit alone ends the start.
  auto silent = server(certs_.leaf_pem, certs_.leaf_key_pem);
  auto session = start(*silent, "m", "k", std::chrono::milliseconds(300));
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error(), "Gemini Live setup ack timed out");
  // Giving up must also close the connection, not just return an error.
  EXPECT_TRUE(silent->wait_peer()->wait_gone());
}

// The service ending the session mid-dictation: its normal close is no error, its fault is
// logged by name; the text so far is handed over, marked partial.
TEST_F(GeminiLiveTest, AServiceEndingTheSessionIsLoggedOnlyForAFault) {
  // The third case sends the byte 0xC1, a text frame with a reserved bit set that no extension has
  // claimed, which the client must refuse as a protocol error.
  struct Case {
    std::function<void(WsPeer&)> end;
    std::string error;  // empty for none
  } cases[] = {
      {[](WsPeer& p) { p.close("bye", 1000); }, ""},
      {[](WsPeer& p) { p.close("x", 1011); },
       "[murvelle_lib::gemini_live][ERROR] WebSocket error: the peer closed the connection with code 1011: x"},
      {[](WsPeer& p) { p.send_raw(std::string("\xC1\x01x", 3)); },
       "[murvelle_lib::gemini_live][ERROR] WebSocket error: protocol error from the peer: The WebSocket frame "
       "contained illegal reserved bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A new capture for each case, so that an ERROR line from one case is not counted in the next.
    LogCapture logs;
    // A new shell starts with no events. With the old one, start_with_text would find the earlier
    // case's event and stop waiting before the new text had arrived.
    shell_ = platform::FakeShell::create();
    ipc::mount_typed_events(*shell_, ipc::collect_typed_events(ipc::typed_events()));
    auto s = server(certs_.leaf_pem, certs_.leaf_key_pem);
    auto session = start_with_text(*s);
    ASSERT_TRUE(session) << session.error();
    auto peer = s->wait_peer();
    c.end(*peer);
    // The session ends on its own, before any stop.
    const std::string ended = "[murvelle_lib::gemini_live][DEBUG] Gemini Live session ended before the audio did";
    // Waits up to about ten seconds for the session to notice the end by itself; a finalize called
    // sooner could end the audio first, and the text would then not be an early end.
    for (int i = 0; i < 1000 && !logs.contains(ended); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto final_text = (*session)->finalize(std::chrono::seconds(20));
    ASSERT_TRUE(final_text);
    EXPECT_EQ(final_text->text, "so far");
    EXPECT_TRUE(final_text->ended_early);
    // Compares the complete list of error lines: none for a normal close, exactly one for a fault.
    EXPECT_EQ(logs.lines_containing("][ERROR]"), c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
  }
}

// Dropped unfinalized (a cancel): the audio stream is ended, then the WebSocket closed.
TEST_F(GeminiLiveTest, ADiscardedSessionEndsItsStreamAndClosesTheSocket) {
  auto s = server(certs_.leaf_pem, certs_.leaf_key_pem);
  auto session = start_answered(*s, "x-native-audio", [](WsPeer& p) { p.send_text(R"({"setupComplete":{}})"); });
  ASSERT_TRUE(session) << session.error();
  auto peer = s->wait_peer();
  // Destroys the session held inside the result; finalize is not called.
  session->reset();
  // Once the peer is gone no more messages can arrive, so the list read next is final.
  ASSERT_TRUE(peer->wait_gone());
  auto all = peer->messages();
  // The set-up and the end message, as no audio was sent.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].data, kEndMessage);
  EXPECT_EQ(peer->client_close(), std::optional<uint16_t>(1000));
}

// The peer has no handler, so the end message stays unanswered and finalize runs into its 300 ms
// limit. That is a warning and not a failure: the text received so far is still returned, and the
// connection is closed.
TEST_F(GeminiLiveTest, AServiceThatNeverFinishesIsGivenUpAtTheDeadline) {
  LogCapture logs;
  auto s = server(certs_.leaf_pem, certs_.leaf_key_pem);
  auto session = start_with_text(*s);
  ASSERT_TRUE(session) << session.error();
  auto peer = s->wait_peer();
  auto final_text = (*session)->finalize(std::chrono::milliseconds(300));
  ASSERT_TRUE(final_text);
  EXPECT_EQ(final_text->text, "so far");
  EXPECT_TRUE(logs.contains("[murvelle_lib::gemini_live][WARN] Gemini Live finalize timed out"));
  EXPECT_TRUE(peer->wait_gone());
}

}  // namespace
}  // namespace murvelle::gemini_live
