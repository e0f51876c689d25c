#pragma once
// The one entry of every command the web UI sends. A known name takes the request and
// replies exactly once: synchronous commands on the calling (main) thread before dispatch
// returns, asynchronous ones from the dispatcher's own pool. Arguments are read by the
// manifest's types before any handler runs; the first that fails is the reply.
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ipc/command_table.hpp"
#include "platform/shell.hpp"
#include "platform/task_pool.hpp"
#include "settings/enums.hpp"
#include "settings/records.hpp"
#include "utils/result.hpp"

namespace murvelle::ipc {

using Json = platform::Json;

// One decoded argument; monostate is an optional argument left out or null.
using ArgValue =
    std::variant<std::monostate, bool, std::string, uint64_t, int64_t, float, double,
                 std::vector<std::string>, settings::LogLevel, settings::ModelUnloadTimeout,
                 settings::TranscribeAcceleratorSetting, settings::OrtAcceleratorSetting,
                 settings::LlmConfig>;

// The decoded arguments of one request, by key. Unsigned kinds (u16...size) are uint64_t,
// signed ones int64_t. Asking for a key the command does not declare, or for the wrong type,
// throws std::logic_error, which the dispatcher turns into the failure reply.
class Args {
 public:
  Args() = default;
  Args(const CommandSpec* spec, std::vector<ArgValue> values)
      : spec_(spec), values_(std::move(values)) {}

  template <class T>
  const T& get(std::string_view key) const {
    const ArgValue& v = value(key);
    if (const T* p = std::get_if<T>(&v)) return *p;
    throw std::logic_error("argument `" + std::string(key) + "` is absent or of another type");
  }
  // For optional arguments: empty when left out or null.
  template <class T>
  std::optional<T> get_optional(std::string_view key) const {
    const ArgValue& v = value(key);
    if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
    if (const T* p = std::get_if<T>(&v)) return *p;
    throw std::logic_error("argument `" + std::string(key) + "` is of another type");
  }
  const std::string& text(std::string_view key) const { return get<std::string>(key); }
  bool flag(std::string_view key) const { return get<bool>(key); }

 private:
  const ArgValue& value(std::string_view key) const;

  const CommandSpec* spec_ = nullptr;
  std::vector<ArgValue> values_;
};

// The sending window's label travels with the call; handlers that look at it (the overlay's
// settings reply) take it from here.
using Handler =
    std::function<Result<Json>(platform::Shell& app, const std::string& window, const Args& args)>;

// The reason text of a failed argument inside the invalid-args frame.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);
std::string bytes_payload(std::string_view command, std::string_view key);
std::string not_available(std::string_view command);
std::string state_not_registered(std::string_view key, std::string_view command);

// Reads one argument of `spec` from a payload by the manifest's type (exposed for tests).
Result<ArgValue> read_arg(const CommandSpec& spec, const ArgSpec& arg,
                          const platform::InvokeRequest& request);

class Dispatcher {
 public:
  // `async_threads` workers are kept for asynchronous handlers; more are started (up to
  // kMaxAsyncThreads) while all are busy, so running downloads or file transcriptions never
  // hold back a cancel or a history page.
  static constexpr size_t kMaxAsyncThreads = 32;
  explicit Dispatcher(std::shared_ptr<platform::Shell> app, size_t async_threads = 4);
  // Waits for the asynchronous commands already taken.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Installs the handler of a manifest command. Fails for a name the manifest lacks or one
  // already taken. Register everything before the first dispatch.
  Result<void> add(std::string_view name, Handler handler);
  bool has_handler(std::string_view name) const;

  // Makes the state key of the manifest (e.g. "transcriptionManager") resolvable: a command
  // that names it is refused unless the shell manages a T.
  template <class T>
  void add_state(std::string key) {
    state_probes_.emplace_back(std::move(key), [](platform::Shell& app) {
      return static_cast<bool>(app.try_state<T>());
    });
  }

  // true: the name is known and `reply` will be called exactly once. false: nothing was
  // replied; the caller answers "Command {} not found".
  bool dispatch(platform::InvokeRequest request, platform::InvokeReply reply);

  // Stops taking asynchronous work and joins the pool; later async commands are refused.
  void shutdown();

 private:
  void run_entry(int index, const platform::InvokeRequest& request,
                 const platform::InvokeReply& reply) const;
  Result<void> check_state(const CommandSpec& spec) const;

  std::weak_ptr<platform::Shell> app_;
  std::vector<Handler> handlers_;
  std::vector<std::pair<std::string, std::function<bool(platform::Shell&)>>> state_probes_;
  std::unique_ptr<platform::TaskPool> pool_;
};

// "Command {} not found".
std::string command_not_found(std::string_view name);

}  // namespace murvelle::ipc
