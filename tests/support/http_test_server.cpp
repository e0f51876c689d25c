/*
 * Serves scripted HTTP replies on loopback sockets. An acceptor thread hands each accepted
 * connection to a worker thread, which parses a request, records it, asks the handler for its path
 * for a Reply and writes that out, then goes on to the next request on the same connection. mutex_
 * guards the handler table, the request log, the counters and the worker list shared by these
 * threads and the test. wake_ is written once at destruction and never read, so it stays readable
 * and ends the waits that poll it.
 */
#include "support/http_test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace murvelle::testing {

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char above 127 may be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Tests run from low to high, so the first bound above the status wins: 206 gives "Success", 416
// gives "Client Error". The views point at literals and stay valid.
std::string_view phrase_for(int status) {
  if (status == 200) return "OK";
  if (status < 300) return "Success";
  if (status < 400) return "Redirect";
  if (status < 500) return "Client Error";
  return "Server Error";
}

}  // namespace

struct HttpTestServer::TlsContext {
  SSL_CTX* ctx = nullptr;
  ~TlsContext() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

// One accepted connection, plain or TLS; reads and writes block.
struct HttpTestServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  // Runs before the worker closes the descriptor, because SSL_shutdown still writes its closing
  // alert to it.
  ~Conn() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }
  ssize_t read(char* buf, size_t n) {
    if (!ssl) return ::read(fd, buf, n);
    // SSL_read takes an int length, hence the cap. A closed or failed TLS stream comes back as -1,
    // and callers treat zero and negative results alike as the end.
    int r = SSL_read(ssl, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    return r > 0 ? r : -1;
  }
  bool pending() const { return ssl && SSL_pending(ssl) > 0; }
  // Loops because one call may take only part of the data. Empty data returns true without
  // touching the socket. MSG_NOSIGNAL covers plain sockets; the worker's signal mask covers TLS
  // ones.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)))
                      : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

Reply Reply::endless(std::string chunk, std::chrono::milliseconds every) {
  Reply r;
  r.body = std::move(chunk);
  r.endless_every = every;
  return r;
}

Reply Reply::with(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

Reply Reply::hanging() {
  Reply r;
  r.hang = true;
  return r;
}

Reply Reply::closing() {
  Reply r;
  r.close_without_reply = true;
  return r;
}

Reply Reply::cut(std::string body, size_t keep) {
  Reply r = with(200, std::move(body));
  r.cut_body_after = keep;
  return r;
}

Reply Reply::range(const std::string& content, const RecordedRequest& request) {
  const auto spec = request.header("range");
  const size_t size = content.size();
  if (!spec || spec->rfind("bytes=", 0) != 0) return with(200, content);
  const std::string r = spec->substr(6);
  const size_t dash = r.find('-');
  if (dash == std::string::npos || dash == 0) return with(200, content);
  const uint64_t first = std::stoull(r.substr(0, dash));
  uint64_t last = dash + 1 < r.size() ? std::stoull(r.substr(dash + 1)) : size - 1;
  // Must come before the clamp: for empty content size - 1 wraps round, and this return keeps that
  // value from being used.
  if (first >= size) return with(416, "", {{"Content-Range", "bytes */" + std::to_string(size)}});
  last = std::min<uint64_t>(last, size - 1);
  return with(206, content.substr(first, last - first + 1),
              {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                     std::to_string(size)}});
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

// Delegation makes the object count as constructed once the plain constructor returns, so the
// throw below still runs the destructor, which joins the acceptor and closes the descriptors.
HttpTestServer::HttpTestServer(TlsIdentity tls) : HttpTestServer() {
  tls_ = std::make_unique<TlsContext>();
  tls_->ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size()));
  BIO* key_bio = BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  // The context takes its own references to the certificate and key, so both are released below
  // whether or not loading worked.
  bool ok = tls_->ctx && cert && key && SSL_CTX_use_certificate(tls_->ctx, cert) == 1 &&
            SSL_CTX_use_PrivateKey(tls_->ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) throw std::runtime_error("cannot load the test server's certificate");
}

HttpTestServer::HttpTestServer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in addr lets the kernel choose a free one; getsockname then writes the chosen port back
  // into addr.
  if (listener_ < 0 || wake_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_, 64) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Joining the acceptor first means no worker can be added afterwards. Workers
// are joined without mutex_, since they take it themselves to finish a request. The descriptors
// close last because the threads poll them until they end.
HttpTestServer::~HttpTestServer() {
  uint64_t one = 1;
  (void)!write(wake_, &one, sizeof one);
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  close(listener_);
  close(wake_);
}

std::string HttpTestServer::url(const std::string& path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

void HttpTestServer::reply(const std::string& path, Reply r) {
  handle(path, [r = std::move(r)](const RecordedRequest&) { return r; });
}

void HttpTestServer::replies(const std::string& path, std::vector<Reply> list) {
  // answer() copies the handler for each request, so the position lives behind a shared pointer
  // that all copies share; its mutex is needed as connections run in parallel. With two replies
  // the indexes go 0, 1, 1, 1. The list must hold at least one reply.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  handle(path, [list = std::move(list), state](const RecordedRequest&) {
    std::lock_guard lock(state->first);
    size_t i = std::min(state->second++, list.size() - 1);
    return list[i];
  });
}

// Replaces an earlier handler for the same path. A request that has already copied the old one
// still finishes with it.
void HttpTestServer::handle(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[path] = std::move(handler);
}

std::vector<RecordedRequest> HttpTestServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Also returns when the limit passes, with fewer than `count` entries, so callers must check the
// size.
std::vector<RecordedRequest> HttpTestServer::wait_for(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  return requests_;
}

// Counted at accept, so connections whose TLS handshake later fails are included.
size_t HttpTestServer::connections() {
  std::lock_guard lock(mutex_);
  return connections_;
}

size_t HttpTestServer::max_in_flight() {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}

bool HttpTestServer::wait_readable(Conn& conn, int ms) {
  // OpenSSL may already hold decrypted bytes that poll cannot see on the socket; without the
  // pending check the wait could time out with data at hand.
  return conn.pending() || wait_readable(conn.fd, ms);
}

bool HttpTestServer::wait_readable(int fd, int ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
  int n = poll(p, 2, ms);
  // A hang-up or error counts as readable, so that the following read reports it.
  return n > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
}

// A sleep that ends early when the server stops.
void HttpTestServer::pause(std::chrono::milliseconds ms) {
  pollfd p{wake_, POLLIN, 0};
  poll(&p, 1, static_cast<int>(ms.count()));
}

void HttpTestServer::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents & POLLIN) return;
    // The listener is non-blocking, so a connection that vanished after poll makes this fail at
    // once instead of blocking past shutdown. The accepted socket does not inherit that flag and
    // blocks.
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Head and body go out in two writes: without this the body waits for the peer's
    // delayed acknowledgement (some 40 ms per reply).
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mutex_);
    ++connections_;
    workers_.emplace_back([this, fd] {
      // OpenSSL writes with write(2): a peer that hung up must not raise SIGPIPE.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      {
        Conn conn;
        conn.fd = fd;
        bool ready = true;
        if (tls_) {
          // A client that never finishes the handshake must not hold the worker forever.
          timeval limit{5, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          conn.ssl = SSL_new(tls_->ctx);
          ready = conn.ssl && SSL_set_fd(conn.ssl, fd) == 1 && SSL_accept(conn.ssl) == 1;
          timeval none{0, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
          // Freed here so that Conn's destructor does not call SSL_shutdown on a session whose
          // handshake failed.
          if (!ready && conn.ssl) {
            SSL_free(conn.ssl);
            conn.ssl = nullptr;
          }
          ERR_clear_error();
        }
        if (ready) serve(conn);
      }
      close(fd);
    });
  }
}

Reply HttpTestServer::answer(const RecordedRequest& request) {
  Handler handler;
  {
    // The lock covers only the copy. The handler runs without it, so it may call the server's own
    // methods, and a slow one does not hold up other connections.
    std::lock_guard lock(mutex_);
    if (auto it = handlers_.find(request.path); it != handlers_.end()) handler = it->second;
  }
  if (!handler) return Reply::with(404, "no reply scripted for " + request.path);
  return handler(request);
}

void HttpTestServer::serve(Conn& conn) {
  // Keeps bytes read beyond the current request, so the start of a following request that arrived
  // early is not lost.
  std::string data;
  char buf[16384];
  for (;;) {
    // One request: the head, then a Content-Length body.
    size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(conn, 10'000)) return;
      ssize_t n = conn.read(buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    RecordedRequest request;
    size_t line_end = data.find("\r\n");
    std::string start = data.substr(0, line_end);
    size_t sp1 = start.find(' '), sp2 = start.rfind(' ');
    request.method = start.substr(0, sp1);
    request.target = start.substr(sp1 + 1, sp2 - sp1 - 1);
    request.path = request.target.substr(0, request.target.find('?'));
    size_t body_len = 0;
    // pos stands on the CRLF before each header line. For "GET /a HTTP/1.1", CRLF, "Host: x" and a
    // blank line, it starts at 15, the header spans 17 to 23, and next = 24 equals head_end, which
    // ends the loop.
    for (size_t pos = line_end; pos < head_end;) {
      size_t next = data.find("\r\n", pos + 2);
      std::string line = data.substr(pos + 2, next - pos - 2);
      pos = next;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      request.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
    if (auto cl = request.header("content-length")) body_len = std::stoul(*cl);
    while (data.size() < head_end + 4 + body_len) {
      if (!wait_readable(conn, 10'000)) return;
      ssize_t n = conn.read(buf, sizeof buf);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    request.body = data.substr(head_end + 4, body_len);
    data.erase(0, head_end + 4 + body_len);
    {
      std::lock_guard lock(mutex_);
      // Recorded before answering, so wait_for also sees requests whose reply is delayed or never
      // comes.
      requests_.push_back(request);
      max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
    }
    arrived_.notify_all();
    // Lowers the in-flight count on every way out of this iteration, early returns included.
    struct Done {
      HttpTestServer* server;
      ~Done() {
        std::lock_guard lock(server->mutex_);
        --server->in_flight_;
      }
    } done{this};

    Reply r = answer(request);
    if (r.close_without_reply) return;
    if (r.hang) {
      pause(std::chrono::hours(1));
      return;
    }
    if (r.delay.count() > 0) pause(r.delay);
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       (r.reason.empty() ? std::string(phrase_for(r.status)) : r.reason) + "\r\n";
    bool has_length = false;
    for (const auto& [n, v] : r.headers) {
      head += n + ": " + v + "\r\n";
      has_length |= lower(n) == "content-length";
    }
    const bool no_length = r.close_delimited || r.endless_every;
    // A Content-Length given in the scripted headers replaces the computed one. The computed one
    // uses the whole body even when it is cut: ten bytes cut to 4 still announce 10.
    if (!has_length && !no_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    if (r.cut_body_after || no_length) head += "Connection: close\r\n";
    head += "\r\n";
    std::string_view body = r.body;
    if (r.cut_body_after) body = body.substr(0, *r.cut_body_after);
    if (r.stall_after) body = body.substr(0, std::min(body.size(), *r.stall_after));
    if (!conn.write_all(head) || (request.method != "HEAD" && !conn.write_all(body))) return;
    if (r.stall_after) {
      pause(std::chrono::hours(1));
      return;
    }
    if (r.endless_every) {
      for (;;) {
        if (r.endless_every->count() > 0) pause(*r.endless_every);
        // Waits for room to write and for shutdown together, so a client that has stopped reading
        // does not keep this wait from ending.
        pollfd p[2] = {{conn.fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
        if (poll(p, 2, -1) <= 0 || (p[1].revents & POLLIN) || !(p[0].revents & POLLOUT)) return;
        if (!conn.write_all(r.body)) return;
      }
    }
    // Returning closes the connection, which is how the client learns that such a body is over;
    // other replies loop round for the next request.
    if (r.cut_body_after || r.close_delimited) return;
  }
}

uint16_t closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Reads back the port the kernel picked, which has to happen while the socket is still open.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace murvelle::testing
