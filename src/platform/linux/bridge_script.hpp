#pragma once
// The page side of the command bridge and the scripts the back end evaluates in a page.
// Every value reaches the page as a JSON literal (ASCII only, invalid UTF-8 replaced),
// never as unescaped text; bytes (a JSON binary value) as an ArrayBuffer made from base64.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"

namespace murvelle::platform {

// Script-message handler name: window.webkit.messageHandlers.<name>.
inline constexpr const char* kBridgeHandlerName = "murvelle";

std::string js_literal(const Json& value);

// Defines window.__MURVELLE_IPC__ for the window `label`.
std::string bridge_init_script(const std::string& label);
std::string bridge_reply_script(int64_t id, const Result<Json>& result);
std::string bridge_event_script(const std::string& event, const Json& payload);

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
