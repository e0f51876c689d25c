#include "support/ws_test_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <deque>
#include <stdexcept>
#include <tuple>
#include <future>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace murvelle::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

// Shared by the server, the peers and the running coroutines, so a peer kept by a test can still
// lock and read it after the server is gone. The peers in the lists point back at it; the server's
// destructor empties the lists to break that cycle.
struct WsTestServer::State {
  // Owned apart so that the destructor can end pending connections (and the peers their
  // coroutines hold) before the state goes.
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor{std::in_place, *io};
  // Keeps the io thread up until the destructor's last step has run.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{std::in_place, io->get_executor()};
  std::optional<asio::ssl::context> tls;
  int refuse_status = 0;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::shared_ptr<WsPeer>> peers;  // upgraded (or refused) connections
  std::vector<std::shared_ptr<WsPeer>> all;    // every accepted connection
  size_t accepted = 0;
  size_t active = 0;  // connection coroutines still running
  bool stopping = false;
};

namespace {

// The shared part of both stream kinds; everything runs on the server's one io thread.
class PeerBase : public WsPeer, public std::enable_shared_from_this<PeerBase> {
 public:
  explicit PeerBase(std::shared_ptr<WsTestServer::State> state) : state_(std::move(state)) {}

  std::string target() const override {
    std::lock_guard lock(mutex_);
    return target_;
  }
  std::vector<std::pair<std::string, std::string>> headers() const override {
    std::lock_guard lock(mutex_);
    return headers_;
  }
  std::vector<WsMessage> messages() const override {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<WsMessage> wait_messages(size_t count, std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    // Ends at whichever comes first: enough messages, the connection's end or the limit. Asked for
    // 3 when the client leaves after 2, it returns those 2 without waiting longer, so callers
    // check the size.
    changed_.wait_for(lock, limit, [&] { return messages_.size() >= count || gone_; });
    return messages_;
  }
  bool wait_gone(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return gone_; });
  }
  std::optional<uint16_t> client_close() const override {
    std::lock_guard lock(mutex_);
    return client_close_;
  }
  void record_client_close(uint16_t code) {
    std::lock_guard lock(mutex_);
    client_close_ = code;
  }
  void on_message(std::function<void(WsPeer&, const WsMessage&)> hook) override {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  void record_upgrade(const http::request<http::string_body>& req) {
    std::lock_guard lock(mutex_);
    target_ = std::string(req.target());
    for (const auto& f : req) headers_.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  void record(WsMessage message) {
    std::function<void(WsPeer&, const WsMessage&)> hook;
    {
      std::lock_guard lock(mutex_);
      // The hook is copied and called with the mutex free, because it may call methods of this
      // peer that lock it. The message is stored only afterwards: messages() inside the hook does
      // not yet show it, and a thread that gets it from wait_messages knows the hook has returned.
      hook = hook_;
    }
    if (hook) hook(*this, message);
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(message));
    }
    changed_.notify_all();
  }
  // Io thread only: ends the TCP connection, then (once nothing runs on it) frees the stream.
  virtual void shut_socket() = 0;
  virtual void release_stream() = 0;

  void mark_gone() {
    {
      std::lock_guard lock(mutex_);
      gone_ = true;
    }
    changed_.notify_all();
  }

 protected:
  // The lambda's captures live in `op`: this frame keeps it until the coroutine is done.
  static asio::awaitable<bool> hold(std::function<asio::awaitable<bool>()> op) { co_return co_await op(); }

  // Runs `op` on the io thread and waits for it; from the io thread itself (a hook) at once.
  bool run(std::function<asio::awaitable<bool>()> op) {
    {
      // Once stopping is set the io_context is on its way out, so a late call on a kept peer fails
      // here.
      std::lock_guard lock(state_->mutex);
      if (state_->stopping) return false;
    }
    // Waiting here would block the one thread that can finish op, so a hook only starts it. The
    // true it gets back means started, not succeeded.
    if (on_io_thread_) {
      asio::co_spawn(*state_->io, hold(std::move(op)), asio::detached);
      return true;
    }
    auto future = asio::co_spawn(*state_->io, hold(std::move(op)), asio::use_future);
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    try {
      return future.get();
    } catch (...) {
      return false;
    }
  }

 public:
  // Set by accept_loop and serve on the io thread; as each thread has its own copy, it stays false
  // on test threads.
  static thread_local bool on_io_thread_;

 protected:
  std::shared_ptr<WsTestServer::State> state_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<WsMessage> messages_;
  std::function<void(WsPeer&, const WsMessage&)> hook_;
  std::optional<uint16_t> client_close_;
  bool gone_ = false;
};
thread_local bool PeerBase::on_io_thread_ = false;

template <class Next>
class Peer final : public PeerBase {
 public:
  Peer(std::shared_ptr<WsTestServer::State> state, websocket::stream<Next> ws)
      : PeerBase(std::move(state)), ws_(std::in_place, std::move(ws)), turn_(std::in_place, ws_->get_executor()) {
    // This timer never expires by itself; it is used as a queue, and a wait on it ends when
    // give_turn cancels it or the timer is destroyed.
    turn_->expires_at(asio::steady_timer::time_point::max());
  }

  websocket::stream<Next>& ws() { return *ws_; }
  void shut_socket() override {
    if (!ws_) return;
    error_code ec;
    beast::get_lowest_layer(*ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }
  void release_stream() override {
    turn_.reset();
    ws_.reset();
  }

  bool send_text(const std::string& text) override { return write(Out::text, text); }
  bool send_binary(const std::string& bytes) override { return write(Out::binary, bytes); }
  bool send_raw(const std::string& bytes) override { return write(Out::raw, bytes); }
  bool ping(const std::string& payload) override {
    // The coroutine holds the peer and a copy of the payload, because it can outlast this call
    // when run times out or is called from a hook.
    auto self = std::static_pointer_cast<Peer>(shared_from_this());
    return run([self, payload]() -> asio::awaitable<bool> {
      if (!co_await self->take_turn()) co_return false;
      auto [ec] = co_await self->ws_->async_ping(websocket::ping_data(payload.c_str()), kTuple);
      self->give_turn();
      co_return !ec;
    });
  }
  bool close(const std::string& reason, uint16_t code) override {
    auto self = std::static_pointer_cast<Peer>(shared_from_this());
    return run([self, reason, code]() -> asio::awaitable<bool> {
      websocket::close_reason cr;
      // A close frame can carry a reason only after a code. With code 0 the frame goes out empty
      // and the reason is dropped; close("bye", 1000) sends both.
      if (code != 0) {
        cr.code = code;
        cr.reason = reason;
      }
      if (!co_await self->take_turn()) co_return false;
      auto [ec] = co_await self->ws_->async_close(cr, kTuple);
      self->give_turn();
      co_return !ec;
    });
  }
  void drop() override {
    auto self = std::static_pointer_cast<Peer>(shared_from_this());
    run([self]() -> asio::awaitable<bool> {
      // Takes no turn and sends neither a close frame nor a TLS shutdown: the client sees the TCP
      // connection just end, and serve's pending read fails, which marks the peer gone.
      error_code ec;
      beast::get_lowest_layer(*self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(*self->ws_).socket().close(ec);
      co_return true;
    });
  }

 private:
  // The stream takes one ping or close at a time (each may overlap a data write and the
  // read loop, which Beast orders itself); later ones wait here, in order.
  asio::awaitable<bool> take_turn() {
    while (controlling_ && turn_) co_await turn_->async_wait(kTuple);
    if (!ws_ || !turn_) co_return false;
    controlling_ = true;
    co_return true;
  }
  void give_turn() {
    // The flag is cleared before the wake-up, since the woken waiter tests it again. With B and C
    // waiting behind A, A's end wakes B alone; C goes on waiting until B gives the turn back.
    controlling_ = false;
    if (turn_) turn_->cancel_one();
  }

  // One write at a time on the stream: sends from a hook and from the test thread queue up
  // behind the one in progress, in order.
  enum class Out { text, binary, raw };
  bool write(Out kind, const std::string& data) {
    auto self = std::static_pointer_cast<Peer>(shared_from_this());
    return run([self, kind, data]() -> asio::awaitable<bool> {
      self->pending_.emplace_back(kind, data);
      // Another coroutine is already draining pending_ and will take this entry too, so true here
      // means queued, not written. If B is sent while A is in progress, B's caller returns at once
      // and A's coroutine writes both; A's result is false if either fails.
      if (self->writing_) co_return true;
      self->writing_ = true;
      bool ok = true;
      while (!self->pending_.empty() && self->ws_) {
        auto [out, payload] = std::move(self->pending_.front());
        self->pending_.pop_front();
        error_code ec;
        if (out == Out::raw) {
          // Raw bytes go to the layer below, without a frame header, so the caller can make up its
          // own frames; under wss they are still encrypted.
          std::tie(ec, std::ignore) =
              co_await asio::async_write(self->ws_->next_layer(), asio::buffer(payload), kTuple);
        } else {
          self->ws_->text(out == Out::text);
          std::tie(ec, std::ignore) = co_await self->ws_->async_write(asio::buffer(payload), kTuple);
        }
        if (ec) ok = false;
      }
      self->writing_ = false;
      co_return ok;
    });
  }

  std::deque<std::pair<Out, std::string>> pending_;  // io thread only
  bool writing_ = false;
  bool controlling_ = false;  // io thread only: a ping or close is in flight
  // Freed on the io thread before the io_context goes: the stream needs its service.
  std::optional<websocket::stream<Next>> ws_;
  std::optional<asio::steady_timer> turn_;  // wakes the next waiting ping or close
};

// Counts itself out of the server's running connections when the coroutine ends.
struct ActiveMark {
  // The destructor runs on each co_return of serve, so active drops on failure paths too; the
  // server's destructor waits for it to reach 0 before it frees the streams.
  std::shared_ptr<WsTestServer::State> state;
  ~ActiveMark() {
    {
      std::lock_guard lock(state->mutex);
      --state->active;
    }
    state->changed.notify_all();
  }
};

template <class Next>
asio::awaitable<void> serve(std::shared_ptr<WsTestServer::State> state, std::shared_ptr<Peer<Next>> peer) {
  PeerBase::on_io_thread_ = true;
  ActiveMark mark{state};
  auto& ws = peer->ws();
  // A connection that fails here or in the HTTP read below counts as accepted but never enters
  // peers.
  if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
    auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) {
      peer->mark_gone();
      co_return;
    }
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  // The request is read by hand, not by async_accept, so that its target and headers can be
  // recorded and a refusal sent before the upgrade.
  auto [rec, rn] = co_await http::async_read(ws.next_layer(), buffer, req, kTuple);
  if (rec) {
    peer->mark_gone();
    co_return;
  }
  peer->record_upgrade(req);
  // A peer is handed out only once the accept's response is out (a refused one before the
  // refusal, which its writes never reach): a send must not overlap the 101's TCP write.
  auto publish = [&] {
    {
      std::lock_guard lock(state->mutex);
      state->peers.push_back(peer);
    }
    state->changed.notify_all();
  };
  if (state->refuse_status != 0) {
    publish();
    http::response<http::string_body> res{static_cast<http::status>(state->refuse_status), 11};
    res.body() = "refused";
    res.prepare_payload();
    co_await http::async_write(ws.next_layer(), res, kTuple);
    error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    peer->mark_gone();
    co_return;
  }
  // 64 << 20 is 67108864 bytes, 64 MiB; a longer message ends the read loop with an error.
  ws.read_message_max(64 << 20);
  auto [aec] = co_await ws.async_accept(req, kTuple);
  publish();
  if (aec) {
    peer->mark_gone();
    co_return;
  }
  for (;;) {
    beast::flat_buffer in;
    auto [ec, n] = co_await ws.async_read(in, kTuple);
    if (ec) {
      // Only a finished closing handshake gives error::closed. After a dropped connection
      // client_close() stays empty, which tells the two apart.
      if (ec == websocket::error::closed) peer->record_client_close(static_cast<uint16_t>(ws.reason().code));
      break;
    }
    peer->record(WsMessage{ws.got_text(), beast::buffers_to_string(in.data())});
  }
  peer->mark_gone();
}

asio::awaitable<void> accept_loop(std::shared_ptr<WsTestServer::State> state) {
  PeerBase::on_io_thread_ = true;
  for (;;) {
    auto [ec, socket] = co_await state->acceptor->async_accept(kTuple);
    if (ec) co_return;
    error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    // The stopping test and the entry in all share one lock: a connection is either listed in time
    // for the destructor to shut it, or dropped here unserved.
    std::lock_guard lock(state->mutex);
    if (state->stopping) co_return;
    ++state->accepted;
    ++state->active;
    if (state->tls) {
      using Next = beast::ssl_stream<beast::tcp_stream>;
      auto peer = std::make_shared<Peer<Next>>(
          state, websocket::stream<Next>(beast::tcp_stream(std::move(socket)), *state->tls));
      state->all.push_back(peer);
      asio::co_spawn(*state->io, serve<Next>(state, peer), asio::detached);
    } else {
      auto peer = std::make_shared<Peer<beast::tcp_stream>>(
          state, websocket::stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket))));
      state->all.push_back(peer);
      asio::co_spawn(*state->io, serve<beast::tcp_stream>(state, peer), asio::detached);
    }
  }
}

}  // namespace

WsTestServer::WsTestServer() : WsTestServer(Options{}) {}

WsTestServer::WsTestServer(Options options) : state_(std::make_shared<State>()), tls_(options.tls) {
  state_->refuse_status = options.refuse_status;
  if (options.tls) {
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(options.cert_pem));
    state_->tls->use_private_key(asio::buffer(options.key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose a free one, read back below. The socket listens before the
  // thread starts, so a client can connect as soon as the constructor returns; until accepted it
  // waits in the backlog.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor->open(endpoint.protocol());
  state_->acceptor->bind(endpoint);
  state_->acceptor->listen();
  port_ = state_->acceptor->local_endpoint().port();
  asio::co_spawn(*state_->io, accept_loop(state_), asio::detached);
  thread_ = std::thread([state = state_] { state->io->run(); });
}

WsTestServer::~WsTestServer() {
  auto state = state_;
  // Close everything on the io thread and let the connection coroutines run to their end,
  // then free the streams there too: a stream must not outlive the io_context's services.
  asio::post(*state->io, [state] {
    std::vector<std::shared_ptr<WsPeer>> all;
    {
      std::lock_guard lock(state->mutex);
      state->stopping = true;
      all = state->all;
    }
    error_code ec;
    state->acceptor->close(ec);
    for (auto& p : all) static_cast<PeerBase*>(p.get())->shut_socket();
  });
  {
    // Shutting the sockets only makes the pending operations fail; the coroutines end a little
    // later, and their streams must stay until then.
    std::unique_lock lock(state->mutex);
    state->changed.wait_for(lock, std::chrono::seconds(10), [&] { return state->active == 0; });
  }
  asio::post(*state->io, [state] {
    std::vector<std::shared_ptr<WsPeer>> all;
    {
      std::lock_guard lock(state->mutex);
      all = state->all;
    }
    for (auto& p : all) static_cast<PeerBase*>(p.get())->release_stream();
    state->work.reset();
    state->io->stop();
  });
  thread_.join();
  state_->work.reset();
  // The acceptor belongs to the io_context and has to go first. Resetting io destroys the handlers
  // and coroutine frames still left in it, with the peers they hold.
  state_->acceptor.reset();
  state_->io.reset();
  std::vector<std::shared_ptr<WsPeer>> peers, all;
  {
    std::lock_guard lock(state_->mutex);
    peers.swap(state_->peers);
    all.swap(state_->all);
  }
  // Wakes threads still waiting on a peer whose coroutine did not get as far as mark_gone; for the
  // others it changes nothing.
  for (auto& p : all) static_cast<PeerBase*>(p.get())->mark_gone();
}

std::string WsTestServer::url(const std::string& path) const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
}

// index counts from 0 in the order of publishing, not of connecting: a connection with a slow
// handshake can come after a later one. Returns null if the limit passes first.
std::shared_ptr<WsPeer> WsTestServer::wait_peer(size_t index, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit, [&] { return state_->peers.size() > index; });
  return state_->peers.size() > index ? state_->peers[index] : nullptr;
}

size_t WsTestServer::peers() const {
  std::lock_guard lock(state_->mutex);
  return state_->peers.size();
}

size_t WsTestServer::accepted() const {
  std::lock_guard lock(state_->mutex);
  return state_->accepted;
}

}  // namespace murvelle::testing

namespace murvelle::testing {

RawWsServer::RawWsServer(std::string after_upgrade, std::chrono::milliseconds delay)
    : after_upgrade_(std::move(after_upgrade)), delay_(delay) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("raw websocket server: cannot listen");
  port_ = ntohs(addr.sin_port);
  // Signals the end to serve. It is written once and never read, so it stays readable and ends
  // each later poll too.
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

RawWsServer::~RawWsServer() {
  // An eventfd takes an 8-byte integer. The join comes before the closes, so serve never polls a
  // descriptor closed here.
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(listener_);
  ::close(wake_);
}

std::string RawWsServer::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

void RawWsServer::serve() {
  pollfd p[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
  if (::poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN)) return;
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd q[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(q, 2, -1) <= 0 || (q[1].revents & POLLIN)) return (void)::close(fd);
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return (void)::close(fd);
    request.append(buffer, static_cast<size_t>(n));
  }
  std::string key;
  for (size_t at = 0; at < request.size();) {
    const size_t end = request.find("\r\n", at);
    std::string line = request.substr(at, end - at);
    at = end + 2;
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Matched in lower case, as header names ignore case, but cut from the original line because
    // the key is case-sensitive base64. The prefix is 18 characters long.
    if (lower.rfind("sec-websocket-key:", 0) == 0) {
      key = line.substr(18);
      while (!key.empty() && key.front() == ' ') key.erase(key.begin());
    }
    if (line.empty()) break;
  }
  // The WebSocket handshake's proof: the key joined to the protocol's fixed GUID, hashed with
  // SHA-1 and written in base64. The 20-byte digest gives 28 characters and a terminating zero,
  // well within 64.
  const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
  unsigned char accept[64] = {0};
  EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
  const std::string reply = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                            "Connection: Upgrade\r\nSec-WebSocket-Accept: " + reinterpret_cast<char*>(accept) +
                            "\r\n\r\n";
  (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  // wake_ makes the delay an interruptible sleep: poll returns 0 when the time has passed and the
  // bytes go out, while another result closes the connection with them unsent. The last poll has
  // no timeout and keeps the connection open until the destructor runs.
  pollfd w{wake_, POLLIN, 0};
  if (delay_.count() > 0 && ::poll(&w, 1, static_cast<int>(delay_.count())) != 0) return (void)::close(fd);
  (void)!::send(fd, after_upgrade_.data(), after_upgrade_.size(), MSG_NOSIGNAL);
  ::poll(&w, 1, -1);
  ::close(fd);
}

}  // namespace murvelle::testing
