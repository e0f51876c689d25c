/*
 * Holds both ends of the text protocol between a page and the shell. The script from
 * bridge_init_script posts the key followed by a JSON object with id, cmd and args;
 * parse_bridge_message reads that JSON without the key. Answers are built by bridge_reply, or by
 * bridge_event and bridge_event_batch for the page's open wait, and bridge_answer_text marks them
 * so that the script can tell them from an engine error. The script and these functions must
 * change together, since each relies on the other's exact layout.
 */
#include "platform/linux/bridge_script.hpp"

#include <cstdio>
#include <random>

#include "utils/base64.hpp"

namespace murvelle::platform {
namespace {

// Page side. Frozen and non-configurable so a page script cannot swap the reply path.
// Every message a page posts is answered through its own promise (see bridge_reply).
constexpr const char* kInitScript = R"JS((function () {
  if (window.__MURVELLE_IPC__) return;
  var listeners = new Map();
  var nextId = 1;
  var waiting = false;
  var MARK = __ANSWER__;
  var KEY = __KEY__;
  // A message the shell refuses for its size is refused here, before the engine hands it
  // over (which took it seconds for tens of megabytes); the text is the shell's own.
  var maxBytes = __MAX_BYTES__;
  function utf8Length(text) {
    var n = 0;
    for (var at = 0; at < text.length; at++) {
      var c = text.charCodeAt(at);
      n += c < 0x80 ? 1 : c < 0x800 || (c >= 0xD800 && c <= 0xDFFF) ? 2 : 3;
    }
    return n;
  }
  // The shell's answer comes as the marked message of a refusal; anything else is the engine's.
  function post(cmd, args) {
    var text = JSON.stringify({ id: nextId++, cmd: cmd, args: args === undefined ? {} : args });
    if (text.length > maxBytes)
      throw new Error('invalid args `args` for command `' + cmd + '`: the message is ' + utf8Length(text) +
                      ' bytes, at most ' + maxBytes);
    return window.webkit.messageHandlers.__HANDLER__.postMessage(KEY + text).then(
      function () { throw new Error('the page got no answer'); },
      function (e) {
        var message = e && typeof e.message === 'string' ? e.message : '';
        if (message.lastIndexOf(MARK, 0) === 0) return message.slice(MARK.length);
        throw e;
      });
  }
  function reason(e) { return e && e.message ? e.message : String(e); }
  function bytes(base64) {
    var s = atob(base64), n = s.length, a = new Uint8Array(n);
    for (var at = 0; at < n; at++) a[at] = s.charCodeAt(at);
    return a.buffer;
  }
  function hear(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (entry) {
      try { entry.handler(payload); } catch (e) { console.error(e); }
    });
  }
  // One wait for events is open while the page listens to any; each answer holds every event
  // sent since the last one, in order.
  function wait() {
    var answer;
    try { answer = post(__EVENTS__); } catch (e) { waiting = false; return; }
    answer.then(function (batch) {
      try {
        JSON.parse(batch).forEach(function (e) { hear(e[0], e.length > 2 ? bytes(e[1]) : e[1]); });
      } finally {
        wait();
      }
    }, function () { waiting = false; });
  }
  var ipc = {
    label: __LABEL__,
    platform: 'linux',
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var answer;
        try { answer = post(cmd, args); } catch (e) { reject(reason(e)); return; }
        answer.then(function (reply) {
          try {
            var value = reply.charAt(1) === 'b' ? bytes(reply.slice(2)) : JSON.parse(reply.slice(2));
            if (reply.charAt(0) === '1') resolve(value); else reject(value);
          } catch (e) {
            reject(reason(e));
          }
        }, function (e) { reject(reason(e)); });
      });
    },
    // The shell sends an event only to pages that said they listen to it: the first
    // listener of a name tells it, the last one gone takes it back.
    listen: function (event, handler) {
      var set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
        ipc.invoke('plugin:event|listen', { event: event, target: { kind: 'Any' } }).catch(function () {});
      }
      if (!waiting) { waiting = true; wait(); }
      var entry = { handler: handler };
      set.add(entry);
      return function () {
        if (!set.delete(entry) || set.size > 0 || listeners.get(event) !== set) return;
        listeners.delete(event);
        ipc.invoke('plugin:event|unlisten', { event: event }).catch(function () {});
      };
    }
  };
  Object.defineProperty(window, '__MURVELLE_IPC__', {
    value: Object.freeze(ipc), writable: false, configurable: false, enumerable: false
  });
})();
)JS";

// Continues the search behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. An empty placeholder would match forever and must not be passed.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Bytes (a file's contents) enter as one base64 text that the page turns into an ArrayBuffer:
// as an array literal of numbers a recording of an hour made a script of hundreds of
// megabytes that the web process took gigabytes to parse.
std::string with_base64(std::string head, const Json::binary_t& bytes, std::string_view tail = {}) {
  // Room for head, base64 and tail is taken at once, so a large text is not copied again as it
  // grows.
  head.reserve(head.size() + utils::base64_length(bytes.size()) + tail.size());
  utils::base64_append(head, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  head += tail;
  return head;
}

}  // namespace

std::string js_literal(const Json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

std::string bridge_init_script(const std::string& label, const std::string& key) {
  std::string script = kInitScript;
  replace_all(script, "__KEY__", js_literal(key));
  replace_all(script, "__LABEL__", js_literal(label));
  // Goes in without quotes, as the script uses it as a property name after a dot; it must be a
  // valid JavaScript identifier.
  replace_all(script, "__HANDLER__", kBridgeHandlerName);
  replace_all(script, "__EVENTS__", js_literal(kBridgeEventsCommand));
  replace_all(script, "__ANSWER__", js_literal(std::string(kBridgeAnswerMark)));
  // The script compares UTF-16 units with this limit and the shell compares bytes. UTF-8 never has
  // fewer bytes than units, so the page refuses nothing the shell would take; a text of two-byte
  // letters just under the limit in units still passes the page and is refused by
  // oversized_message.
  replace_all(script, "__MAX_BYTES__", std::to_string(kBridgeMaxMessageBytes));
  return script;
}

// Joins four 32-bit random numbers into 32 hex digits. The zero padding keeps the length constant:
// 0x1f gives "0000001f".
std::string new_bridge_key() {
  std::random_device random;
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random()));
    key += digits;
  }
  return key;
}

// The script's post() resolves with what follows the mark and rethrows a refusal without it. The
// text is a bridge_reply for a command or a bridge_event_batch for the wait.
std::string bridge_answer_text(std::string_view text) {
  std::string marked;
  marked.reserve(kBridgeAnswerMark.size() + text.size());
  marked += kBridgeAnswerMark;
  marked += text;
  return marked;
}

// The first character tells success (1) or failure (0), the second how the rest is read: j for
// JSON, b for base64. The number 42 gives 1j42, and the error "busy" gives 0j"busy".
std::string bridge_reply(const Result<Json>& result) {
  if (!result) return "0j" + js_literal(Json(result.error()));
  // Only a value that is binary as a whole takes this way; binary data inside an object or array
  // goes through the JSON dump and does not reach the page as an ArrayBuffer.
  if (result->is_binary()) return with_base64("1b", result->get_binary());
  return "1j" + js_literal(*result);
}

// One event is an array of name and payload. Bytes get a third element, whose presence alone makes
// the script decode the second: the bytes 0, 1, 2 sent as "chunk" give ["chunk","AAEC",1]. Base64
// needs no escaping, so it is quoted directly.
std::string bridge_event(const std::string& event, const Json& payload) {
  if (payload.is_binary()) return with_base64("[" + js_literal(event) + ",\"", payload.get_binary(), "\",1]");
  return "[" + js_literal(event) + "," + js_literal(payload) + "]";
}

// Each element must already be JSON from bridge_event, as nothing is escaped here. An empty list
// gives [], after which the script simply waits again.
std::string bridge_event_batch(const std::vector<std::string>& events) {
  // Two brackets plus a comma for each event, one more than is used: events of 3 and 4 bytes
  // reserve 11 for a result of 10.
  size_t size = 2;
  for (const auto& e : events) size += e.size() + 1;
  std::string batch;
  batch.reserve(size);
  batch += '[';
  for (size_t n = 0; n < events.size(); ++n) {
    if (n) batch += ',';
    batch += events[n];
  }
  batch += ']';
  return batch;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
int escaped_unit(std::string_view text, size_t at) {
  // The length test comes first, so an escape cut off by the end of the text, or a start beyond
  // it, gives -1 without reading outside.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int d = hex_digit(text[i]);
    if (d < 0) return -1;
    unit = unit * 16 + d;
  }
  return unit;
}

// Pages hand over JS strings, which may hold unpaired surrogates; JSON.stringify escapes them
// and a strict JSON reader refuses them. Read each as U+FFFD, as the web platform does.
std::string replace_lone_surrogates(std::string_view text) {
  std::string out;
  // Enough for any input: a replaced escape and its replacement are both six characters long.
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Escapes count only inside strings; everything else is copied for the parser to judge.
    if (!in_string) {
      in_string = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    const int unit = escaped_unit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {  // any other escape, kept as it is
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    // Only a high surrogate can open a pair; a low one met here has no partner before it.
    const int next = unit <= 0xDBFF ? escaped_unit(text, i + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {
      out.append(text.substr(i, 12));
      i += 12;
    } else {
      out += "\\uFFFD";
      i += 6;
    }
  }
  return out;
}

// Builds the message with a depth bound and keeps the id and command name as soon as they
// are read, so that a message that fails later can still be answered.
class BridgeReader : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // Without exceptions, malformed input makes sax_parse return false, and the id read so far can
  // still be used.
  explicit BridgeReader(Json& root) : Base(root, /*allow_exceptions=*/false) {}

  // The base handlers are not virtual. sax_parse is a template and calls those of the type it is
  // given, so each one here has to pass its value on to Base or it would be absent from the
  // result.
  bool null() { return Base::null(); }
  bool boolean(bool v) { return Base::boolean(v); }
  bool number_integer(number_integer_t v) {
    if (at_top("id")) id = v;
    return Base::number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) {
    // An id that does not fit int64_t is stored as 0, which the callers refuse like any id that is
    // not positive. Fractions such as 1.5 get the same treatment below.
    if (at_top("id")) id = v <= static_cast<number_unsigned_t>(INT64_MAX) ? static_cast<int64_t>(v) : 0;
    return Base::number_unsigned(v);
  }
  bool number_float(number_float_t v, const string_t& s) {
    if (at_top("id")) id = 0;
    return Base::number_float(v, s);
  }
  bool string(string_t& v) {
    if (at_top("cmd")) command = v;
    return Base::string(v);
  }
  bool binary(binary_t& v) { return Base::binary(v); }
  // enter() must run first: when it returns false the parser stops, and nothing is built for the
  // level beyond the bound.
  bool start_object(std::size_t n) { return enter() && Base::start_object(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return enter() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(string_t& k) {
    // Depth 1 is the message object itself. The name stays while nested values are read, so at_top
    // also checks the depth: in {"id":[5]} the 5 is not taken for the id.
    if (depth_ == 1) top_key_ = k;
    if (depth_ == 2 && top_key_ == "args" && args_key_.empty()) args_key_ = k;
    return Base::key(k);
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    if (error.empty()) error = e.what();
    return Base::parse_error(position, token, e);
  }

  std::optional<int64_t> id;
  std::optional<std::string> command;
  std::string error;
  bool too_deep = false;
  // The argument whose value went too deep, when the page sent named arguments.
  const std::string& deep_key() const { return args_key_; }

 private:
  bool at_top(std::string_view key) const { return depth_ == 1 && top_key_ == key; }
  // Counts the level being opened; exactly kBridgeMaxDepth open levels are accepted, one more ends
  // the parse.
  bool enter() {
    if (++depth_ <= kBridgeMaxDepth) return true;
    too_deep = true;
    return false;
  }

  size_t depth_ = 0;
  std::string top_key_;
  std::string args_key_;
};

// The id and the command name at the head of a message, read without building any value;
// the reading stops at the arguments.
class MessageHead {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t v) {
    if (key_ == "id") id = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    if (key_ == "id") id = v <= static_cast<number_unsigned_t>(INT64_MAX) ? static_cast<int64_t>(v) : 0;
    return true;
  }
  bool number_float(number_float_t, const string_t&) {
    if (key_ == "id") id = 0;
    return true;
  }
  bool string(string_t& v) {
    if (key_ == "cmd") command = std::move(v);
    return true;
  }
  bool binary(binary_t&) { return false; }
  // Accepts the outer brace and stops at a second object. Arrays stop the reading as well, so id
  // and cmd are found only ahead of any nested value.
  bool start_object(std::size_t) { return !opened_ && (opened_ = true); }
  bool end_object() { return false; }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool key(string_t& k) {
    key_ = std::move(k);
    // Returning false ends the parse. For {"id":7,"cmd":"save","args":... it stops at the name
    // args, so the large part is never read.
    return key_ != "args" && !(id && command);
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }

  std::optional<int64_t> id;
  std::optional<std::string> command;

 private:
  bool opened_ = false;
  std::string key_;
};

// Returns a message with a refusal, not a failure, whenever an id is found, so that the page's
// promise can be answered. The wording matches the script's own size check.
Result<BridgeMessage> oversized_message(std::string_view text) {
  MessageHead head;
  (void)Json::sax_parse(text, &head, nlohmann::json::input_format_t::json, /*strict=*/false);
  // The parse result says nothing useful, as MessageHead normally stops it early; what counts is
  // whether an id was collected.
  if (!head.id || *head.id <= 0) return fail("bridge message is not a JSON object with an id");
  BridgeMessage out;
  out.id = *head.id;
  out.command = head.command.value_or("");
  const std::string reason = "the message is " + std::to_string(text.size()) + " bytes, at most " +
                             std::to_string(kBridgeMaxMessageBytes);
  out.refusal = head.command ? "invalid args `args` for command `" + *head.command + "`: " + reason
                             : "invalid bridge message: " + reason;
  return out;
}

}  // namespace

// Fails only when there is no usable id to answer. With an id, a bad message comes back with
// refusal set, so the caller must look at refusal before using command and args. The size is
// checked before the text is copied or parsed.
Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  if (text.size() > kBridgeMaxMessageBytes) return oversized_message(text);
  Json message;
  BridgeReader reader(message);
  const std::string clean = replace_lone_surrogates(text);
  const bool parsed = Json::sax_parse(clean, &reader, nlohmann::json::input_format_t::json, /*strict=*/true);
  if (!parsed) {
    // The id counts only if it stood before the place where parsing stopped.
    if (!reader.id || *reader.id <= 0) return fail("bridge message is not a JSON object with an id");
    BridgeMessage out;
    out.id = *reader.id;
    out.command = reader.command.value_or("");
    // A handler that stops the parse causes no parse_error call, so the depth case needs its own
    // text.
    const std::string reason = reader.too_deep
                                   ? "nested deeper than " + std::to_string(kBridgeMaxDepth) + " levels"
                                   : reader.error;
    if (reader.command) {
      const std::string key = reader.deep_key().empty() || !reader.too_deep ? "args" : reader.deep_key();
      out.refusal = "invalid args `" + key + "` for command `" + *reader.command + "`: " + reason;
    } else {
      out.refusal = "invalid bridge message: " + reason;
    }
    return out;
  }
  if (!message.is_object()) return fail("bridge message is not a JSON object");
  const auto id = message.find("id");
  // Unsigned numbers pass is_number_integer too; one above INT64_MAX turns negative in get and is
  // refused here.
  if (id == message.end() || !id->is_number_integer() || id->get<int64_t>() <= 0)
    return fail("bridge message has no positive integer id");
  BridgeMessage out;
  out.id = id->get<int64_t>();
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    out.refusal = "invalid bridge message: no command name";
    return out;
  }
  out.command = cmd->get<std::string>();
  const auto args = message.find("args");
  // The handler gets an object even when the page sent no arguments. Other types, such as an
  // array, pass through unchanged.
  if (args == message.end() || args->is_null()) {
    out.args = Json::object();
  } else {
    out.args = std::move(*args);
  }
  return out;
}

// Comparing up to and including :// keeps out a longer scheme that merely begins with the same
// letters. A shorter uri just compares unequal; letter case matters.
bool is_app_page_uri(std::string_view uri) {
  const std::string prefix = std::string(kAssetScheme) + "://";
  return uri.substr(0, prefix.size()) == prefix;
}

}  // namespace murvelle::platform
