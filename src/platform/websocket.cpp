#include "platform/websocket.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "utils/url.hpp"

namespace murvelle::platform::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a connection failed over a bad frame waits for the peer to end it.
constexpr std::chrono::milliseconds kClosingWait{1000};
constexpr std::chrono::milliseconds kClosingCheck{250};

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (char t : std::string_view("!#$%&'*+-.^_`|~"))
    if (c == static_cast<unsigned char>(t)) return true;
  return false;
}

// The transport under the WebSocket stream, passed through but for its teardown (the TCP or
// TLS end after a close frame went one way or both). That end often fails on a sound close (a
// reset once the peer has gone, TLS data after our close_notify) and, failing, would stand in
// place of what the stream ended with: the peer's close or the fault the stream failed on.
template <class Next>
class Transport {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit Transport(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  decltype(auto) async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  decltype(auto) async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
};

template <class Next>
struct TeardownOp {
  beast::role_type role;
  Next& next;
  bool started = false;

  template <class Self>
  void operator()(Self& self, error_code = {}) {
    if (!started) {
      started = true;
      using beast::websocket::async_teardown;
      async_teardown(role, next, std::move(self));
      return;
    }
    // A watch cuts a teardown the peer leaves hanging; its error, like any other, says nothing.
    self.complete(error_code{});
  }
};

// Found by the stream through argument-dependent lookup.
template <class Next, class Handler>
void async_teardown(beast::role_type role, Transport<Next>& transport, Handler&& handler) {
  asio::async_compose<Handler, void(error_code)>(TeardownOp<Next>{role, transport.next_layer()}, handler, transport);
}

// The read ended in the transport without a close frame either way.
bool is_dropped(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted || ec == asio::error::timed_out;
}

std::string peer_close_message(uint16_t code, const std::string& reason) {
  std::string text = "the peer closed the connection with code " + std::to_string(code);
  if (!reason.empty()) text += ": " + reason;
  return text;
}

template <class Next>
class Impl : public std::enable_shared_from_this<Impl<Next>> {
 public:
  using Stream = websocket::stream<Transport<Next>>;

  Impl(Strand strand, std::shared_ptr<asio::ssl::context> tls, Stream ws)
      : strand_(std::move(strand)), tls_(std::move(tls)), ws_(std::move(ws)) {}

  static std::shared_ptr<Impl> make(Strand strand, std::shared_ptr<asio::ssl::context> tls) {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      return std::make_shared<Impl>(strand, nullptr, Stream(strand));
    } else {
      return std::make_shared<Impl>(strand, tls, Stream(strand, *tls));
    }
  }

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws_); }

  asio::awaitable<std::string> open(Endpoint endpoint, Headers headers, std::chrono::milliseconds timeout,
                                    size_t max_message) {
    auto self = this->shared_from_this();
    if (aborted_) co_return "stopped";
    tcp().expires_after(timeout);
    tcp::resolver resolver(strand_);
    resolver_ = &resolver;
    auto [rec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, kTuple);
    resolver_ = nullptr;
    if (aborted_) co_return "stopped";
    if (rec) co_return "resolving " + endpoint.host + ": " + rec.message();
    auto [cec, ep] = co_await tcp().async_connect(results, kTuple);
    if (aborted_) co_return "stopped";
    if (cec) co_return cec.message();
    // Small frames back to back (two closing frames, 30 ms audio blocks) must not wait for
    // the peer's delayed ACK.
    error_code nodelay_ec;
    tcp().socket().set_option(tcp::no_delay(true), nodelay_ec);
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto& tls_stream = ws_.next_layer().next_layer();
      SSL* ssl = tls_stream.native_handle();
      error_code addr_ec;
      asio::ip::make_address(endpoint.host, addr_ec);
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      if (!addr_ec) {
        // An IP literal: no SNI (not allowed for addresses), the certificate must name the IP.
        X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl, endpoint.host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), endpoint.host.size());
      }
      auto [tec] = co_await tls_stream.async_handshake(asio::ssl::stream_base::client, kTuple);
      if (aborted_) co_return "stopped";
      if (tec) co_return "TLS handshake: " + tec.message();
    }
    ws_.read_message_max(max_message);
    ws_.set_option(websocket::stream_base::decorator(
        [this, authority = endpoint.authority, headers = std::move(headers)](websocket::request_type& req) {
          // Exactly the handshake's own headers in their usual order, then the caller's.
          std::string key(req[http::field::sec_websocket_key]);
          for (auto field : {http::field::host, http::field::upgrade, http::field::connection,
                             http::field::sec_websocket_key, http::field::sec_websocket_version,
                             http::field::user_agent})
            req.erase(field);
          req.set(http::field::host, authority);
          req.set(http::field::connection, "Upgrade");
          req.set(http::field::upgrade, "websocket");
          req.set(http::field::sec_websocket_version, "13");
          req.set(http::field::sec_websocket_key, key);
          for (const auto& [name, value] : headers) req.insert(name, value);
          sent_.clear();
          for (const auto& f : req) sent_.emplace_back(std::string(f.name_string()), std::string(f.value()));
        }));
    websocket::response_type response;
    auto [hec] = co_await ws_.async_handshake(response, endpoint.authority, endpoint.target, kTuple);
    if (aborted_) co_return "stopped";
    if (hec) {
      std::string text = hec.message();
      if (response.result_int() != 0 && response.result() != http::status::switching_protocols)
        text += " (HTTP " + std::to_string(response.result_int()) + ")";
      co_return text;
    }
    tcp().expires_never();
    co_return std::string();
  }

  void start_reading(std::function<void(Event)> on_event) {
    auto self = this->shared_from_this();
    reading_ = true;
    asio::co_spawn(strand_, read_loop(self, std::move(on_event)), asio::detached);
    asio::co_spawn(strand_, watch_closing(self), asio::detached);
  }

  // After a close frame either way (ours, the peer's, or the stream's own over a frame that
  // broke the protocol) the stream waits for the peer to end the connection, with the read
  // still pending. A peer that never does must not hold the session, so a stream that stays
  // closing is cut after a short wait; the read then reports what the close was about.
  static asio::awaitable<void> watch_closing(std::shared_ptr<Impl> self) {
    std::optional<std::chrono::steady_clock::time_point> closing_since;
    while (self->reading_ && !self->aborted_) {
      self->watchdog_.expires_after(kClosingCheck);
      auto [ec] = co_await self->watchdog_.async_wait(kTuple);
      if (ec || !self->reading_ || self->aborted_) co_return;
      if (self->ws_.is_open()) {
        closing_since.reset();
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!closing_since) closing_since = now;
      if (now - *closing_since < kClosingWait) continue;
      // A close either side sent that the peer then leaves hanging ends as that close.
      self->broke_protocol_ = !self->closing_ && !self->peer_closed_;
      error_code ignored;
      self->tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->tcp().socket().close(ignored);
      co_return;
    }
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<Impl> self, std::function<void(Event)> on_event) {
    auto& ws = self->ws_;
    ws.control_callback([&ws, &on_event, &self](websocket::frame_type kind, beast::string_view payload) {
      Frame frame;
      frame.payload = std::string(payload);
      if (kind == websocket::frame_type::ping) {
        frame.kind = FrameKind::ping;
      } else if (kind == websocket::frame_type::pong) {
        frame.kind = FrameKind::pong;
      } else {
        frame.kind = FrameKind::close;
        self->peer_closed_ = true;
        const auto& reason = ws.reason();
        if (reason.code != websocket::close_code::none) frame.close_code = static_cast<uint16_t>(reason.code);
        frame.payload = std::string(reason.reason.data(), reason.reason.size());
      }
      on_event(std::move(frame));
    });
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      if (ec) {
        ws.control_callback();
        self->reading_ = false;
        self->watchdog_.cancel();
        on_event(self->read_end(ec));
        co_return;
      }
      Frame frame;
      frame.kind = ws.got_text() ? FrameKind::text : FrameKind::binary;
      frame.payload = beast::buffers_to_string(buffer.data());
      buffer.consume(n);
      on_event(std::move(frame));
    }
  }

  // What the end of the read means: only a close that was ours, or the peer's normal one, is
  // no fault.
  Event read_end(const error_code& ec) const {
    if (aborted_) return End{};
    if (peer_closed_) {
      const auto& reason = ws_.reason();
      if (reason.code == websocket::close_code::none || reason.code == websocket::close_code::normal) return End{};
      return Error{peer_close_message(static_cast<uint16_t>(reason.code),
                                      std::string(reason.reason.data(), reason.reason.size()))};
    }
    if (closing_) return End{};
    if (ec == websocket::condition::protocol_violation) return Error{"protocol error from the peer: " + ec.message()};
    if (broke_protocol_) return Error{"the peer broke the WebSocket protocol and did not close the connection"};
    if (is_dropped(ec)) return Error{"the connection was dropped without a close frame: " + ec.message()};
    return Error{ec.message()};
  }

  static asio::awaitable<error_code> write(std::shared_ptr<Impl> self, FrameKind kind, std::string payload) {
    if (self->aborted_) co_return asio::error::operation_aborted;
    self->ws_.text(kind == FrameKind::text);
    auto [ec, n] = co_await self->ws_.async_write(asio::buffer(payload), kTuple);
    (void)n;
    co_return ec;
  }

  Result<void> send(const Frame& frame) {
    if (frame.kind != FrameKind::text && frame.kind != FrameKind::binary) return fail("only data frames are sent");
    std::lock_guard lock(write_mutex_);
    auto future = asio::co_spawn(strand_, write(this->shared_from_this(), frame.kind, frame.payload), asio::use_future);
    error_code ec = future.get();
    if (ec) return fail(ec == asio::error::operation_aborted ? std::string("connection closed") : ec.message());
    return {};
  }

  static asio::awaitable<error_code> close_frame(std::shared_ptr<Impl> self) {
    // A peer that closed first was answered by the reader already.
    if (self->aborted_ || !self->ws_.is_open()) co_return error_code{};
    self->closing_ = true;
    auto [ec] = co_await self->ws_.async_close(websocket::close_code::normal, kTuple);
    co_return ec;
  }

  Result<void> close() {
    std::lock_guard lock(write_mutex_);
    auto future = asio::co_spawn(strand_, close_frame(this->shared_from_this()), asio::use_future);
    error_code ec = future.get();
    if (ec) return fail(ec == asio::error::operation_aborted ? std::string("connection closed") : ec.message());
    return {};
  }

  void abort() {
    asio::post(strand_, [self = this->shared_from_this()] {
      self->aborted_ = true;
      if (self->resolver_) self->resolver_->cancel();
      error_code ec;
      self->tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
      self->tcp().socket().close(ec);
    });
  }

  const Headers& sent_headers() const { return sent_; }

 private:
  Strand strand_;
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that refers to it
  Stream ws_;
  std::mutex write_mutex_;
  std::atomic<bool> aborted_{false};
  tcp::resolver* resolver_ = nullptr;  // strand only
  // Strand only: the reader runs, the peer sent its close, the connection was cut by the watch.
  bool reading_ = false;
  bool peer_closed_ = false;
  bool broke_protocol_ = false;
  bool closing_ = false;  // strand only: we sent the close frame
  asio::steady_timer watchdog_{strand_};
  Headers sent_;
};

// What callers hold: dropping the last handle drops the connection, even while the reader
// (which keeps the implementation alive) is still waiting.
template <class Next>
class Handle final : public Connection {
 public:
  explicit Handle(std::shared_ptr<Impl<Next>> impl) : impl_(std::move(impl)) {}
  ~Handle() override { impl_->abort(); }
  void start_reading(std::function<void(Event)> on_event) override { impl_->start_reading(std::move(on_event)); }
  Result<void> send(const Frame& frame) override { return impl_->send(frame); }
  Result<void> close() override { return impl_->close(); }
  void abort() override { impl_->abort(); }
  const Headers& sent_headers() const override { return impl_->sent_headers(); }

 private:
  std::shared_ptr<Impl<Next>> impl_;
};

template <class Next>
Result<std::shared_ptr<Connection>> open(asio::io_context& io, const Endpoint& endpoint, const ConnectRequest& request,
                                         std::stop_token stop, std::shared_ptr<asio::ssl::context> tls) {
  auto impl = Impl<Next>::make(asio::make_strand(io), std::move(tls));
  auto future = asio::co_spawn(impl->tcp().get_executor(),
                               impl->open(endpoint, request.headers, request.timeout, request.max_message_bytes),
                               asio::use_future);
  std::string failure;
  {
    std::stop_callback on_stop(stop, [impl] { impl->abort(); });
    // The stream's own expiry bounds TCP, TLS and the upgrade; this bounds a hung resolve.
    if (future.wait_for(request.timeout + std::chrono::seconds(1)) != std::future_status::ready) impl->abort();
    try {
      failure = future.get();
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure.empty() && stop.stop_requested()) failure = "stopped";
  if (!failure.empty()) {
    impl->abort();
    if (failure == "The socket was closed due to a timeout") failure = "timed out";
    return fail(failure);
  }
  return std::shared_ptr<Connection>(std::make_shared<Handle<Next>>(std::move(impl)));
}

}  // namespace

Result<Endpoint> parse_endpoint(const std::string& url, const std::string& shown) {
  auto parsed = utils::parse_url(url);
  if (!parsed) return fail("bad websocket URL: " + parsed.error());
  auto sep = url.find("://");
  if (sep == std::string::npos) return fail("URL has no scheme: " + shown);
  size_t start = sep + 3;
  size_t end = url.find_first_of("/?", start);
  Endpoint out;
  out.authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (out.authority.empty() || !parsed->host || parsed->host->empty()) return fail("URL has no host: " + shown);
  if (parsed->scheme != "ws" && parsed->scheme != "wss")
    return fail("bad websocket URL: unsupported scheme \"" + parsed->scheme + "\"");
  out.tls = parsed->scheme == "wss";
  out.host = *parsed->host;
  if (out.host.size() > 2 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
  out.port = std::to_string(parsed->effective_port());
  out.target = end == std::string::npos ? "/" : url.substr(end);
  if (out.target.front() == '?') out.target.insert(0, "/");
  return out;
}

Result<void> check_headers(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty()) return fail("empty HTTP header name");
    for (unsigned char c : name)
      if (!is_tchar(c)) return fail("invalid HTTP header name: \"" + name + "\"");
    // The value itself stays out of the message: it is often a key.
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("invalid HTTP header value for \"" + name + "\"");
  }
  return {};
}

Result<std::shared_ptr<Connection>> connect(boost::asio::io_context& io, const ConnectRequest& request,
                                            std::stop_token stop) {
  auto endpoint = parse_endpoint(request.url, utils::redact_url_secrets(request.url));
  if (!endpoint) return tl::unexpected(endpoint.error());
  if (auto ok = check_headers(request.headers); !ok) return tl::unexpected(ok.error());
  if (!endpoint->tls) return open<beast::tcp_stream>(io, *endpoint, request, stop, nullptr);
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  error_code ec;
  // The system roots, through OpenSSL's own lookup (SSL_CERT_FILE / SSL_CERT_DIR included).
  tls->set_default_verify_paths(ec);
  if (ec) return fail("TLS set-up: " + ec.message());
  tls->set_verify_mode(asio::ssl::verify_peer);
  return open<beast::ssl_stream<beast::tcp_stream>>(io, *endpoint, request, stop, std::move(tls));
}

}  // namespace murvelle::platform::ws
