#pragma once
// Crash and error reporting: a small client for the error-tracking service's envelope
// protocol, the process-wide current client, panic capture, and (through the headers
// included at the end) the native crash handler, the crash-dump monitor and the web-view
// bridge.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/result.hpp"

namespace murvelle::telemetry {

// `{scheme}://{public_key}[:secret]@{host}[:port]/[{path}/]{project_id}`
struct Dsn {
  std::string scheme;      // "http" or "https"
  std::string public_key;
  std::string host;
  std::optional<uint16_t> port;
  std::string path;        // prefix before the project id, "" or "/a/b"
  std::string project_id;
  std::string text;        // as given

  std::string envelope_url() const;
  std::string auth_header() const;  // the value of X-Sentry-Auth
};

Result<Dsn> parse_dsn(std::string_view text);

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

struct Proxies {
  std::string http;   // "" = none
  std::string https;
  bool operator==(const Proxies&) const = default;
};
// HTTP_PROXY, else http_proxy; HTTPS_PROXY, else https_proxy, else the HTTP proxy.
Proxies proxies_from_env(const EnvLookup& env);

// The package name, "@" and the version, built once.
const std::string& release_name();

enum class Level { Debug, Info, Warning, Error, Fatal };
std::string_view level_name(Level level);

enum class SessionStatus { Ok, Exited, Crashed, Abnormal };

struct Breadcrumb {
  std::string type = "default";
  std::string category;
  std::string message;
  Level level = Level::Info;
  nlohmann::json data = nlohmann::json::object();
  double timestamp = 0;  // seconds since the epoch; filled in when added if 0
};

struct ClientOptions {
  std::optional<Dsn> dsn;  // none: the client is disabled and sends nothing
  std::string release;
  std::string environment = "production";
  std::string server_name = "desktop";
  bool session_tracking = false;
  Proxies proxies;
  size_t max_breadcrumbs = 100;
  size_t queue_capacity = 64;  // envelopes waiting to be sent; further ones are dropped
};

// The options telemetry_init starts the client with. Only the built-in DSN enables it; the
// environment supplies proxies and the monitor marker, never a DSN. `diagnostic` receives
// the line for standard error when the built-in DSN does not parse ("" otherwise).
ClientOptions resolve_options(bool full_start, std::string_view builtin_dsn, const EnvLookup& env,
                              std::string* diagnostic);

class Transport;

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool is_enabled() const { return options_.dsn.has_value(); }
  const ClientOptions& options() const { return options_; }

  // Each returns the event id, or "" when nothing was queued.
  std::string capture_message(Level level, std::string_view text);
  std::string capture_error(std::string_view text);
  // Fills id, time, release, environment, server name, tags and breadcrumbs where the
  // event has none of its own.
  std::string capture_event(nlohmann::json event);
  // Sends on the calling thread; true only when the service accepted it.
  bool deliver_event(nlohmann::json event);
  // An envelope built elsewhere (the web view's own client), sent as it is.
  bool send_raw_envelope(std::string envelope);

  void add_breadcrumb(Breadcrumb crumb);
  void set_tag(std::string key, std::string value);

  void start_session();
  void end_session(SessionStatus status);

  // Waits until everything queued has been handed to the network or the time is up.
  bool flush(std::chrono::milliseconds timeout);
  // Ends an open session, flushes briefly and stops the transport. Idempotent.
  void close(std::chrono::milliseconds timeout = std::chrono::seconds(2));

 private:
  struct Session {
    std::string sid;
    std::string started;
    double started_at = 0;
    uint64_t errors = 0;
    bool init_sent = false;
  };
  bool enqueue(const std::string& envelope);
  // The event with every default filled, and its envelope; nullopt when nothing is sent.
  std::optional<std::pair<std::string, std::string>> prepare_event(nlohmann::json event);
  std::string event_envelope(const std::string& event_id, const nlohmann::json& payload) const;
  std::string session_envelope(const Session& session, SessionStatus status) const;

  ClientOptions options_;
  std::unique_ptr<Transport> transport_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> tags_;
  std::deque<Breadcrumb> breadcrumbs_;
  std::optional<Session> session_;
  bool closed_ = false;
};

// Creates the client, binds it as the process-wide current client and opens a session
// when tracking is on.
std::shared_ptr<Client> start_client(ClientOptions options);

// Start-up entry: resolves the options from the built-in DSN and the environment, prints
// the invalid-DSN line when needed, installs panic capture, installs the crash handler
// that writes reports into the private crash folder (in every process but the monitor,
// whether or not reporting is enabled) and starts the client.
std::shared_ptr<Client> telemetry_init(bool full_start);

// The process-wide client; nullptr before telemetry_init.
Client* current();
std::shared_ptr<Client> current_client();

// std::terminate handler: reports the active exception as an error, flushes briefly,
// then hands over to the previous handler (which aborts).
void install_panic_handler();

}  // namespace murvelle::telemetry

#include "telemetry/bridge.hpp"
#include "telemetry/crash_handler.hpp"
#include "telemetry/crash_monitor.hpp"
