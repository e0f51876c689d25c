#pragma once
// The commands of the web UI as the build generates them from commands.json: names, argument
// keys and types, result kinds, the async flag and documentation, in the manifest's order.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace murvelle::ipc {

enum class ResultKind : uint8_t { Nothing, Value, Fallible };

// How an argument is read from the JSON payload.
enum class ArgKind : uint8_t {
  Bool,
  String,
  U16,
  U32,
  U64,
  Size,
  I32,
  I64,
  F32,
  F64,
  StringList,
  LogLevel,
  ModelUnloadTimeout,
  TranscribeAccelerator,
  OrtAccelerator,
  LlmConfig,
};

struct ArgSpec {
  std::string_view key;   // camelCase, as the UI sends it
  std::string_view name;  // snake_case, as the handler declares it
  std::string_view type;  // the manifest's notation ("string", "u64", "LogLevel", "list<string>")
  ArgKind kind;
  bool optional;
};

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  // Shared managers the handler takes, by the camelCase key of its parameter.
  std::span<const std::string_view> state;
  ResultKind result;
  std::string_view result_type;  // empty for Nothing
  bool async;
  std::string_view doc;
  // Runs on the pool although the contract declares it synchronous: it waits on a lock that
  // an engine load or transcription can hold for seconds.
  bool on_pool = false;
};

inline constexpr size_t kCommandCount = 127;

// Every command in manifest order.
std::span<const CommandSpec> command_specs();

// Exact byte match: no trimming, no case folding. Narrowed by length first; allocates nothing.
// Returns the index into command_specs(), or -1.
int find_command(std::string_view name);

}  // namespace murvelle::ipc
