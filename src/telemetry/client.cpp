/*
 * Builds error events and session updates as Sentry envelopes and hands them to a transport, which
 * exists only when the options hold a DSN. Events gain default fields, tags and breadcrumbs in one
 * preparing step, then go to the queue or are sent directly. A mutex in each client guards its
 * tags, breadcrumbs, session and closed flag; a second one guards the process-wide pointer.
 * Start-up resolves the options, installs the terminate and crash handlers, then publishes the
 * client. The terminate handler looks that client up to report, end the session and flush before
 * the abort.
 */
#include <cxxabi.h>
#include <sys/utsname.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <random>

#include <fmt/format.h>

#include "telemetry/telemetry.hpp"
#include "telemetry/transport.hpp"
#include "utils/text.hpp"

#ifndef MURVELLE_SENTRY_DSN
#define MURVELLE_SENTRY_DSN ""
#endif

namespace murvelle::telemetry {
namespace {

using json = nlohmann::json;

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Milliseconds are cut, not rounded: 1.5 splits into 1 and 500 and gives
// "1970-01-01T00:00:01.500Z".
std::string rfc3339(double seconds) {
  time_t whole = static_cast<time_t>(seconds);
  int millis = static_cast<int>((seconds - static_cast<double>(whole)) * 1000);
  tm utc{};
  gmtime_r(&whole, &utc);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", buf, millis);
}

// Version 4 UUID, as 32 hex digits (event ids) or hyphenated (session ids).
std::string uuid4(bool hyphens) {
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi, lo;
  {
    // Drawing changes the generator that all threads share, so both halves are drawn under the
    // lock.
    std::lock_guard lock(mutex);
    hi = rng();
    lo = rng();
  }
  // Bits 12 to 15 of the high half are the 13th hex digit, which must be 4 for the version.
  hi = (hi & ~0xF000ull) | 0x4000ull;
  // The top two bits of the low half become binary 10, so the 17th digit is 8, 9, a or b.
  lo = (lo & ~(3ull << 62)) | (2ull << 62);
  std::string hex = fmt::format("{:016x}{:016x}", hi, lo);
  if (!hyphens) return hex;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// Stays an empty object when uname fails, so an event is still built.
json os_contexts() {
  json contexts = json::object();
  utsname u{};
  if (uname(&u) == 0) {
    // Never the node name: reports must not carry the machine's host name.
    contexts["os"] = {{"name", u.sysname}, {"kernel_version", u.release}};
    contexts["device"] = {{"arch", u.machine}};
  }
  return contexts;
}

std::string_view session_status_name(SessionStatus s) {
  switch (s) {
    case SessionStatus::Ok: return "ok";
    case SessionStatus::Exited: return "exited";
    case SessionStatus::Crashed: return "crashed";
    case SessionStatus::Abnormal: return "abnormal";
  }
  return "ok";
}

json breadcrumb_json(const Breadcrumb& b) {
  json out{{"timestamp", b.timestamp}, {"type", b.type}, {"level", level_name(b.level)}};
  if (!b.category.empty()) out["category"] = b.category;
  if (!b.message.empty()) out["message"] = b.message;
  if (b.data.is_object() && !b.data.empty()) out["data"] = b.data;
  return out;
}

std::mutex g_current_mutex;
std::shared_ptr<Client> g_current;

// Set by install_panic_handler; on_terminate runs it after its own report.
std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  static std::atomic<bool> entered{false};
  // Only the first entry reports. A later one, such as a failure inside the reporting itself, goes
  // straight to the previous handler and the abort, so reporting cannot recurse.
  if (!entered.exchange(true)) {
    std::string type = "std::terminate";
    std::string message = "terminate called without an active exception";
    if (std::exception_ptr active = std::current_exception()) {
      if (std::type_info* info = abi::__cxa_current_exception_type()) {
        int status = 0;
        // __cxa_demangle returns memory from malloc, hence free as the deleter. On failure the
        // mangled name is used instead.
        std::unique_ptr<char, decltype(&std::free)> name(
            abi::__cxa_demangle(info->name(), nullptr, nullptr, &status), &std::free);
        type = status == 0 && name ? name.get() : info->name();
      }
      // Rethrowing is the way to reach what() through an exception_ptr. A thrown value not derived
      // from std::exception, such as an int, keeps its type name but gets a fixed message.
      try {
        std::rethrow_exception(active);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
        message = "unknown exception";
      }
    }
    // Kept in the local report of the abort that follows.
    set_crash_reason(type + ": " + message);
    // The shared pointer keeps the client alive for the whole report, even if another one replaces
    // it meanwhile.
    if (auto client = current_client(); client && client->is_enabled()) {
      json exception{{"type", type},
                     {"value", message},
                     {"mechanism", {{"type", "panic"}, {"handled", false}}}};
      client->capture_event(
          {{"level", "fatal"}, {"exception", {{"values", json::array({exception})}}}});
      // Must follow the capture: the fatal event raises the session's error count, and this update
      // carries that count before the session is dropped.
      client->end_session(SessionStatus::Crashed);
      // Both envelopes are only queued so far and the process is about to end, so wait up to two
      // seconds for them.
      client->flush(std::chrono::seconds(2));
      // Reported already; the native handler would send the abort a second time.
      reset_abort_handler();
    }
  }
  // The comparison keeps the handler from calling itself. The abort below is reached when there is
  // no previous handler or it returns.
  if (g_previous_terminate && g_previous_terminate != on_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

// ---- DSN ----

Result<Dsn> parse_dsn(std::string_view text) {
  // The key ends up in a header value and the other parts in a URL, so spaces, line breaks and
  // other control characters are refused before anything is split.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return fail("the DSN contains white space or control characters");
  Dsn dsn;
  dsn.text = std::string(text);
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) return fail("not a URL (no \"://\")");
  dsn.scheme = std::string(text.substr(0, sep));
  if (dsn.scheme != "http" && dsn.scheme != "https")
    return fail(fmt::format("unsupported scheme \"{}\"", dsn.scheme));
  std::string_view rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos)
    return fail("a DSN has no query or fragment");
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // The last '@' starts the host, so an earlier one counts as part of the user text.
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return fail("missing public key");
  std::string_view user = authority.substr(0, at);
  // Anything after a colon in the user text is dropped here; without a colon, npos takes it whole.
  dsn.public_key = std::string(user.substr(0, user.find(':')));
  if (dsn.public_key.empty()) return fail("missing public key");
  std::string_view hostport = authority.substr(at + 1);
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only behind the closing
  // bracket. The brackets stay in the host because envelope_url puts it back into a URL unchanged.
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("invalid host");
    dsn.host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid host");
      port = after.substr(1);
      if (port.empty()) return fail("invalid port");
    }
  } else {
    size_t colon = hostport.find(':');
    dsn.host = std::string(hostport.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = hostport.substr(colon + 1);
      if (port.empty()) return fail("invalid port");
    }
  }
  if (dsn.host.empty() || dsn.host == "[]") return fail("missing host");
  if (!port.empty()) {
    unsigned value = 0;
    for (char c : port) {
      // Testing the value before multiplying keeps it from overflowing on long digit strings: it
      // can reach at most 65535 * 10 + 9 = 655359, and the check after the loop refuses that.
      if (c < '0' || c > '9' || value > 65535) return fail("invalid port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return fail("invalid port");
    dsn.port = static_cast<uint16_t>(value);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With the trailing slashes gone, the last segment is the project id and what precedes it is the
  // path prefix: "/7" leaves an empty prefix, "/a/7" leaves "/a". An empty path fails here.
  size_t last = path.rfind('/');
  if (last == std::string_view::npos || last + 1 >= path.size()) return fail("missing project id");
  dsn.project_id = std::string(path.substr(last + 1));
  dsn.path = std::string(path.substr(0, last));
  return dsn;
}

std::string Dsn::envelope_url() const {
  std::string authority = port ? fmt::format("{}:{}", host, *port) : host;
  return fmt::format("{}://{}{}/api/{}/envelope/", scheme, authority, path, project_id);
}

std::string Dsn::auth_header() const {
  return fmt::format("Sentry sentry_version=7, sentry_key={}, sentry_client=murvelle/{}",
                     public_key, MURVELLE_VERSION);
}

// ---- options ----

EnvLookup process_env() {
  // Copies the value, since a later change of the environment may invalidate getenv's pointer. A
  // variable set to nothing gives an empty string, not nullopt; resolve_options depends on that
  // difference.
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

Proxies proxies_from_env(const EnvLookup& env) {
  // Returns the first value that is set and not empty, so an empty upper-case variable does not
  // hide the lower-case one.
  auto first = [&](std::initializer_list<const char*> names) -> std::string {
    for (const char* name : names)
      if (auto v = env(name); v && !v->empty()) return *v;
    return {};
  };
  Proxies p;
  p.http = first({"HTTP_PROXY", "http_proxy"});
  p.https = first({"HTTPS_PROXY", "https_proxy"});
  // HTTPS traffic falls back to the HTTP proxy when it has none of its own.
  if (p.https.empty()) p.https = p.http;
  return p;
}

const std::string& release_name() {
  static const std::string release = std::string("murvelle") + "@" + MURVELLE_VERSION;
  return release;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
    case Level::Fatal: return "fatal";
  }
  return "error";
}

// A blank DSN leaves reporting off without a message, an invalid one leaves it off and fills the
// diagnostic. The diagnostic pointer may be null.
ClientOptions resolve_options(bool full_start, std::string_view builtin_dsn, const EnvLookup& env,
                              std::string* diagnostic) {
  ClientOptions options;
  if (diagnostic) diagnostic->clear();
  // Trimmed first, because parse_dsn refuses white space anywhere in the text.
  std::string_view builtin = utils::trim_unicode(builtin_dsn);
  if (!builtin.empty()) {
    if (auto dsn = parse_dsn(builtin))
      options.dsn = std::move(*dsn);
    else if (diagnostic)
      *diagnostic = fmt::format("MURVELLE_SENTRY_DSN is not a valid DSN, error reporting disabled: {}\n",
                                dsn.error());
  }
  // Only the build decides that reports leave the machine: a DSN in the environment (the
  // service's usual SENTRY_DSN) is never read, so nothing can switch sending on unseen.
  options.release = release_name();
  options.environment = "production";
  options.server_name = "desktop";
  // Present, even empty, marks the crash-dump monitor process.
  options.session_tracking = full_start && !env("_CRASH_REPORTER_SERVER").has_value();
  options.proxies = proxies_from_env(env);
  return options;
}

// ---- client ----

Client::Client(ClientOptions options) : options_(std::move(options)) {
  // Reads the member, as the parameter has been moved from by now.
  if (options_.dsn)
    transport_ = std::make_unique<Transport>(*options_.dsn, options_.proxies,
                                             options_.queue_capacity);
}

// Does nothing more when close was already called, so an owner that wants to wait for the queue
// calls close with its own timeout first.
Client::~Client() { close(std::chrono::milliseconds(0)); }

bool Client::enqueue(const std::string& envelope) {
  return transport_ && transport_->enqueue(envelope);
}

// Dereferences the DSN, so a caller must have made sure there is one.
std::string Client::event_envelope(const std::string& event_id, const json& payload) const {
  // Messages may hold invalid UTF-8, on which dump throws by default; this mode puts replacement
  // characters in. The item length below is taken from the finished text, so it counts bytes after
  // that replacement.
  std::string body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  json header{{"event_id", event_id}, {"dsn", options_.dsn->text}, {"sent_at", rfc3339(now_seconds())}};
  json item{{"type", "event"}, {"length", body.size()}};
  return header.dump() + "\n" + item.dump() + "\n" + body + "\n";
}

std::string Client::session_envelope(const Session& s, SessionStatus status) const {
  double now = now_seconds();
  // "init" is true only in the first update of a session; later ones refer to the same sid.
  json payload{{"sid", s.sid},
               {"init", !s.init_sent},
               {"started", s.started},
               {"timestamp", rfc3339(now)},
               {"status", session_status_name(status)},
               {"errors", s.errors},
               {"attrs", {{"release", options_.release}, {"environment", options_.environment}}}};
  // Only an update that ends the session carries a duration, in seconds since its start.
  if (status != SessionStatus::Ok) payload["duration"] = now - s.started_at;
  std::string body = payload.dump();
  json header{{"dsn", options_.dsn->text}, {"sent_at", rfc3339(now)}};
  json item{{"type", "session"}, {"length", body.size()}};
  return header.dump() + "\n" + item.dump() + "\n" + body + "\n";
}

// Returns the event id once the envelope is queued, and an empty string when the client is
// disabled or closed or the queue refuses it.
std::string Client::capture_message(Level level, std::string_view text) {
  if (!is_enabled()) return {};
  return capture_event({{"level", level_name(level)}, {"message", {{"formatted", text}}}});
}

std::string Client::capture_error(std::string_view text) {
  if (!is_enabled()) return {};
  json exception{{"type", "Error"}, {"value", text}};
  return capture_event({{"level", "error"}, {"exception", {{"values", json::array({exception})}}}});
}

// Completes an event and serializes it without sending, so that the queued and the direct path
// share one preparation. Gives nullopt for a disabled or closed client and for JSON that is no
// object.
std::optional<std::pair<std::string, std::string>> Client::prepare_event(json event) {
  if (!is_enabled() || !event.is_object()) return std::nullopt;
  std::string id = event.value("event_id", std::string());
  if (id.empty()) id = uuid4(false);
  event["event_id"] = id;
  // Fills only what the event lacks. A crash report from an earlier run thus keeps the release and
  // time that crash_event gave it.
  auto fill = [&](const char* key, json value) {
    if (!event.contains(key)) event[key] = std::move(value);
  };
  fill("timestamp", now_seconds());
  fill("platform", "native");
  fill("level", "error");
  fill("release", options_.release);
  fill("environment", options_.environment);
  fill("server_name", options_.server_name);
  fill("sdk", {{"name", "murvelle"}, {"version", MURVELLE_VERSION}});
  fill("contexts", os_contexts());
  std::string envelope;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::nullopt;
    json tags = json(tags_);
    // The event's own tags win over the client's: {a:1, b:2} updated with {b:3} gives {a:1, b:3}.
    if (event.contains("tags") && event["tags"].is_object()) tags.update(event["tags"]);
    if (!tags.empty()) event["tags"] = std::move(tags);
    if (!event.contains("breadcrumbs") && !breadcrumbs_.empty()) {
      json values = json::array();
      for (const auto& b : breadcrumbs_) values.push_back(breadcrumb_json(b));
      event["breadcrumbs"] = {{"values", std::move(values)}};
    }
    std::string level = event.value("level", std::string());
    // Read after the defaults are filled in, so an event without a level counts as an error. The
    // count rises before queueing, so an event that the queue then refuses is counted too.
    if (session_ && (level == "error" || level == "fatal")) ++session_->errors;
    envelope = event_envelope(id, event);
  }
  return std::make_pair(std::move(id), std::move(envelope));
}

std::string Client::capture_event(json event) {
  auto prepared = prepare_event(std::move(event));
  return prepared && enqueue(prepared->second) ? prepared->first : std::string();
}

// Passes the envelope to send_now instead of the queue and returns its result.
bool Client::deliver_event(json event) {
  auto prepared = prepare_event(std::move(event));
  return prepared && transport_ && transport_->send_now(prepared->second);
}

// Forwards the text as it is: no tags or breadcrumbs are added and the session's error count does
// not change.
bool Client::send_raw_envelope(std::string envelope) {
  if (!is_enabled() || envelope.empty()) return false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
  }
  return enqueue(envelope);
}

void Client::add_breadcrumb(Breadcrumb crumb) {
  if (!is_enabled() || options_.max_breadcrumbs == 0) return;
  // Zero stands for "not set" and becomes the present time.
  if (crumb.timestamp == 0) crumb.timestamp = now_seconds();
  std::lock_guard lock(mutex_);
  // The oldest entries make room: with a limit of 2, adding c to a, b leaves b, c.
  breadcrumbs_.push_back(std::move(crumb));
  while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

// Applies to events prepared from now on; setting a key again replaces its value.
void Client::set_tag(std::string key, std::string value) {
  std::lock_guard lock(mutex_);
  tags_[std::move(key)] = std::move(value);
}

void Client::start_session() {
  if (!is_enabled()) return;
  std::string envelope;
  {
    std::lock_guard lock(mutex_);
    if (closed_ || session_) return;  // one session for the whole process
    Session s;
    s.sid = uuid4(true);
    s.started_at = now_seconds();
    s.started = rfc3339(s.started_at);
    // Built before init_sent is set, so this first update says "init": true and the closing one
    // says false.
    envelope = session_envelope(s, SessionStatus::Ok);
    s.init_sent = true;
    session_ = std::move(s);
  }
  enqueue(envelope);
}

void Client::end_session(SessionStatus status) {
  if (!is_enabled()) return;
  std::string envelope;
  {
    std::lock_guard lock(mutex_);
    if (!session_) return;
    // Building the last update and dropping the session under one lock lets only one caller end
    // it; a second finds none and sends nothing.
    envelope = session_envelope(*session_, status);
    session_.reset();
  }
  enqueue(envelope);
}

// Without a transport nothing can be waiting, which counts as flushed.
bool Client::flush(std::chrono::milliseconds timeout) {
  return !transport_ || transport_->flush(timeout);
}

void Client::close(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
  }
  // Runs without the lock, which end_session takes itself, and before the shutdown, so that the
  // last update can still be queued. A session already ended as crashed is gone by now and is not
  // reported again as exited.
  end_session(SessionStatus::Exited);
  {
    std::lock_guard lock(mutex_);
    // Set before the transport shuts down, so that new events and raw envelopes are turned away
    // first.
    closed_ = true;
  }
  if (transport_) transport_->shutdown(timeout);
}

// ---- process-wide ----

std::shared_ptr<Client> start_client(ClientOptions options) {
  // Read now because the options are moved into the client on the next line.
  bool tracking = options.session_tracking;
  auto client = std::make_shared<Client>(std::move(options));
  {
    std::lock_guard lock(g_current_mutex);
    g_current = client;
  }
  if (tracking) client->start_session();
  return client;
}

// The pointer does not own the client and is good only while something else holds it;
// current_client gives a caller its own share.
Client* current() {
  std::lock_guard lock(g_current_mutex);
  return g_current.get();
}

std::shared_ptr<Client> current_client() {
  std::lock_guard lock(g_current_mutex);
  return g_current;
}

void install_panic_handler() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  // After a repeated install the previous handler is on_terminate itself; keeping the older one
  // preserves the chain.
  if (previous != on_terminate) g_previous_terminate = previous;
}

std::shared_ptr<Client> telemetry_init(bool full_start) {
  std::string diagnostic;
  ClientOptions options = resolve_options(full_start, MURVELLE_SENTRY_DSN, process_env(), &diagnostic);
  if (!diagnostic.empty()) std::fputs(diagnostic.c_str(), stderr);
  install_panic_handler();
  // Crash reports are kept on this machine in every start, sent or not; the monitor
  // process has none of its own (it outlives the program only to send).
  if (!std::getenv(MonitorConfig{}.env_key.c_str())) {
    auto folder = crash_dir();
    // A missing folder becomes the install error, so success also proves that there is a folder to
    // prune. Failure only prints a line, and start-up goes on.
    auto installed = folder ? install_crash_handler({*folder, release_name()})
                            : Result<void>(fail(folder.error()));
    if (installed)
      prune_reports(*folder);
    else
      std::fprintf(stderr, "local crash reports unavailable: %s\n", installed.error().c_str());
  }
  return start_client(std::move(options));
}

}  // namespace murvelle::telemetry
