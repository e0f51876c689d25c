#pragma once
// The page side of the command bridge and what the back end hands a page. Every value reaches
// the page as JSON text (ASCII only, invalid UTF-8 replaced) that the page parses, never as
// script; bytes (a JSON binary value) as an ArrayBuffer made from base64.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell.hpp"

namespace murvelle::platform {

// Script-message handler name: window.webkit.messageHandlers.<name>.
inline constexpr const char* kBridgeHandlerName = "murvelle";

std::string js_literal(const Json& value);

// Defines window.__MURVELLE_IPC__ for the window `label`.
std::string bridge_init_script(const std::string& label);

// An event or a reply for a page: the arguments of one function whose body never changes
// (kPageDeliveryBody). A script of its own per message grew the web process by what the
// engine keeps of every distinct source it compiled, dozens of messages per dictation.
struct PageDelivery {
  bool reply = false;
  std::string event;  // an event's name as JSON text
  int64_t id = 0;     // the request a reply answers
  bool ok = true;     // whether that request succeeded
  std::string value;  // the payload as JSON text, or as base64 when `bytes`
  bool bytes = false;
};
// The body, called with the named texts of page_delivery_arguments (the shell's call takes
// strings; booleans it refuses).
extern const char* const kPageDeliveryBody;
std::vector<std::pair<const char*, std::string>> page_delivery_arguments(const PageDelivery& message);
PageDelivery bridge_reply(int64_t id, const Result<Json>& result);
PageDelivery bridge_event(const std::string& event, const Json& payload);

// Deeper messages are refused before any value is built: copies and conversions of a JSON
// value recurse, and no real argument comes near this.
inline constexpr size_t kBridgeMaxDepth = 256;

struct BridgeMessage {
  int64_t id = 0;
  std::string command;
  Json args;  // an object when the page sent none
  // Set when the id was read but the rest of the message was not: the request is answered
  // with this error instead of being dispatched.
  std::optional<std::string> refusal;
};
// Parses the text a page posts: {"id": <positive integer>, "cmd": <string>, "args"?: ...}.
// Unpaired UTF-16 surrogate escapes (what JSON.stringify makes of a lone surrogate) read as
// U+FFFD. Fails only when no id can be read, so every request with an id gets its answer.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// True for pages served from our own scheme.
bool is_app_page_uri(std::string_view uri);

}  // namespace murvelle::platform
