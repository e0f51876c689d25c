#pragma once
// A WebSocket client connection (RFC 6455) over TCP or TLS, for the live cloud sessions.
// One reader per connection delivers every frame, the end and the first error, in order, to
// one callback; writes go out one at a time and the caller waits for each. TLS always checks
// the peer against OpenSSL's default roots (so SSL_CERT_FILE is honoured) and its name.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "utils/result.hpp"

namespace murvelle::platform::ws {

enum class FrameKind : uint8_t { text, binary, ping, pong, close };

struct Frame {
  FrameKind kind = FrameKind::text;
  std::string payload;                 // the data; for close, the reason text
  std::optional<uint16_t> close_code;  // close frames only, when the peer gave one

  static Frame text(std::string s) { return {FrameKind::text, std::move(s), std::nullopt}; }
  static Frame binary(std::string s) { return {FrameKind::binary, std::move(s), std::nullopt}; }
};

// The end of a connection closed by us, or by the peer with a normal close (code 1000 or none).
struct End {};
// Any other end, named: the peer's close with its code and reason ("the peer closed the
// connection with code 1011: reason"), a frame that broke the protocol ("protocol error from
// the peer: ..."), a connection lost without a close frame ("the connection was dropped without
// a close frame: ..."), an over-limit message or a transport error.
struct Error {
  std::string message;
};
using Event = std::variant<Frame, End, Error>;

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr size_t kMaxMessageBytes = size_t{16} << 20;

struct ConnectRequest {
  std::string url;  // ws:// or wss://
  Headers headers;  // after the handshake's own, in this order
  // The whole open: resolve, TCP, TLS and the upgrade.
  std::chrono::milliseconds timeout{10'000};
  size_t max_message_bytes = kMaxMessageBytes;
};

// The parts of a ws/wss URL the client uses. `authority` is the text after "://" up to the
// first "/" or "?" (a port stays in it), `target` the rest ("/" when empty).
struct Endpoint {
  bool tls = false;
  std::string authority;
  std::string host;  // without port or IPv6 brackets
  std::string port;
  std::string target;
};

// "URL has no scheme: ..." / "URL has no host: ..." / "bad websocket URL: ..." with the URL
// as `shown` (the caller passes it redacted).
Result<Endpoint> parse_endpoint(const std::string& url, const std::string& shown);

// A header name must be an HTTP token; a value may hold no control character but tab.
Result<void> check_headers(const Headers& headers);

class Connection {
 public:
  virtual ~Connection() = default;

  // Starts the one reader; `on_event` runs on an io thread, once per frame in order (the
  // peer's close frame too), and ends with exactly one End or Error. Call once.
  virtual void start_reading(std::function<void(Event)> on_event) = 0;
  // Blocks until the frame is written; one write at a time across threads.
  virtual Result<void> send(const Frame& frame) = 0;
  // Starts the closing handshake with a normal close frame and blocks until it is written.
  // The reader ends with End once the peer answers it, or after a short wait if it never does.
  virtual Result<void> close() = 0;
  // Drops the connection at once: the pending read ends (as End), writes fail.
  virtual void abort() = 0;
  // The handshake request as sent, header by header (for logs and tests).
  virtual const Headers& sent_headers() const = 0;
};

// Opens a connection. Fails on a bad URL or header, a DNS, TCP, TLS or upgrade failure, the
// time-out, or a stop of `stop`. No traffic happens before the URL and headers are checked.
Result<std::shared_ptr<Connection>> connect(boost::asio::io_context& io, const ConnectRequest& request,
                                            std::stop_token stop = {});

}  // namespace murvelle::platform::ws
