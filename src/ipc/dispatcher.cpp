/*
 * Turns a command request into a reply: finds the name in the manifest's table, checks shared
 * state, decodes each argument into an ArgValue and calls the installed handler. dispatch looks up
 * one index, which addresses both command_specs() and handlers_, and runs run_entry with it in
 * place or as a pool task. handlers_ and state_probes_ are read without a lock, possibly from
 * several threads at once, so add and add_state must be finished before the first dispatch.
 */
#include "ipc/dispatcher.hpp"

#include <cmath>
#include <exception>
#include <limits>

#include <fmt/format.h>

#include "settings/json_read.hpp"

namespace murvelle::ipc {
namespace {

using settings::describe_value;
using settings::invalid_type;
using settings::invalid_value;

// Moves a typed reader's value into the matching ArgValue alternative, or passes its error on
// unchanged, so read_kind can return one type for every kind.
template <class T>
Result<ArgValue> widen(Result<T> r) {
  if (!r) return fail(std::move(r.error()));
  return ArgValue(std::move(*r));
}

// The JSON parser stores a non-negative integer as unsigned, and is_number_integer holds for that
// form too, so the unsigned branch must come first. It compares as uint64_t because converting
// first could wrap a huge value to a negative one. For i32, 3000000000 exceeds 2147483647 and is
// refused there, while -5 takes the second branch. 1.0 matches neither and fails as a wrong type.
Result<ArgValue> read_signed(const settings::Json& v, int64_t min, int64_t max,
                             std::string_view expected) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(max)) return fail(invalid_value(describe_value(v), expected));
    return ArgValue(static_cast<int64_t>(v.get<uint64_t>()));
  }
  if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    if (n < min || n > max) return fail(invalid_value(describe_value(v), expected));
    return ArgValue(n);
  }
  return fail(invalid_type(v, expected));
}

// A JSON number too large for the width would be stored as infinity, which no JSON writer
// can put back in the settings file.
Result<ArgValue> read_finite_f32(const settings::Json& v) {
  auto f = settings::read_f32(v);
  if (!f) return fail(f.error());
  if (!std::isfinite(*f)) return fail(invalid_value(describe_value(v), "a finite f32"));
  return ArgValue(*f);
}

Result<ArgValue> read_finite_f64(const settings::Json& v) {
  auto f = settings::read_f64(v);
  if (!f) return fail(f.error());
  if (!std::isfinite(*f)) return fail(invalid_value(describe_value(v), "a finite f64"));
  return ArgValue(*f);
}

// A name in any letter case, or 1 (trace) to 5 (error); both refusals name the same expectation.
Result<ArgValue> read_log_level(const settings::Json& v) {
  constexpr std::string_view kExpected = "a string or integer representing log level";
  const bool non_negative = v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
  // The sign is tested first because a negative number read as uint64_t would wrap. 0 and 6 are
  // refused here and 3 goes on; strings and negative numbers skip this check and are left to
  // from_json.
  if (non_negative && (v.get<uint64_t>() < 1 || v.get<uint64_t>() > 5))
    return fail(invalid_value(describe_value(v), kExpected));
  return widen(settings::from_json<settings::LogLevel>(v));
}

Result<ArgValue> read_kind(ArgKind kind, settings::Json v) {
  switch (kind) {
    case ArgKind::Bool: return widen(settings::read_bool(std::move(v)));
    case ArgKind::String: return widen(settings::read_string(std::move(v)));
    case ArgKind::U16: return widen(settings::read_unsigned(v, std::numeric_limits<uint16_t>::max(), "u16"));
    case ArgKind::U32: return widen(settings::read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32"));
    case ArgKind::U64: return widen(settings::read_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64"));
    case ArgKind::Size: return widen(settings::read_unsigned(v, std::numeric_limits<uint64_t>::max(), "usize"));
    case ArgKind::I32:
      return read_signed(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), "i32");
    case ArgKind::I64:
      return read_signed(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), "i64");
    case ArgKind::F32: return read_finite_f32(v);
    case ArgKind::F64: return read_finite_f64(v);
    case ArgKind::StringList: return widen(settings::read_string_list(std::move(v)));
    case ArgKind::LogLevel: return read_log_level(v);
    case ArgKind::ModelUnloadTimeout: return widen(settings::from_json<settings::ModelUnloadTimeout>(v));
    case ArgKind::TranscribeAccelerator:
      return widen(settings::from_json<settings::TranscribeAcceleratorSetting>(v));
    case ArgKind::OrtAccelerator: return widen(settings::from_json<settings::OrtAcceleratorSetting>(v));
    case ArgKind::LlmConfig: return widen(settings::LlmConfig::deserialize(std::move(v)));
  }
  return fail("no reader for this argument type");
}

}  // namespace

const ArgValue& Args::value(std::string_view key) const {
  if (spec_) {
    // values_ runs parallel to the spec's args, so index i means the same argument in both. A
    // default-constructed Args has no spec and throws for every key.
    for (size_t i = 0; i < spec_->args.size() && i < values_.size(); ++i)
      if (spec_->args[i].key == key) return values_[i];
  }
  throw std::logic_error("command has no argument `" + std::string(key) + "`");
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}
// Takes command before key, the reverse of invalid_args; both are string views, so swapped
// arguments would still compile.
std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}
std::string bytes_payload(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                     command, key);
}
std::string not_available(std::string_view command) {
  return fmt::format("{} is not available in this build", command);
}
std::string state_not_registered(std::string_view key, std::string_view command) {
  return fmt::format("state `{}` of command `{}` was never registered with the application", key,
                     command);
}
std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

Result<ArgValue> read_arg(const CommandSpec& spec, const ArgSpec& arg, const platform::InvokeRequest& request) {
  // A bytes payload has no keys to look up, so it is refused before the optional test: even an
  // optional argument fails here.
  if (request.raw) return fail(invalid_args(arg.key, spec.name, bytes_payload(spec.name, arg.key)));
  const Json* found = nullptr;
  if (request.args.is_object()) {
    auto it = request.args.find(arg.key);
    if (it != request.args.end()) found = &*it;
  }
  // A payload that is not an object counts as lacking the key. Null stands for absence only where
  // the argument is optional; for a required one it goes on to read_kind, whose reader judges it.
  if (!found || (arg.optional && found->is_null())) {
    if (arg.optional) return ArgValue(std::monostate{});
    return fail(invalid_args(arg.key, spec.name, missing_key(spec.name, arg.key)));
  }
  auto value = read_kind(arg.kind, settings::Json(*found));
  if (!value) return fail(invalid_args(arg.key, spec.name, value.error()));
  return value;
}

// Holds the shell weakly, so the dispatcher does not keep it alive. handlers_ gets one empty slot
// per manifest entry, which makes an index from find_command valid for it.
Dispatcher::Dispatcher(std::shared_ptr<platform::Shell> app, size_t async_threads)
    : app_(app), handlers_(command_specs().size()),
      pool_(std::make_unique<platform::TaskPool>(async_threads, "ipc-async", kMaxAsyncThreads)) {}

Dispatcher::~Dispatcher() { shutdown(); }

void Dispatcher::shutdown() {
  if (pool_) pool_->shutdown();
}

Result<void> Dispatcher::add(std::string_view name, Handler handler) {
  const int index = find_command(name);
  if (index < 0) return fail(fmt::format("{} is not a command of the manifest", name));
  if (handlers_[index]) return fail(fmt::format("{} has a handler already", name));
  handlers_[index] = std::move(handler);
  return {};
}

bool Dispatcher::has_handler(std::string_view name) const {
  const int index = find_command(name);
  return index >= 0 && handlers_[index];
}

// A key passes only if a probe was added for it, the shell is still alive and the probe finds the
// manager. With several probes under one key the last decides, as the scan does not stop at a
// match.
Result<void> Dispatcher::check_state(const CommandSpec& spec) const {
  auto app = app_.lock();
  for (std::string_view key : spec.state) {
    bool registered = false;
    for (const auto& [probe_key, probe] : state_probes_)
      if (probe_key == key) registered = app && probe(*app);
    if (!registered) return fail(state_not_registered(key, spec.name));
  }
  return {};
}

void Dispatcher::run_entry(int index, const platform::InvokeRequest& request,
                           const platform::InvokeReply& reply) const {
  const CommandSpec& spec = command_specs()[index];
  const Handler& handler = handlers_[index];
  try {
    // Without a handler the state check is skipped but the arguments are still read, so a
    // malformed call gets its argument error and a well-formed one the not-available reply below.
    if (handler) {
      if (auto ok = check_state(spec); !ok) return reply(fail(ok.error()));
    }
    std::vector<ArgValue> values;
    values.reserve(spec.args.size());
    for (const ArgSpec& arg : spec.args) {
      auto value = read_arg(spec, arg, request);
      if (!value) return reply(fail(value.error()));
      values.push_back(std::move(*value));
    }
    if (!handler) return reply(fail(not_available(spec.name)));
    // The lock keeps the shell alive until the handler has returned; a command without state keys
    // learns here that it is gone.
    auto app = app_.lock();
    if (!app) return reply(fail(fmt::format("{} arrived after the application ended", spec.name)));
    Result<Json> result = handler(*app, request.window_label, Args(&spec, std::move(values)));
    if (result && spec.result == ResultKind::Nothing) result = Json(nullptr);
    reply(std::move(result));
  } catch (const std::exception& e) {
    reply(fail(fmt::format("{} failed: {}", spec.name, e.what())));
  } catch (...) {
    reply(fail(fmt::format("{} failed", spec.name)));
  }
}

bool Dispatcher::dispatch(platform::InvokeRequest request, platform::InvokeReply reply) {
  const int index = find_command(request.command);
  if (index < 0) return false;
  if (!command_specs()[index].on_pool) {
    run_entry(index, request, reply);
    return true;
  }
  // The task owns the request and a copy of reply, because this call's parameters end with it; the
  // original reply stays here for a refused post. The refusal takes its name from the table since
  // request has been moved from.
  auto task = [this, index, request = std::move(request), reply]() { run_entry(index, request, reply); };
  if (!pool_->post(std::move(task)))
    reply(fail(fmt::format("{} arrived while the application is closing", command_specs()[index].name)));
  return true;
}

}  // namespace murvelle::ipc
