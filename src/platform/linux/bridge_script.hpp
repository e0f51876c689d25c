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

// Defines window.__MURVELLE_IPC__ for the window `label`, in the top frame only. Every message
// it posts begins with `key`, which no other frame of the page knows: the engine offers the
// message handler to every frame, and only the page's own top frame may drive the commands.
std::string bridge_init_script(const std::string& label, const std::string& key);
// A new key for one window's bridge: 32 random hex digits.
std::string new_bridge_key();

// What the shell hands a page goes back as the answer to one of its own messages: no script
// is built per message. (Calling a function of the page once per message compiled that
// function anew every time, dozens of times a second while recording, and the engine's young
// collections kept those copies in its old generation until its next full collection.)
//
// Every answer goes to the page as the text of the reply's error message, marked with
// kBridgeAnswerMark so that the page tells it from an error of the engine's own: a reply's value
// would have to be made in the engine's own script context, which the engine tears down and
// makes anew on its own schedule (see ScriptReply). The page's promise then settles with the
// text after the mark.
inline constexpr std::string_view kBridgeAnswerMark = "murvelle-answer:";
std::string bridge_answer_text(std::string_view text);
//
// A command's answer: "1" (done) or "0" (refused), then "j" and the value as JSON text, or "b"
// and the value's bytes (a JSON binary value) as base64, which the page makes an ArrayBuffer.
std::string bridge_reply(const Result<Json>& result);
// A page waits for events with this command; the answer is bridge_event_batch of every event
// sent to it since its last wait, and the page then waits again.
inline constexpr const char* kBridgeEventsCommand = "plugin:event|next";
// One event: the JSON text [name, value], or [name, base64, 1] for bytes.
std::string bridge_event(const std::string& event, const Json& payload);
// Events in the order they were sent, as one JSON array text.
std::string bridge_event_batch(const std::vector<std::string>& events);

// Deeper messages are refused before any value is built: copies and conversions of a JSON
// value recurse, and no real argument comes near this.
inline constexpr size_t kBridgeMaxDepth = 256;

// Longer messages are refused before anything else is done with them: a command's arguments
// are settings texts of at most 256 KiB each (1.5 MiB escaped), a few per message at most, and
// reading a message of tens of megabytes took seconds before its refusal.
inline constexpr size_t kBridgeMaxMessageBytes = size_t{8} << 20;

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
// U+FFFD. Fails only when no id can be read, so every request with an id gets its answer. A
// message longer than kBridgeMaxMessageBytes is refused from its id and command name alone.
Result<BridgeMessage> parse_bridge_message(std::string_view text);

// True for pages served from our own scheme.
bool is_app_page_uri(std::string_view uri);

}  // namespace murvelle::platform
