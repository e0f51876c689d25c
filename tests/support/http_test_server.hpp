#pragma once
// A loopback HTTP/1.1 server for tests: replies scripted per path (status, headers, body,
// delays, hangs, cut bodies, stalls, bodies without a length, byte ranges, closed
// connections), every request recorded, plain or over TLS. Each connection has its own
// thread, so a hanging reply never holds up another; keep-alive is honoured.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace murvelle::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  // The first header of that (lower-case) name.
  std::optional<std::string> header(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string reason;  // empty: a fixed phrase per status class
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the head is written
  bool hang = false;                   // never answer; the connection is held until shutdown
  bool close_without_reply = false;    // read the request, then close
  // Write the head (with the full Content-Length) and only this many body bytes, then close.
  std::optional<size_t> cut_body_after;
  // Write the head and this many body bytes, then send nothing more until shutdown.
  std::optional<size_t> stall_after;
  // No Content-Length: the body ends when the connection closes (a clean short body).
  bool close_delimited = false;
  // After the head, `body` again and again with this pause between, until the client goes or
  // the server stops (no Content-Length): a service that never ends its reply.
  std::optional<std::chrono::milliseconds> endless_every;

  static Reply with(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
  static Reply hanging();
  static Reply closing();
  // The head promises all of `body`; only `keep` bytes follow before the close.
  static Reply cut(std::string body, size_t keep);
  // `chunk` without end, one every `every`.
  static Reply endless(std::string chunk, std::chrono::milliseconds every = std::chrono::milliseconds(0));
  // What a server honouring byte ranges answers with `content` to `request`: 206 with
  // Content-Range for one "bytes=a-b" or "bytes=a-" range, 416 when it starts at or past
  // the end, 200 with everything without a Range header.
  static Reply range(const std::string& content, const RecordedRequest& request);
};

// A certificate chain and key in PEM, for a server that speaks TLS.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

class HttpTestServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  HttpTestServer();
  // Every connection is TLS with this identity ("https://127.0.0.1:<port>").
  explicit HttpTestServer(TlsIdentity tls);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
  std::string url(const std::string& path = "") const;

  // Every request to `path` (query ignored) gets `reply`; unknown paths get 404.
  void reply(const std::string& path, Reply reply);
  // Consecutive requests to `path` get these in turn; the last one repeats.
  void replies(const std::string& path, std::vector<Reply> replies);
  void handle(const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests();
  // Waits (bounded) until `count` requests have arrived; returns all received so far.
  std::vector<RecordedRequest> wait_for(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  size_t connections();
  // The most requests that were being answered at the same moment.
  size_t max_in_flight();

 private:
  struct Conn;
  struct TlsContext;
  void accept_loop();
  void serve(Conn& conn);
  Reply answer(const RecordedRequest& request);
  // False once the server stops or `ms` pass without the descriptor becoming readable.
  bool wait_readable(int fd, int ms);
  bool wait_readable(Conn& conn, int ms);
  void pause(std::chrono::milliseconds ms);

  int listener_ = -1;
  int wake_ = -1;  // eventfd: readable once the server stops
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
  size_t connections_ = 0;
  size_t in_flight_ = 0;
  size_t max_in_flight_ = 0;
  std::unique_ptr<TlsContext> tls_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A loopback port on which nothing listens: bound once, then released.
uint16_t closed_port();

}  // namespace murvelle::testing
