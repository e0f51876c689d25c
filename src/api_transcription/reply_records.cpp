// One schema-driven SAX reader for every reply record: the DOM readers keep the last of two
// equal keys and forget positions, and both matter here.
#include "api_transcription/reply_records.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <variant>

#include <nlohmann/json.hpp>

#include "utils/counting_iterator.hpp"

namespace murvelle::api_transcription {
namespace {

using json = nlohmann::json;

// OptionalText is the one type whose key may be missing or null; the other three must be present
// with a value of their own kind.
enum class Type { Text, OptionalText, Record, RecordList };

struct Schema;
// One key the reader looks for. `record` is dereferenced only for Record and RecordList, so a text
// field may leave it null.
struct Field {
  std::string_view name;
  Type type;
  const Schema* record = nullptr;  // Record and RecordList
};
// The name shows up only in messages, as in "expected struct Choice". A field's position in
// `fields` is also its bit in Frame::seen, so a schema can hold at most 32 fields.
struct Schema {
  std::string_view name;
  std::span<const Field> fields;
};

// Declared ahead because the field tables point at the schemas of nested records, while those
// schemas are defined below from the tables.
extern const Schema kResponseMessage, kChoice, kAlternative, kChannel, kResults;
constexpr Field kMessageFields[] = {{"content", Type::OptionalText}};
constexpr Field kChoiceFields[] = {{"message", Type::Record, &kResponseMessage}};
constexpr Field kChatFields[] = {{"choices", Type::RecordList, &kChoice}};
constexpr Field kTextFields[] = {{"text", Type::Text}};
constexpr Field kAlternativeFields[] = {{"transcript", Type::Text}};
constexpr Field kChannelFields[] = {{"alternatives", Type::RecordList, &kAlternative}};
constexpr Field kResultsFields[] = {{"channels", Type::RecordList, &kChannel}};
constexpr Field kDeepgramFields[] = {{"results", Type::Record, &kResults}};
constexpr Field kUploadFields[] = {{"upload_url", Type::Text}};
constexpr Field kTranscriptFields[] = {
    {"id", Type::Text}, {"status", Type::Text}, {"error", Type::OptionalText}, {"text", Type::OptionalText}};

const Schema kResponseMessage{"ResponseMessage", kMessageFields};
const Schema kChoice{"Choice", kChoiceFields};
const Schema kChat{"ChatCompletionResponse", kChatFields};
// This schema and the next share one field table and differ only in the name a type error shows.
const Schema kWhisper{"WhisperTranscriptionResponse", kTextFields};
const Schema kElevenLabs{"ElevenLabsTranscriptionResponse", kTextFields};
const Schema kAlternative{"DeepgramAlternative", kAlternativeFields};
const Schema kChannel{"DeepgramChannel", kChannelFields};
const Schema kResults{"DeepgramResults", kResultsFields};
const Schema kDeepgram{"DeepgramResponse", kDeepgramFields};
const Schema kUpload{"AssemblyAIUploadResponse", kUploadFields};
const Schema kTranscript{"AssemblyAITranscriptResponse", kTranscriptFields};

struct Null {};
struct ObjectStart {};
struct ArrayStart {};
using Value = std::variant<Null, bool, int64_t, uint64_t, double, std::string, ObjectStart, ArrayStart>;

// Names the offending value for a type error. Strings are dumped as JSON, with quotes and escapes,
// so a message can carry text from the reply; callers pass it through without_key.
std::string describe(const Value& v) {
  struct {
    std::string operator()(Null) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(double d) const { return fmt::format("floating point `{}`", d); }
    std::string operator()(const std::string& s) const { return fmt::format("string {}", json(s).dump()); }
    std::string operator()(ObjectStart) const { return "map"; }
    std::string operator()(ArrayStart) const { return "sequence"; }
  } visitor;
  return std::visit(visitor, v);
}

// Builds a DOM of the listed keys only, checked against the schema as it goes.
class Reader {
 public:
  // `consumed` points at a pointer that the input iterators share, which is how fail_here knows
  // how far parsing has come. The text, that pointer and the schema must outlive the reader.
  Reader(std::string_view text, const char** consumed, const Schema& root)
      : text_(text), consumed_(consumed), root_(root) {}

  // These handlers are the SAX interface nlohmann calls. Scalars and container starts all go
  // through value(), and returning false stops the parse at once.
  bool null() { return value(Null{}); }
  bool boolean(bool b) { return value(b); }
  bool number_integer(json::number_integer_t i) { return number(int64_t{i}); }
  bool number_unsigned(json::number_unsigned_t u) { return number(uint64_t{u}); }
  bool number_float(json::number_float_t d, const std::string&) { return number(double{d}); }
  bool string(std::string& s) { return value(std::move(s)); }
  // Part of the interface the parser demands; JSON text has no binary values.
  bool binary(json::binary_t&) { return fail_here("invalid type: byte array"); }
  bool start_object(std::size_t) { return value(ObjectStart{}); }
  bool start_array(std::size_t) { return value(ArrayStart{}); }

  // Decides what happens to the value that follows: a listed key leaves its index in `pending`, an
  // unknown one leaves -1 so that the value is skipped. Only listed keys are checked for
  // duplicates.
  bool key(std::string& k) {
    Frame& top = stack_.back();
    if (top.kind == Frame::Skip) return true;
    top.pending = -1;
    int i = 0;
    for (const Field& f : top.schema->fields) {
      if (f.name == k) {
        // Bit i stands for field i. In the transcript schema "status" is field 1, so its first
        // appearance sets bit 0x2 and a second one finds it set.
        if (top.seen & (1u << i)) return fail_here(fmt::format("duplicate field `{}`", k));
        top.seen |= 1u << i;
        top.pending = i;
        break;
      }
      ++i;
    }
    return true;
  }

  bool end_object() {
    // A copy, since the frame is popped before its schema and bits are read.
    Frame top = stack_.back();
    if (top.kind == Frame::Skip) return end_skip();
    stack_.pop_back();
    int i = 0;
    // Missing fields can be known only when the object closes, so the position in the message is
    // that of the closing brace.
    for (const Field& f : top.schema->fields) {
      if (f.type != Type::OptionalText && !(top.seen & (1u << i)))
        return fail_here(fmt::format("missing field `{}`", f.name));
      ++i;
    }
    if (stack_.empty()) root_done_ = true;
    return true;
  }

  bool end_array() {
    if (stack_.back().kind == Frame::Skip) return end_skip();
    stack_.pop_back();
    return true;
  }

  // Once the root object has closed, the parser can only complain about what follows it, so its
  // own wording is replaced.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    if (root_done_) return fail_here("trailing characters");
    // nlohmann's own position goes; ours is written in the common form below.
    if (auto at = what.find("column "); at != std::string_view::npos)
      if (auto colon = what.find(": ", at); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    return fail_here(std::string(what));
  }

  json take() { return std::move(dom_); }
  const std::string& error() const { return error_; }

 private:
  // One open container. `target` points into the DOM being built, and stays valid because a list
  // grows only after the frame of its previous element has been popped.
  struct Frame {
    enum Kind { Object, List, Skip } kind;
    const Schema* schema = nullptr;  // Object: its own; List: its elements'
    json* target = nullptr;
    uint32_t seen = 0;
    int pending = -1;  // field whose value comes next; -1 skips the value
    int depth = 0;     // Skip: open containers
  };

  // Raises the flag only while the number is handled, so that fail_here corrects the position for
  // numbers and for nothing else.
  bool number(Value v) {
    after_number_ = true;
    const bool ok = value(std::move(v));
    after_number_ = false;
    return ok;
  }

  // Objects and arrays share one counter; the parser has already made sure that brackets pair up.
  bool end_skip() {
    if (--stack_.back().depth == 0) stack_.pop_back();
    return true;
  }

  bool opens(const Value& v) { return std::holds_alternative<ObjectStart>(v) || std::holds_alternative<ArrayStart>(v); }

  // Places a value by the innermost frame. For {"choices":[{"message":{"content":"Hi"}}]} the
  // stack grows to Object, List, Object, Object before "Hi" is stored. A reference to the top
  // frame must not be used after push_back, which may move the stack.
  bool value(Value v) {
    if (stack_.empty()) {
      if (root_done_) return fail_here("trailing characters");
      if (!std::holds_alternative<ObjectStart>(v))
        return wrong_type(v, fmt::format("struct {}", root_.name));
      dom_ = json::object();
      stack_.push_back(Frame{Frame::Object, &root_, &dom_});
      return true;
    }
    Frame& top = stack_.back();
    switch (top.kind) {
      case Frame::Skip:
        // Scalars inside skipped content need no action, and none of that content is checked
        // against a schema.
        if (opens(v)) ++top.depth;
        return true;
      case Frame::List: {
        if (!std::holds_alternative<ObjectStart>(v)) return wrong_type(v, fmt::format("struct {}", top.schema->name));
        json& element = top.target->emplace_back(json::object());
        stack_.push_back(Frame{Frame::Object, top.schema, &element});
        return true;
      }
      case Frame::Object:
        break;
    }
    if (top.pending < 0) {
      // The container just opened counts as depth 1. For the unknown value {"a":[1]} the depth
      // goes 1, 2, 1, 0, and at 0 the frame is popped and the enclosing object goes on.
      if (opens(v)) stack_.push_back(Frame{Frame::Skip, nullptr, nullptr, 0, -1, 1});
      return true;
    }
    const Field& f = *(top.schema->fields.begin() + top.pending);
    // Cleared before the value is handled, so the index is used up by exactly one value.
    top.pending = -1;
    json& object = *top.target;
    switch (f.type) {
      case Type::OptionalText:
        // Null is accepted without storing anything, which makes it look the same as a missing key
        // to optional_text.
        if (std::holds_alternative<Null>(v)) return true;
        [[fallthrough]];
      case Type::Text:
        if (auto* s = std::get_if<std::string>(&v)) {
          object[std::string(f.name)] = std::move(*s);
          return true;
        }
        return wrong_type(v, "a string");
      case Type::Record:
        if (!std::holds_alternative<ObjectStart>(v)) return wrong_type(v, fmt::format("struct {}", f.record->name));
        stack_.push_back(Frame{Frame::Object, f.record, &(object[std::string(f.name)] = json::object())});
        return true;
      case Type::RecordList:
        if (!std::holds_alternative<ArrayStart>(v)) return wrong_type(v, "a sequence");
        stack_.push_back(Frame{Frame::List, f.record, &(object[std::string(f.name)] = json::array())});
        return true;
    }
    return true;
  }

  bool wrong_type(const Value& v, std::string_view expected) {
    return fail_here(fmt::format("invalid type: {}, expected {}", describe(v), expected));
  }

  // Turns the consumed position into line and column, then stops the parse. For {"text":12} the
  // lexer has taken 11 characters, the brace included, when it reports the number; stepping back
  // one gives column 10.
  bool fail_here(const std::string& message) {
    size_t offset = static_cast<size_t>(*consumed_ - text_.data());
    // The lexer reads one character past a number before it reports the number.
    if (after_number_ && offset > 0 &&
        std::string_view("0123456789.eE+-").find(text_[offset - 1]) == std::string_view::npos)
      --offset;
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < offset && i < text_.size(); ++i)
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    error_ = fmt::format("{} at line {} column {}", message, line, offset - line_start);
    return false;
  }

  std::string_view text_;
  const char** consumed_;
  const Schema& root_;
  std::vector<Frame> stack_;
  json dom_;
  // Tells the two cases of an empty stack apart: before the root object and after it.
  bool root_done_ = false;
  bool after_number_ = false;
  std::string error_;

};

// Runs the parser over the body and returns a DOM that already satisfies the schema, so the
// functions below can fetch required keys without testing for them.
Result<json> read(std::string_view body, const Schema& schema) {
  const char* consumed = body.data();
  Reader reader(body, &consumed, schema);
  bool ok = false;
  try {
    ok = json::sax_parse(utils::CountingIterator(body.data(), &consumed),
                         utils::CountingIterator(body.data() + body.size(), &consumed), &reader);
  } catch (const std::exception& e) {
    // Something thrown during the parse becomes an ordinary failure, with the exception's text and
    // no position.
    return fail(e.what());
  }
  if (!ok) return fail(reader.error().empty() ? std::string("invalid JSON") : reader.error());
  return reader.take();
}

std::optional<std::string> optional_text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<ChatCompletionResponse> read_chat_completion_response(std::string_view body) {
  auto dom = read(body, kChat);
  if (!dom) return fail(dom.error());
  ChatCompletionResponse out;
  // The elements are const here, and operator[] on a const object must not be given a missing key;
  // the reader has refused every choice without "message".
  for (const auto& choice : (*dom)["choices"])
    out.choices.push_back(Choice{ResponseMessage{optional_text(choice["message"], "content")}});
  return out;
}

Result<WhisperTranscriptionResponse> read_whisper_response(std::string_view body) {
  auto dom = read(body, kWhisper);
  if (!dom) return fail(dom.error());
  return WhisperTranscriptionResponse{(*dom)["text"].get<std::string>()};
}

Result<ElevenLabsTranscriptionResponse> read_elevenlabs_response(std::string_view body) {
  auto dom = read(body, kElevenLabs);
  if (!dom) return fail(dom.error());
  return ElevenLabsTranscriptionResponse{(*dom)["text"].get<std::string>()};
}

Result<DeepgramResponse> read_deepgram_response(std::string_view body) {
  auto dom = read(body, kDeepgram);
  if (!dom) return fail(dom.error());
  DeepgramResponse out;
  // Empty lists pass the schema, so a reply without channels or alternatives gives empty vectors
  // and the caller has to check before it takes the first.
  for (const auto& channel : (*dom)["results"]["channels"]) {
    DeepgramChannel c;
    for (const auto& alternative : channel["alternatives"])
      c.alternatives.push_back(DeepgramAlternative{alternative["transcript"].get<std::string>()});
    out.results.channels.push_back(std::move(c));
  }
  return out;
}

Result<AssemblyAIUploadResponse> read_assemblyai_upload_response(std::string_view body) {
  auto dom = read(body, kUpload);
  if (!dom) return fail(dom.error());
  return AssemblyAIUploadResponse{(*dom)["upload_url"].get<std::string>()};
}

Result<AssemblyAITranscriptResponse> read_assemblyai_transcript_response(std::string_view body) {
  auto dom = read(body, kTranscript);
  if (!dom) return fail(dom.error());
  return AssemblyAITranscriptResponse{(*dom)["id"].get<std::string>(), (*dom)["status"].get<std::string>(),
                                      optional_text(*dom, "error"), optional_text(*dom, "text")};
}

}  // namespace murvelle::api_transcription
