#pragma once
// The enumerated settings. Each value is stored as a short lower-case name; the
// variant name is what diagnostic text shows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "utils/result.hpp"

namespace murvelle::settings {

enum class SoundTheme : uint8_t { Marimba, Pop, Custom };
enum class OverlayPosition : uint8_t { Top, Bottom };
enum class LogLevel : uint8_t { Trace, Debug, Info, Warn, Error };
enum class ModelUnloadTimeout : uint8_t { Never, Immediately, Min2, Min5, Min10, Min15, Hour1, Sec15 };
enum class RecordingRetentionPeriod : uint8_t { Never, PreserveLimit, Days3, Weeks2, Months3 };
enum class PasteMethod : uint8_t { CtrlV, Direct, None, ShiftInsert, CtrlShiftV, ExternalScript };
enum class ClipboardHandling : uint8_t { DontModify, CopyToClipboard };
enum class AutoSubmitKey : uint8_t { Enter, CtrlEnter, CmdEnter };
enum class Theme : uint8_t { System, Light, Dark };
enum class KeyboardImplementation : uint8_t { ShellGlobalShortcut, TovikKeys };
enum class TranscriptionSource : uint8_t { Local, Api };
enum class TypingTool : uint8_t { Auto, Wtype, Kwtype, Dotool, Ydotool, Xdotool };
enum class TranscribeAcceleratorSetting : uint8_t { Auto, Cpu, Gpu };
enum class OrtAcceleratorSetting : uint8_t { Auto, Cpu, Cuda, Directml, Rocm };
enum class OverlayStyle : uint8_t { None, Minimal, Live };
enum class LlmProviderType : uint8_t { Gemini, GeminiLive, Groq, Whisper, Elevenlabs, Deepgram, Assemblyai, Custom };

// Stored names in variant order.
template <class E>
struct EnumNames;

#define MURVELLE_ENUM_NAMES(E, N, ...)                                     \
  template <>                                                              \
  struct EnumNames<E> {                                                    \
    static constexpr std::array<std::string_view, N> stored{__VA_ARGS__}; \
  };
MURVELLE_ENUM_NAMES(SoundTheme, 3, "marimba", "pop", "custom")
MURVELLE_ENUM_NAMES(OverlayPosition, 2, "top", "bottom")
MURVELLE_ENUM_NAMES(LogLevel, 5, "trace", "debug", "info", "warn", "error")
MURVELLE_ENUM_NAMES(ModelUnloadTimeout, 8, "never", "immediately", "min2", "min5", "min10", "min15", "hour1", "sec15")
MURVELLE_ENUM_NAMES(RecordingRetentionPeriod, 5, "never", "preserve_limit", "days3", "weeks2", "months3")
MURVELLE_ENUM_NAMES(PasteMethod, 6, "ctrl_v", "direct", "none", "shift_insert", "ctrl_shift_v", "external_script")
MURVELLE_ENUM_NAMES(ClipboardHandling, 2, "dont_modify", "copy_to_clipboard")
MURVELLE_ENUM_NAMES(AutoSubmitKey, 3, "enter", "ctrl_enter", "cmd_enter")
MURVELLE_ENUM_NAMES(Theme, 3, "system", "light", "dark")
MURVELLE_ENUM_NAMES(KeyboardImplementation, 2, "shell_shortcuts", "tovik_keys")
MURVELLE_ENUM_NAMES(TranscriptionSource, 2, "local", "api")
MURVELLE_ENUM_NAMES(TypingTool, 6, "auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool")
MURVELLE_ENUM_NAMES(TranscribeAcceleratorSetting, 3, "auto", "cpu", "gpu")
MURVELLE_ENUM_NAMES(OrtAcceleratorSetting, 5, "auto", "cpu", "cuda", "directml", "rocm")
MURVELLE_ENUM_NAMES(OverlayStyle, 3, "none", "minimal", "live")
MURVELLE_ENUM_NAMES(LlmProviderType, 8, "gemini", "gemini_live", "groq", "whisper", "elevenlabs", "deepgram", "assemblyai", "custom")
#undef MURVELLE_ENUM_NAMES

// The stored name, as the writer puts it in the file and in replies.
template <class E>
constexpr std::string_view to_string(E value) {
  return EnumNames<E>::stored[static_cast<size_t>(value)];
}

// The variant name as diagnostic text shows it: the stored name in PascalCase
// ("ctrl_v" -> "CtrlV", "api" -> "Api").
std::string pascal_case(std::string_view snake);
template <class E>
std::string variant_name(E value) {
  return pascal_case(to_string(value));
}

// The value of a name: a stored name (or a name accepted on reading), else the
// "unknown variant" error. LogLevel ignores letter case.
template <class E>
Result<E> from_name(std::string_view name);

// Reads a stored value: a name as a string, or an object whose single key is the name
// and whose value is null. LogLevel takes a name in any case or an integer 1 (trace)
// to 5 (error) instead, and no object.
template <class E>
Result<E> from_json(const nlohmann::json& value);

template <>
Result<OverlayPosition> from_name<OverlayPosition>(std::string_view name);
template <>
Result<LogLevel> from_name<LogLevel>(std::string_view name);
template <>
Result<LogLevel> from_json<LogLevel>(const nlohmann::json& value);

}  // namespace murvelle::settings
