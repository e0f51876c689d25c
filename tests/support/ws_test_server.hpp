#pragma once
// A loopback WebSocket server for tests (Beast, 127.0.0.1 on a free port, ws or wss). Each
// connection is a Peer: its handshake recorded header by header, every message it sends
// recorded, and the test scripting its side (texts, binaries, pings, close reasons, drops,
// or nothing at all). All waits are bounded.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace murvelle::testing {

struct WsMessage {
  bool text = true;
  std::string data;
  bool operator==(const WsMessage&) const = default;
};

class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // The upgrade request as received.
  virtual std::string target() const = 0;
  virtual std::vector<std::pair<std::string, std::string>> headers() const = 0;

  virtual std::vector<WsMessage> messages() const = 0;
  // Waits until `count` messages came (or `limit` passed); returns what came.
  virtual std::vector<WsMessage> wait_messages(size_t count,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) = 0;
  // Waits until the client's side is gone (close, drop or error).
  virtual bool wait_gone(std::chrono::milliseconds limit = std::chrono::seconds(10)) = 0;
  // The code of the close frame the client sent (0 without one in it); none when the client
  // has not closed the WebSocket that way (yet).
  virtual std::optional<uint16_t> client_close() const = 0;
  // Runs on the server's thread for each message as it arrives, before it is recorded.
  virtual void on_message(std::function<void(WsPeer&, const WsMessage&)> hook) = 0;

  // Each waits until written; false when the connection is gone.
  virtual bool send_text(const std::string& text) = 0;
  virtual bool send_binary(const std::string& bytes) = 0;
  virtual bool ping(const std::string& payload = "") = 0;
  // A close frame; an empty reason with code 0 sends one without payload.
  virtual bool close(const std::string& reason, uint16_t code = 1000) = 0;
  // Ends the TCP connection without a close frame.
  virtual void drop() = 0;
  // Writes bytes under the WebSocket layer as they are (over TLS on wss), in order with the
  // messages: frames the protocol forbids a server to send.
  virtual bool send_raw(const std::string& bytes) = 0;
};

class WsTestServer {
 public:
  struct Options {
    bool tls = false;
    std::string cert_pem;  // with tls: the leaf and its key, in PEM
    std::string key_pem;
    // Non-zero: every upgrade is answered with this HTTP status instead of 101.
    int refuse_status = 0;
  };

  WsTestServer();
  explicit WsTestServer(Options options);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>" (or wss) followed by `path`.
  std::string url(const std::string& path = "") const;
  // The `index`-th connection once its upgrade was answered (null when none came in `limit`).
  std::shared_ptr<WsPeer> wait_peer(size_t index = 0, std::chrono::milliseconds limit = std::chrono::seconds(10));
  size_t peers() const;
  // TCP connections accepted, upgraded or not.
  size_t accepted() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  bool tls_ = false;
  std::thread thread_;
};

// A peer that speaks just enough WebSocket to upgrade one connection, then writes the bytes
// it was given as they are (frames the protocol forbids included) and goes silent: it never
// reads again, so it never answers a close, and holds the connection until destroyed.
class RawWsServer {
 public:
  // `delay`: how long after the upgrade the bytes follow.
  explicit RawWsServer(std::string after_upgrade, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~RawWsServer();
  RawWsServer(const RawWsServer&) = delete;
  RawWsServer& operator=(const RawWsServer&) = delete;

  // "ws://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path = "") const;

 private:
  void serve();

  std::string after_upgrade_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int wake_ = -1;  // eventfd: readable once the server stops
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace murvelle::testing
