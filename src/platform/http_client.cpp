/*
 * Sends HTTP requests through libcurl and returns a response or an error made of kind bits and
 * causes. Client::create checks the default headers and makes an easy and a multi handle; send
 * reuses both, running one transfer per redirect hop while the callbacks fill that hop's Hop
 * record. Redirects are followed by send itself, so the origin rules and the removal of headers
 * apply between hops. A failure after the final head still yields a response, with body_error set.
 * Two sends on one client must not overlap, because they would share the handles.
 */
#include "platform/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "utils/url.hpp"

namespace murvelle::platform::http {

namespace {

using Clock = std::chrono::steady_clock;

// These deleters let unique_ptr own the libcurl objects, so the many early returns in send also
// release the header list and the form.
struct EasyDeleter {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct MultiDeleter {
  void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};
struct ListDeleter {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
struct MimeDeleter {
  void operator()(curl_mime* p) const { curl_mime_free(p); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// A name's position is its bit number in a kinds mask, because kinds_text tests 1u << i. The order
// has to match the kind flags.
constexpr std::string_view kKindNames[] = {"builder", "connect", "request", "redirect", "timeout",
                                           "status",  "body",    "decode",  "upgrade"};

// Folds ASCII letters only and ignores the locale, which is what header names need.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also finds the terminating zero of its string, so a zero byte would pass as a token
    // character without the second test.
    if (!token || c == 0) return false;
  }
  return true;
}

Error builder_error(std::optional<std::string> url, std::string cause) {
  return Error{kBuilder, std::move(url), "builder error", {std::move(cause)}, false};
}

// call_once makes concurrent first calls wait until libcurl's global set-up is done, so no handle
// is created before it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string version_text(long v) {
  switch (v) {
    case CURL_HTTP_VERSION_1_0: return "HTTP/1.0";
    case CURL_HTTP_VERSION_1_1: return "HTTP/1.1";
    case CURL_HTTP_VERSION_2_0: return "HTTP/2.0";
#ifdef CURL_HTTP_VERSION_3
    case CURL_HTTP_VERSION_3: return "HTTP/3.0";
#endif
    default: return "HTTP/1.1";
  }
}

// 300 and 304 are left out, so they go back to the caller as ordinary responses even with a
// Location header.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer (one hop of a request) saw.
struct Hop {
  const Request* request = nullptr;
  int status = 0;
  // Set at the blank line that ends a head with status 200 or above. It decides whether a later
  // failure becomes an error or a response with body_error.
  bool head_done = false;
  bool discard_body = false;  // a redirect we follow: its body is nobody's
  // Set when on_head or on_body returns false or throws, so that send can name the reader as the
  // cause instead of libcurl's write error.
  bool body_refused = false;
  bool body_too_large = false;
  size_t max_body = 0;  // zero: no cap
  bool keep_redirect = false;  // a redirect handed back to the caller as the result
  // Points at send's current URL, which is replaced only after the transfer has ended, so
  // on_header resolves Location against the address this hop used.
  const utils::Url* url = nullptr;
  RedirectPolicy policy = RedirectPolicy::kSameOrigin;
  std::vector<Header> headers;
  std::string body;
  Clock::time_point last_activity;
  curl_off_t uploaded = 0, downloaded = 0;
};

// Upload progress counts as traffic too: a long body going up is not a stall.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* hop = static_cast<Hop*>(user);
  // libcurl also calls this when nothing has moved. Only changed counters may refresh
  // last_activity, or the idle timeout would never fire.
  if (ulnow != hop->uploaded || dlnow != hop->downloaded) {
    hop->uploaded = ulnow;
    hop->downloaded = dlnow;
    hop->last_activity = Clock::now();
  }
  return 0;
}

// Form data is read in place from the request, not copied into the form.
struct PartSource {
  std::string_view data;
  size_t at = 0;
};
// Copies the next stretch and returns 0 at the end, which libcurl takes as the end of the part.
// With 10 bytes and a buffer of 4 the calls return 4, 4, 2 and 0.
size_t read_part(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<PartSource*>(user);
  size_t n = std::min(size * count, src->data.size() - src->at);
  std::memcpy(buffer, src->data.data() + src->at, n);
  src->at += n;
  return n;
}
// Lets libcurl rewind a part when it has to send the body again. Only absolute offsets are taken;
// one equal to the size is valid and means that nothing is left to read.
int seek_part(void* user, curl_off_t offset, int origin) {
  auto* src = static_cast<PartSource*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > src->data.size()) return CURL_SEEKFUNC_FAIL;
  src->at = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Receives one header line per call. A status line starts a new head, a blank line ends it and
// decides what happens to the body, and other lines are stored. Returning fewer bytes than were
// given makes libcurl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * count);
  hop->last_activity = Clock::now();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new head (after "100 Continue", for instance) replaces what came before.
    hop->headers.clear();
    hop->head_done = false;
    // In "HTTP/1.1 200 OK" the three characters after the first space give 200; a line without a
    // space gives status 0.
    size_t sp = line.find(' ');
    hop->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    // Interim 1xx heads end with a blank line too. They do not count as finished, and the next
    // status line clears them.
    if (hop->status >= 200) {
      hop->head_done = true;
      bool has_location = false;
      std::string_view location;
      for (const auto& h : hop->headers)
        if (iequals(h.name, "location")) {
          has_location = true;
          // With several Location headers the last one wins, as in send, so both judge the same
          // target.
          location = h.value;
        }
      if (is_redirect(hop->status) && has_location && hop->policy == RedirectPolicy::kReturnOtherOrigin) {
        auto target = utils::resolve_url(*hop->url, location);
        // A location that cannot be resolved is not kept, so send goes on to report it as a
        // redirect error.
        hop->keep_redirect = target && !utils::same_origin(*hop->url, *target);
      }
      hop->discard_body = is_redirect(hop->status) && has_location && !hop->keep_redirect;
      // on_head sees only a head that belongs to the result. A redirect about to be followed is
      // hidden from it, and so is its body.
      if (!hop->discard_body && hop->request->on_head) {
        Response head;
        head.status = hop->status;
        head.headers = hop->headers;
        bool keep = false;
        try {
          keep = hop->request->on_head(head);
        } catch (...) {
          keep = false;  // never let an exception cross into libcurl
        }
        if (!keep) {
          hop->body_refused = true;
          // The short count aborts the transfer. head_done is already set, so the caller still
          // gets the status and headers, along with a body_error.
          return 0;
        }
      }
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Repeated names stay separate entries in the order of arrival.
    hop->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t n = size * count;
  hop->last_activity = Clock::now();
  // Claims the bytes as consumed; any other count would abort the transfer before the redirect can
  // be followed.
  if (hop->discard_body) return n;
  // A streaming reader gets the chunks directly: Response::body stays empty and max_body is not
  // applied.
  if (hop->request->on_body) {
    bool keep = false;
    try {
      keep = hop->request->on_body(std::string_view(data, n));
    } catch (...) {
      keep = false;  // never let an exception cross into libcurl
    }
    if (!keep) {
      hop->body_refused = true;
      return 0;
    }
    return n;
  }
  // The body never grows past max_body, so the subtraction cannot wrap, whereas adding the sizes
  // could overflow. With a cap of 10 and 7 bytes held, a chunk of 3 fits and one of 4 is refused
  // whole.
  if (hop->max_body > 0 && n > hop->max_body - hop->body.size()) {
    hop->body_too_large = true;
    return 0;
  }
  hop->body.append(data, n);
  return n;
}

std::vector<std::string> curl_causes(CURLcode code, const char* errbuf, long os_errno) {
  std::vector<std::string> causes;
  // libcurl's error buffer holds the more specific text but can be empty; then the general text
  // for the code is used.
  causes.emplace_back(errbuf[0] ? errbuf : curl_easy_strerror(code));
  if (os_errno != 0)
    causes.push_back(std::string(std::strerror(static_cast<int>(os_errno))) + " (os error " +
                     std::to_string(os_errno) + ")");
  return causes;
}

}  // namespace

// Joins the names of the set bits from the lowest up: 18 has bits 1 and 4 and gives "connect,
// timeout". A mask with no known bit gives "unknown".
std::string kinds_text(unsigned kinds) {
  std::string out;
  for (unsigned i = 0; i < std::size(kKindNames); ++i)
    if (kinds & (1u << i)) {
      if (!out.empty()) out += ", ";
      out += kKindNames[i];
    }
  return out.empty() ? "unknown" : out;
}

// An empty view means that the code has no known phrase; status_text relies on that for its
// placeholder.
std::string_view reason_phrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// 404 becomes "404 Not Found", and 799 becomes "799 <unknown status code>".
std::string status_text(int code) {
  std::string_view phrase = reason_phrase(code);
  return std::to_string(code) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// Refuses control characters except tab. A carriage return or line feed would otherwise end the
// line and start another header. Bytes from 0x80 up pass, so UTF-8 text is accepted.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// Returns a copy of the first match. on_header keeps duplicates, so a caller that needs them has
// to walk headers itself.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// Both handles live as long as the client, so later requests can reuse open connections.
struct Client::State {
  ClientOptions options;
  Easy easy;
  Multi multi;
};

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from client has no state left, and send must not be called on it.
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
// Defaulted here and not in the class, because destroying the unique_ptr needs the complete State
// type.
Client::~Client() = default;

tl::expected<Client, Error> Client::create(ClientOptions options) {
  global_init();
  for (const auto& h : options.default_headers) {
    // Defaults are checked once here, so send has to check only the request's own headers.
    if (!valid_header_name(h.name)) return tl::unexpected(builder_error(std::nullopt, "invalid HTTP header name"));
    if (!valid_header_value(h.value))
      return tl::unexpected(builder_error(std::nullopt, "failed to parse header value"));
  }
  // One trust rule for every HTTPS client, the WebSocket one included: the certificates that
  // OpenSSL's environment names replace the system's.
  if (!options.ca_file)
    if (const char* roots = std::getenv("SSL_CERT_FILE"); roots && *roots) options.ca_file = roots;
  // As with the file, a directory given in the options wins over the environment, and an empty
  // variable counts as unset.
  if (!options.ca_dir)
    if (const char* roots = std::getenv("SSL_CERT_DIR"); roots && *roots) options.ca_dir = roots;
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  state->easy.reset(curl_easy_init());
  state->multi.reset(curl_multi_init());
  if (!state->easy || !state->multi)
    return tl::unexpected(builder_error(std::nullopt, "the HTTP library could not be initialised"));
  return Client(std::move(state));
}

// Validates the request, then runs hops until one gives a response or an error. It blocks the
// calling thread, and on_head and on_body run on that thread during the transfer.
tl::expected<Response, Error> Client::send(const Request& request, std::stop_token stop) {
  const ClientOptions& opt = state_->options;
  auto parsed = utils::parse_url(request.url);
  if (!parsed) return tl::unexpected(builder_error(std::nullopt, parsed.error()));
  utils::Url url = std::move(*parsed);
  if (url.scheme != "http" && url.scheme != "https")
    return tl::unexpected(builder_error(url.serialize(), "URL scheme is not allowed"));
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name)) return tl::unexpected(builder_error(url.serialize(), "invalid HTTP header name"));
    if (!valid_header_value(h.value))
      return tl::unexpected(builder_error(url.serialize(), "failed to parse header value"));
  }

  // Name, file name and content type are written into the part's own header lines, so they obey
  // the same rule as header values. Absent optional fields become null pointers and are skipped.
  for (const auto& part : request.form)
    for (const auto* text : {&part.name, part.filename ? &*part.filename : nullptr,
                             part.content_type ? &*part.content_type : nullptr})
      if (text && !valid_header_value(*text))
        return tl::unexpected(builder_error(url.serialize(), "failed to parse form part header"));

  // Taken before the first hop, so total_timeout covers the whole redirect chain.
  const auto start = Clock::now();
  // The method, the two send flags and the headers are working copies: a redirect may change them,
  // while the caller's request stays as it is.
  std::string method = request.method;
  bool send_form = !request.form.empty();
  // An empty POST or PUT still sends a body of length zero, while an empty GET, HEAD or DELETE
  // sends none. A GET with body bytes does send them.
  bool send_body = send_form || !request.body.empty() || (method != "GET" && method != "HEAD" && method != "DELETE");
  std::vector<Header> headers = opt.default_headers;
  for (const auto& h : request.headers) {
    // Also removes an earlier request header of the same name, so the last one given replaces both
    // it and the default.
    std::erase_if(headers, [&](const Header& d) { return iequals(d.name, h.name); });
    headers.push_back(h);
  }

  CURL* easy = state_->easy.get();
  CURLM* multi = state_->multi.get();
  for (int hops = 0;; ++hops) {
    const std::string url_text = url.serialize();
    auto fail_with = [&](unsigned kinds, std::string message, std::vector<std::string> causes,
                         bool cancelled = false) {
      return tl::unexpected(Error{kinds, url_text, std::move(message), std::move(causes), cancelled});
    };
    std::chrono::milliseconds budget{0};
    if (opt.total_timeout.count() > 0) {
      // With a total of 30 s and 12 s already spent, this hop gets 18 s.
      budget = opt.total_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      // A remainder of zero has to stop here, because further down a budget of zero means no time
      // limit.
      if (budget.count() <= 0) return fail_with(kRequest | kTimeout, "error sending request", {"operation timed out"});
    }

    Hop hop;
    hop.request = &request;
    hop.url = &url;
    hop.policy = opt.redirects;
    hop.max_body = opt.max_body_bytes;
    hop.last_activity = Clock::now();
    char errbuf[CURL_ERROR_SIZE] = {0};
    List list;
    bool has_content_type = false;
    for (const auto& h : headers) {
      has_content_type |= iequals(h.name, "content-type");
      // "Name;" is libcurl's way of sending a header with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      list.reset(curl_slist_append(list.release(), line.c_str()));
    }
    // A name with nothing after the colon removes a header that libcurl would add itself. Without
    // this, a large upload could wait for "100 Continue" first.
    list.reset(curl_slist_append(list.release(), "Expect:"));
    // libcurl labels raw post data as a URL-encoded form by default. This drops that label when
    // the caller gave no type; a multipart form needs libcurl's own header with its boundary.
    if (send_body && !send_form && !has_content_type)
      list.reset(curl_slist_append(list.release(), "Content-Type:"));

    // Clears the options of the previous hop, whose pointers led to locals that no longer exist.
    // Open connections survive the reset.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url_text.c_str());
    // Keeps libcurl from using signals for its timeouts, which does not go together with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl calls on_progress only when this is switched off.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
    if (opt.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, opt.ca_file->c_str());
    if (opt.ca_dir) curl_easy_setopt(easy, CURLOPT_CAPATH, opt.ca_dir->c_str());
    if (opt.connect_timeout.count() > 0)
      curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt.connect_timeout.count()));
    if (budget.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(budget.count()));
    Mime form;
    std::vector<PartSource> sources;
    if (method == "HEAD") {
      // Tells libcurl not to wait for a body, even if the reply to HEAD announces a
      // Content-Length.
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (send_form) {
      form.reset(curl_mime_init(easy));
      // libcurl keeps a pointer to each element. Without the reserve, a growing vector would move
      // them and leave those pointers dangling.
      sources.reserve(request.form.size());
      for (const auto& p : request.form) {
        curl_mimepart* part = curl_mime_addpart(form.get());
        curl_mime_name(part, p.name.c_str());
        auto& src = sources.emplace_back(PartSource{p.data});
        // The known size lets the length of the form be computed up front. No free function is
        // passed, because the request owns the bytes.
        curl_mime_data_cb(part, static_cast<curl_off_t>(p.data.size()), &read_part, &seek_part, nullptr, &src);
        if (p.filename) curl_mime_filename(part, p.filename->c_str());
        if (p.content_type) curl_mime_type(part, p.content_type->c_str());
      }
      curl_easy_setopt(easy, CURLOPT_MIMEPOST, form.get());
      // Changes only the method word; the transfer still runs as a form post.
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (send_body) {
      // The explicit size lets a body contain zero bytes. POSTFIELDS does not copy the data, so
      // the request has to outlive the transfer.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // Transfer on the multi handle so that a stop request wakes the wait at once.
    curl_multi_add_handle(multi, easy);
    CURLcode code = CURLE_OK;
    bool cancelled = false, stalled = false;
    {
      // The callback runs on the thread that requests the stop, and curl_multi_wakeup may be
      // called from there. Its destructor waits for a running callback, so no wake-up is still
      // under way once this block ends.
      std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
      for (;;) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        bool done = false;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            code = msg->data.result;
            done = true;
          }
        // Completion is looked at before the stop request, so a transfer that has just finished
        // keeps its result.
        if (done) break;
        if (stop.stop_requested()) {
          cancelled = true;
          break;
        }
        int wait_ms = 100;
        if (opt.idle_timeout.count() > 0) {
          auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hop.last_activity);
          if (idle >= opt.idle_timeout) {
            stalled = true;
            break;
          }
          // Waits no longer than the idle time left: with a limit of 5000 ms and 4960 ms idle it
          // waits 41 ms, not 100. The extra millisecond makes up for rounding down, so the next
          // check does not come just too early.
          wait_ms = static_cast<int>(std::min<long long>(wait_ms, (opt.idle_timeout - idle).count() + 1));
        }
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      }
    }
    // Done for cancelled and stalled transfers too: it ends them and frees the easy handle for the
    // next hop or request.
    curl_multi_remove_handle(multi, easy);
    // The handle's copy of the form reads from `sources`, which end with this hop.
    if (form) curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);

    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    const bool final_head = hop.head_done && !hop.discard_body;
    // Cancellation comes before the other outcomes, so a head or partial body that has already
    // arrived is dropped.
    if (cancelled) return fail_with(kRequest, "request cancelled", {"operation cancelled"}, true);

    // Moves the headers and body out of the hop, so it may run only once per hop.
    auto make_response = [&] {
      Response r;
      r.status = hop.status;
      long version = 0;
      curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
      r.version = version_text(version);
      r.headers = std::move(hop.headers);
      r.url = url_text;
      r.body = std::move(hop.body);
      return r;
    };

    // A stalled transfer never reported a result, so its code is still CURLE_OK and needs the
    // separate flag.
    if (stalled || code != CURLE_OK) {
      std::vector<std::string> causes;
      unsigned kinds = 0;
      if (stalled) {
        causes = {"no data received for " + std::to_string(opt.idle_timeout.count()) + " ms", "operation timed out"};
        kinds = kTimeout;
      } else {
        causes = curl_causes(code, errbuf, os_errno);
        if (code == CURLE_OPERATION_TIMEDOUT) {
          kinds = kTimeout;
          causes.emplace_back("operation timed out");
        }
      }
      if (final_head) {
        // The status and headers are there; only the body failed.
        Response r = make_response();
        // The kinds combine, for example timeout with body, and the bytes received so far stay in
        // the response's body.
        r.body_error = Error{kinds | kBody, url_text, "error reading a body from connection", std::move(causes), false};
        if (hop.body_refused) r.body_error->causes = {"the body was refused by its reader"};
        if (hop.body_too_large)
          r.body_error->causes = {"the body is larger than " + std::to_string(hop.max_body) + " bytes"};
        return r;
      }
      switch (code) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_BAD_FUNCTION_ARGUMENT:
          return fail_with(kBuilder, "builder error", std::move(causes));
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
          kinds |= kConnect;
          break;
        case CURLE_OPERATION_TIMEDOUT: {
          curl_off_t connected = 0;
          curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
          // A connect time of zero is read as a timeout before the connection stood, so the error
          // is marked as connect as well as timeout.
          if (connected == 0) kinds |= kConnect;
          break;
        }
        default:
          break;
      }
      return fail_with(kinds | kRequest, "error sending request", std::move(causes));
    }

    // An error status such as 404 is returned here as a normal response, as is a redirect that
    // on_header chose to keep.
    if (!hop.discard_body) return make_response();

    // A redirect: follow it only within the origin, so the headers stay with their host.
    std::string location;
    for (const auto& h : hop.headers)
      if (iequals(h.name, "location")) location = h.value;
    auto target = utils::resolve_url(url, location);
    if (!target) return fail_with(kRedirect, "error following redirect", {"invalid redirect location: " + target.error()});
    // From here on errors name the redirect's target instead of the URL that sent it.
    const std::string target_text = target->serialize();
    auto redirect_error = [&](std::string cause) {
      return tl::unexpected(Error{kRedirect, target_text, "error following redirect", {std::move(cause)}, false});
    };
    // Comes before the policy check, so kFollowAny does not lift this refusal.
    if (utils::leaves_https(url, *target)) return redirect_error(utils::kLeavesHttpsRefusal);
    if (!utils::same_origin(url, *target)) {
      // A redirect to another origin under kReturnOtherOrigin does not get this far, because it
      // was returned above as the result.
      if (opt.redirects != RedirectPolicy::kFollowAny) return redirect_error("redirect to another origin refused");
      // Credentials were meant for the first origin only.
      std::erase_if(headers, [](const Header& h) {
        return iequals(h.name, "authorization") || iequals(h.name, "cookie") || iequals(h.name, "proxy-authorization");
      });
    }
    // With max_redirects at 5, the fifth redirect has hops at 4 and passes, while the sixth gives
    // 6 > 5 and fails. Zero refuses the first one.
    if (hops + 1 > opt.max_redirects) return redirect_error("too many redirects");
    // 303 turns any method but HEAD into GET, and 301 and 302 do so only for POST. 307 and 308
    // keep the method and send the body again from the request.
    if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      send_body = send_form = false;
      // These headers described the body that is no longer sent.
      std::erase_if(headers, [](const Header& h) { return iequals(h.name, "content-type") || iequals(h.name, "content-length"); });
    }
    // Comes last, because the origin checks above still compare the target with the old URL.
    url = std::move(*target);
  }
}

}  // namespace murvelle::platform::http
