// The live start: which session opens, when the sink goes in and the slot is filled, and
// what a failed, refused or late start leaves behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "live_transcription/gemini_session.hpp"
#include "lib/log_capture.hpp"
#include "live_fixture.hpp"
#include "live_transcription/live_session.hpp"
#include "live_transcription/providers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/ws_test_server.hpp"

namespace murvelle::live_transcription::testing {
namespace {

using murvelle::testing::LogCapture;
using murvelle::testing::WsTestServer;

// Records what the start did to the recorder.
struct RecorderHooks {
  // Guards installs, because a start may run on its own thread while the test reads the count.
  std::mutex mutex;
  std::vector<LiveAudioSink> installs;
  // What still_current answers. A test sets it to false before the start to play a dictation that
  // has already ended.
  std::atomic<bool> current{true};

  // Both hooks capture this object by pointer, so it must outlive any start that was given them.
  // The sinks are moved into installs and stay there until the test clears the list, which stands
  // for the recorder letting go of its sink.
  LiveStartHooks hooks() {
    LiveStartHooks h;
    h.install_sink = [this](LiveAudioSink sink) {
      std::lock_guard lock(mutex);
      installs.push_back(std::move(sink));
    };
    h.still_current = [this] { return current.load(); };
    return h;
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return installs.size();
  }
};

// Needs no connection. It exists so that a test can put a known session in the slot and later
// recognise it by its address.
class NoSession final : public ActiveLiveSession {
 public:
  Result<LiveFinal> finalize(std::chrono::milliseconds) override { return LiveFinal{}; }
};

class LiveStartTest : public LiveFixture {
 protected:
  // The empty model leaves the choice to the start. For Deepgram this shows up as model=nova-3 in
  // the request target.
  LiveStartRequest request(const std::string& provider) {
    LiveStartRequest r;
    r.provider_type = provider;
    r.api_key = "key";
    r.model = "";
    r.selected_language = "auto";
    return r;
  }
  // Points a streaming provider at a local server instead of its public address; all other options
  // keep their defaults.
  LiveStartOptions streaming_at(const std::string& base) {
    LiveStartOptions o;
    o.streaming_base = base;
    return o;
  }
  // A Gemini Live fake over TLS, its authority trusted through SSL_CERT_FILE, and a start
  // request for it.
  std::unique_ptr<WsTestServer> gemini_fake() {
    // The certificates go into the fixture's temporary directory, and the variable is set before
    // the test starts a client, so the new authority is already known when the client connects.
    auto certs = murvelle::testing::make_test_certificates(certs_dir_.path());
    ::setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1);
    return std::make_unique<WsTestServer>(WsTestServer::Options{true, certs.leaf_pem, certs.leaf_key_pem, 0});
  }
  LiveStartRequest gemini_request(const WsTestServer& server, const std::string& model) {
    auto r = request("gemini_live");
    // Gemini is reached through the request's own endpoint, given as https, whereas the other
    // providers here are redirected through streaming_base.
    r.endpoint = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
    r.model = model;
    return r;
  }
  // The variable belongs to the whole process. It is removed so that later tests do not look for
  // an authority file in a temporary directory that is gone.
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    LiveFixture::TearDown();
  }
  murvelle::testing::TempDir certs_dir_;
  // Shared because a test can also hand the slot to the shell. The test's own handle still reaches
  // the session after the shell is freed.
  std::shared_ptr<LiveSessionSlot> slot_ = std::make_shared<LiveSessionSlot>();
  RecorderHooks recorder_;
};

// The slot sits in the shell's state and the session in the slot, so the session's way to the
// pages must not hold the shell: once the last outside handle goes, the shell is freed, and
// the session still ends with the text committed before and after.
TEST_F(LiveStartTest, ASessionInTheShellsSlotLetsTheShellGo) {
  WsTestServer server;
  shell_->manage(slot_);
  start_live_session(shell_, request("deepgram"), recorder_.hooks(), slot_, streaming_at(server.url()));
  ASSERT_FALSE(slot_->empty());
  auto peer = server.wait_peer();
  const auto result = [](const std::string& text) {
    return R"({"type":"Results","channel":{"alternatives":[{"transcript":")" + text + R"("}]},"is_final":true})";
  };
  // The first text is sent while the shell is alive and must arrive as an event, which shows that
  // the path to the pages worked before the shell is dropped.
  ASSERT_TRUE(peer->send_text(result("one")));
  ASSERT_EQ(wait_text_events(1), (std::vector<TextEvent>{{"one", ""}}));

  // Watches the shell without keeping it alive. The loop below polls up to 200 times at 10 ms, so
  // a slow reader thread gets about 2 seconds to leave its call.
  std::weak_ptr<platform::Shell> weak = shell_;
  shell_.reset();
  // The reader thread may still be inside the emit of "one", holding the shell for that call.
  for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
  // This text arrives with no shell left to show it. It must still be committed, and finalize
  // joins it to the first with a space: "one two".
  ASSERT_TRUE(peer->send_text(result("two")));
  // The server closes once it is asked to with CloseStream. The handler is set before finalize so
  // that the request cannot arrive unanswered.
  peer->on_message([](murvelle::testing::WsPeer& p, const murvelle::testing::WsMessage& m) {
    if (m.data == R"({"type":"CloseStream"})") p.close("done");
  });
  auto session = slot_->take();
  recorder_.installs.clear();
  auto final_text = session->finalize(kFinalizeTimeout);
  ASSERT_TRUE(final_text);
  EXPECT_EQ(final_text->text, "one two");
  // A close that answers CloseStream is an orderly end, so the session does not count as ended
  // early.
  EXPECT_FALSE(final_text->ended_early);
}

TEST_F(LiveStartTest, AStreamingStartInstallsTheSinkThenFillsTheSlot) {
  LogCapture logs;
  WsTestServer server;
  start_live_session(shell_, request("deepgram"), recorder_.hooks(), slot_, streaming_at(server.url()));
  ASSERT_FALSE(slot_->empty());
  ASSERT_EQ(recorder_.count(), 1u);
  EXPECT_TRUE(logs.contains("[murvelle_lib::actions][DEBUG] Deepgram live session started"));
  auto peer = server.wait_peer();
  // Searching from position 0 and expecting 0 is a prefix test, so the remaining query parameters
  // are left open.
  EXPECT_EQ(peer->target().rfind("/v1/listen?model=nova-3&", 0), 0u);

  // What the recorder hands the sink reaches the service; the stop's order ends it.
  const std::vector<float> block{0.5f};
  (*recorder_.installs[0])(block);
  // A block of one sample gives one message, and nothing else may have been sent before it.
  EXPECT_EQ(peer->wait_messages(1).size(), 1u);
  peer->on_message([](murvelle::testing::WsPeer& p, const murvelle::testing::WsMessage& m) {
    if (m.data == R"({"type":"CloseStream"})") p.close("done");
  });
  auto session = slot_->take();
  recorder_.installs.clear();  // the recorder drops the sink
  auto final_text = session->finalize(kFinalizeTimeout);
  ASSERT_TRUE(final_text);
  EXPECT_FALSE(final_text->ended_early);
}

TEST_F(LiveStartTest, AFailedStartIsLoggedAndLeavesTheSlotAlone) {
  LogCapture logs;
  // The inner scope destroys the server at its end. Its port then has no listener, and the connect
  // below fails.
  uint16_t dead_port;
  {
    WsTestServer closed;
    dead_port = closed.port();
  }
  auto kept = std::make_unique<NoSession>();
  // The address is saved before the pointer is moved into the slot. Comparing it afterwards proves
  // that the very same session is still there, not just some session.
  const ActiveLiveSession* before = kept.get();
  slot_->put(std::move(kept));
  start_live_session(shell_, request("deepgram"), recorder_.hooks(), slot_,
                     streaming_at("ws://127.0.0.1:" + std::to_string(dead_port)));
  EXPECT_EQ(recorder_.count(), 0u);
  auto still = slot_->take();
  EXPECT_EQ(still.get(), before);
  // The end of the error line is the cause of the failed connect, so the lines are compared by
  // their fixed beginning.
  bool logged = false;
  for (const auto& line : logs.lines())
    logged |= line.rfind("[murvelle_lib::actions][ERROR] Failed to start live session: [Deepgram] websocket connect "
                         "failed: ",
                         0) == 0;
  EXPECT_TRUE(logged);
}

TEST_F(LiveStartTest, AProviderThatCannotStreamStartsNothing) {
  LogCapture logs;
  // Needs no server and no base address: the start gives up because Groq has no streaming client,
  // and reports it as an error.
  start_live_session(shell_, request("groq"), recorder_.hooks(), slot_);
  EXPECT_TRUE(slot_->empty());
  EXPECT_EQ(recorder_.count(), 0u);
  EXPECT_TRUE(logs.contains("[murvelle_lib::actions][ERROR] provider Groq was selected for streaming but has no client"));
}

TEST_F(LiveStartTest, ASessionThatComesUpAfterItsDictationIsClosedNeverStored) {
  WsTestServer server;
  // Set before the start, so the session does connect but finds its dictation over when it asks.
  // The peer below proves the connection was made, and its going away proves it was closed.
  recorder_.current = false;
  start_live_session(shell_, request("assemblyai"), recorder_.hooks(), slot_, streaming_at(server.url()));
  EXPECT_TRUE(slot_->empty());
  EXPECT_EQ(recorder_.count(), 0u);
  auto peer = server.wait_peer();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(peer->wait_gone());
}

TEST_F(LiveStartTest, ASecondStartReplacesTheFirstAndClosesIt) {
  WsTestServer server;
  start_live_session(shell_, request("elevenlabs"), recorder_.hooks(), slot_, streaming_at(server.url()));
  start_live_session(shell_, request("elevenlabs"), recorder_.hooks(), slot_, streaming_at(server.url()));
  EXPECT_FALSE(slot_->empty());
  // Peers are picked by index, 0 for the first start and 1 for the second.
  auto first = server.wait_peer(0);
  auto second = server.wait_peer(1);
  ASSERT_TRUE(first && second);
  // Both starts left a sink here. They are dropped first so that the result does not depend on
  // what a held sink keeps alive.
  recorder_.installs.clear();
  EXPECT_TRUE(first->wait_gone());
  // The wait is expected to run out, since the second session must stay open. 50 ms keeps that
  // cheap.
  EXPECT_FALSE(second->wait_gone(std::chrono::milliseconds(50)));
}

TEST_F(LiveStartTest, GeminiLiveFillsTheSlotOnlyAfterTheSetupIsAcknowledged) {
  auto server = gemini_fake();
  auto r = gemini_request(*server, "gemini-2.5-flash-native-audio");
  // The start blocks until the setup is acknowledged, so it runs on its own thread and leaves this
  // one free to play the service.
  std::thread start([&] { start_live_session(shell_, r, recorder_.hooks(), slot_); });
  auto peer = server->wait_peer();
  ASSERT_TRUE(peer);
  ASSERT_EQ(peer->wait_messages(1).size(), 1u);  // the setup
  // Nothing is installed or stored while the answer is outstanding.
  EXPECT_EQ(recorder_.count(), 0u);
  EXPECT_TRUE(slot_->empty());
  ASSERT_TRUE(peer->send_text(R"({"setupComplete":{}})"));
  // Joining first means the start has finished, so the sink and the slot are checked in their
  // final state.
  start.join();
  EXPECT_EQ(recorder_.count(), 1u);
  EXPECT_FALSE(slot_->empty());
}

// A TCP listener that accepts and then never answers the upgrade.
class MuteListener {
 public:
  // Binds to port 0 on the loopback address, because addr starts zeroed. The system picks a free
  // port, and getsockname writes it back into addr, from where port_ is read.
  MuteListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The chain stops at the first call that fails, so errno still belongs to that call when the
    // message is built.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "listener: " << std::strerror(errno);
    port_ = ntohs(addr.sin_port);
  }
  ~MuteListener() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  // Blocks until the next client is connected.
  void accept_one() { accepted_.push_back(::accept(fd_, nullptr, nullptr)); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  // Accepted sockets stay open until the listener goes. Closing one at once would fail the connect
  // by itself, and neither the stop nor the time limit would be tested.
  std::vector<int> accepted_;
};

TEST_F(LiveStartTest, AStartStoppedOrTimedOutMidConnectStoresNothing) {
  LogCapture logs;
  MuteListener listener;
  struct Case {
    std::string name;
    bool stop;  // else the start's own limit ends it
  } cases[] = {{"stopped", true}, {"timed out", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source for each case, because a requested stop cannot be taken back.
    std::stop_source stop;
    LiveStartOptions options = streaming_at(listener.url());
    // The stopped case gets an hour, so that the stop must be what ends it. The other case is
    // never stopped and has to end by its 300 ms limit.
    options.timeout = c.stop ? std::chrono::hours(1) : std::chrono::milliseconds(300);
    std::thread start([&] { start_live_session(shell_, request("deepgram"), recorder_.hooks(), slot_, options, stop.get_token()); });
    // Returns once the client is connected, so the stop reaches a start that is already waiting
    // for the upgrade.
    listener.accept_one();
    if (c.stop) stop.request_stop();
    start.join();
    EXPECT_TRUE(slot_->empty());
    EXPECT_EQ(recorder_.count(), 0u);
  }
  // One log covers both cases, so the two starts must leave exactly two failure lines.
  size_t failures = 0;
  for (const auto& line : logs.lines())
    failures += line.rfind("[murvelle_lib::actions][ERROR] Failed to start live session: [Deepgram] websocket connect "
                           "failed: ",
                           0) == 0;
  EXPECT_EQ(failures, 2u);
}

TEST_F(LiveStartTest, AGeminiStartStoppedBeforeItsAckIsClosedNeverStored) {
  auto server = gemini_fake();
  auto r = gemini_request(*server, "m");
  std::stop_source stop;
  // The options are left at their defaults. The connection is up and the setup sent when the stop
  // comes, so this covers the wait for the acknowledgement rather than the connect.
  std::thread start([&] { start_live_session(shell_, r, recorder_.hooks(), slot_, {}, stop.get_token()); });
  auto peer = server->wait_peer();
  ASSERT_TRUE(peer);
  ASSERT_EQ(peer->wait_messages(1).size(), 1u);  // the setup, never answered
  stop.request_stop();
  start.join();
  EXPECT_TRUE(slot_->empty());
  EXPECT_EQ(recorder_.count(), 0u);
  EXPECT_TRUE(peer->wait_gone());
}

}  // namespace
}  // namespace murvelle::live_transcription::testing
