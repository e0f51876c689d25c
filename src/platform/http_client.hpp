#pragma once
// The program's one HTTP client (libcurl, multi interface): every request has a connect
// deadline and a whole-request deadline, a stop token aborts it within milliseconds, and
// redirects are followed only within the origin they started from, so credentials in the
// headers never reach another host. Errors keep the classes and the chain of causes that
// messages are built from.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace murvelle::platform::http {

// Error classes, in the order they are named in messages.
enum Kind : unsigned {
  kBuilder = 1u << 0,   // the request could not be built (URL, header, option)
  kConnect = 1u << 1,   // no connection was established
  kRequest = 1u << 2,   // sending or receiving the response head failed
  kRedirect = 1u << 3,  // a redirect could not be followed
  kTimeout = 1u << 4,   // a deadline passed
  kStatus = 1u << 5,    // an error status (only for callers that make it one)
  kBody = 1u << 6,      // reading or writing a body failed
  kDecode = 1u << 7,    // the body could not be decoded
  kUpgrade = 1u << 8,   // a protocol upgrade failed
};
// "builder, connect", ...; "unknown" when no class is set.
std::string kinds_text(unsigned kinds);

struct Error {
  unsigned kinds = 0;
  std::optional<std::string> url;  // the URL the error concerns, unredacted
  std::string message;             // the error's own one-line description
  std::vector<std::string> causes;  // its chain of causes, outermost first
  bool cancelled = false;           // the stop token asked for it
};

struct Header {
  std::string name;
  std::string value;
};

// "200 OK"; "299 <unknown status code>" for a code without a standard phrase.
std::string status_text(int code);
// The standard reason phrase, empty when the code has none.
std::string_view reason_phrase(int code);
// False when a header value holds a control byte other than tab (CR and LF included).
bool valid_header_value(std::string_view value);

struct Response;

// One part of a multipart/form-data body. A part without a file name or type carries
// plain text, as form fields do.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct Request {
  Request() = default;
  Request(std::string method, std::string url, std::vector<Header> headers = {}, std::string body = {})
      : method(std::move(method)), url(std::move(url)), headers(std::move(headers)), body(std::move(body)) {}

  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;  // after the client's defaults; a same name replaces one
  std::string body;
  // When set, body bytes of the final response go here instead of into Response::body; false
  // stops the transfer (class "body"). Lets downloads stream and resume with a Range header.
  std::function<bool(std::string_view chunk)> on_body;
  // Called once with the final response's status and headers, before any body byte; false
  // ends the transfer there (Response::body_error says the body was refused). Lets a caller
  // check a reply before it touches a file.
  std::function<bool(const Response& head)> on_head;
  // When not empty, the body is this form (a fresh boundary per request) and `body` is unused.
  std::vector<FormPart> form;
};

struct Response {
  int status = 0;
  std::string version;  // "HTTP/1.1", "HTTP/2.0"
  std::vector<Header> headers;  // of the final response, names as sent
  std::string url;              // where the final response came from
  std::string body;             // unless Request::on_body took it
  // The head arrived but the body did not complete (cut, stalled, refused by on_body).
  std::optional<Error> body_error;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

enum class RedirectPolicy {
  kSameOrigin,         // follow within the origin; another origin is an error
  kReturnOtherOrigin,  // follow within the origin; another origin's 3xx reply is the result
  kFollowAny,          // follow anywhere; credentials headers stay with their origin
};

// What a reply body held in memory may reach unless a client says otherwise: far above any
// JSON reply, transcript or list, and a host that never ends its body cannot exhaust memory.
inline constexpr size_t kDefaultMaxBodyBytes = 8u << 20;

struct ClientOptions {
  std::vector<Header> default_headers;
  // Zero means no deadline of that kind.
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{120'000};
  // No byte moving either way for this long ends the transfer as a time-out (zero: never).
  std::chrono::milliseconds idle_timeout{0};
  // A body collected into Response::body that grows past this ends the transfer with a body
  // error (zero: no cap). Bodies given to Request::on_body are the reader's to bound.
  size_t max_body_bytes = kDefaultMaxBodyBytes;
  int max_redirects = 10;
  RedirectPolicy redirects = RedirectPolicy::kSameOrigin;
  // Trust these PEM certificates instead of the system's roots; unset, SSL_CERT_FILE (and
  // SSL_CERT_DIR, a hashed folder) from the environment replace them as for OpenSSL.
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
};

// One client owns one connection cache; requests on one client run one at a time (each
// call blocks its caller). Separate clients are independent.
class Client {
 public:
  static tl::expected<Client, Error> create(ClientOptions options);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  tl::expected<Response, Error> send(const Request& request, std::stop_token stop = {});

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace murvelle::platform::http
