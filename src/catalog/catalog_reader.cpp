// Strict reader of catalog.json: read keys may not repeat, required keys must
// be there, types are checked; unknown keys are skipped whatever they hold.
#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "catalog/catalog.hpp"
#include "utils/counting_iterator.hpp"

namespace murvelle::catalog {

namespace {

using utils::CountingIterator;

// Says what the innermost open object or array holds, and so how key() and value() treat the next
// event. Skip marks a container under a key the reader does not know, and everything nested inside
// it.
enum class Frame { Root, Mirrors, Models, Model, Caps, Languages, Files, File, Skip };

// Read keys of each object, in the order missing ones are reported.
constexpr std::array<std::string_view, 2> kRootKeys = {"mirrors", "models"};
// A name's position here is also its bit in Level::seen and its ModelKey number, so the array and
// the enum must be changed together and in the same order.
constexpr std::array<std::string_view, 13> kModelKeys = {"id",
                                                         "revision",
                                                         "name",
                                                         "architecture",
                                                         "description",
                                                         "languages",
                                                         "capabilities",
                                                         "speed_score",
                                                         "accuracy_score",
                                                         "files",
                                                         "default_quant",
                                                         "recommended",
                                                         "recommended_rank"};
constexpr std::array<std::string_view, 3> kCapsKeys = {"streaming", "translate", "lang_detect"};
constexpr std::array<std::string_view, 4> kFileKeys = {"filename", "quant", "size_bytes", "sha256"};

// In this enum and the three below, each enumerator equals the index of its name in the matching
// key array. key() stores that index in pending, and the *_value methods switch on it.
enum RootKey { kMirrors, kModels };
enum ModelKey {
  kId,
  kRevision,
  kName,
  kArchitecture,
  kDescription,
  kLanguages,
  kCapabilities,
  kSpeed,
  kAccuracy,
  kFilesKey,
  kDefaultQuant,
  kRecommended,
  kRank
};
enum CapsKey { kStreaming, kTranslate, kLangDetect };
enum FileKey { kFilename, kQuant, kSize, kSha256 };

// k must stay below 32 to fit the mask; the longest key table has 13 names.
constexpr std::uint32_t bit(int k) { return 1u << k; }
// mirrors may be absent, which leaves the list empty.
constexpr std::uint32_t kRootRequired = bit(kModels);
// The other model keys may be missing and then keep the defaults of CatalogModel: no value for the
// optionals, false for recommended.
constexpr std::uint32_t kModelRequired = bit(kId) | bit(kName) | bit(kDescription) |
                                         bit(kLanguages) | bit(kCapabilities) | bit(kFilesKey);
constexpr std::uint32_t kCapsRequired = bit(kStreaming) | bit(kTranslate) | bit(kLangDetect);
// sha256 is the one file key that may be left out.
constexpr std::uint32_t kFileRequired = bit(kFilename) | bit(kQuant) | bit(kSize);

// Empty tags that let null and the start of a container travel through value() like any scalar, so
// type checks happen in one place.
struct Null {};
struct ObjectStart {};
struct ArrayStart {};
using Value = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string,
                           ObjectStart, ArrayStart>;

// Names the value that was found, for error messages: true gives "boolean `true`", while a
// container gives just "map" or "sequence".
std::string describe(const Value& v) {
  struct {
    std::string operator()(Null) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(std::int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(std::uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(double d) const { return fmt::format("floating point `{}`", d); }
    std::string operator()(const std::string& s) const { return fmt::format("string \"{}\"", s); }
    std::string operator()(ObjectStart) const { return "map"; }
    std::string operator()(ArrayStart) const { return "sequence"; }
  } visitor;
  return std::visit(visitor, v);
}

// SAX handler for nlohmann::json; returning false from a callback stops the parse. key() notes
// which field comes next, value() stores it or opens a new Level, and end_object() checks the
// finished object and moves it into its parent: file_ into model_.files, model_ into
// catalog_.models.
class Reader {
 public:
  using json = nlohmann::json;

  // Both the text and the pointer behind consumed must outlive the reader, since fail_here
  // subtracts one from the other to find the error position.
  Reader(std::string_view text, const char** consumed) : text_(text), consumed_(consumed) {}

  // SAX interface.
  bool null() { return value(Null{}); }
  bool boolean(bool b) { return value(b); }
  bool number_integer(json::number_integer_t i) { return number(std::int64_t{i}); }
  bool number_unsigned(json::number_unsigned_t u) { return number(std::uint64_t{u}); }
  bool number_float(json::number_float_t d, const std::string&) { return number(double{d}); }
  // The parser lets a handler move from this string, so no copy is made.
  bool string(std::string& s) { return value(std::move(s)); }
  bool binary(json::binary_t&) { return fail_here("invalid type: byte array"); }
  bool start_object(std::size_t) { return value(ObjectStart{}); }
  bool start_array(std::size_t) { return value(ArrayStart{}); }
  bool key(std::string& k);
  bool end_object();
  bool end_array();
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex);

  // Leaves catalog_ moved from, so call it once, after a successful parse.
  ModelCatalog take() { return std::move(catalog_); }
  const std::string& error() const { return error_; }

 private:
  // One open object or array. Bit i of seen is set once the i-th name of the object's key table
  // has been read; arrays leave seen and pending unused.
  struct Level {
    Frame frame;
    std::uint32_t seen = 0;
    int pending = -1;  // read key whose value comes next; -1 skips it
  };

  bool value(Value v);
  // The lexer reads one character past a number before it reports it.
  bool number(Value v) {
    // Set only while value() runs, so that fail_here corrects the position for numbers and for
    // nothing else.
    after_number_ = true;
    const bool ok = value(std::move(v));
    after_number_ = false;
    return ok;
  }
  bool root_value(int key, Value& v);
  bool model_value(int key, Value& v);
  bool caps_value(int key, Value& v);
  bool file_value(int key, Value& v);
  bool check_required(std::uint32_t seen, std::uint32_t required, const std::string_view* names,
                      std::size_t count);

  // Turns the count of characters consumed so far into a line and column and stores the message.
  // Lines count from 1; the column is the number of characters consumed on that line. It returns
  // false so callers can return its result directly and stop the parse.
  bool fail_here(const std::string& message) {
    std::size_t offset = static_cast<std::size_t>(*consumed_ - text_.data());
    // Steps back only if the last character read cannot belong to a number. In {"models":5} the
    // lexer has read 12 characters, the last being }, so the error is placed at column 11. A
    // number that ends the text has no such extra character and keeps its offset.
    if (after_number_ && offset > 0 &&
        std::string_view("0123456789.eE+-").find(text_[offset - 1]) == std::string_view::npos) {
      --offset;
    }
    std::size_t line = 1;
    std::size_t line_start = 0;
    // Only newlines before the corrected offset count, so a number followed directly by a line
    // break is still reported on its own line.
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    error_ = fmt::format("{} at line {} column {}", message, line, offset - line_start);
    return false;
  }
  bool wrong_type(const Value& v, std::string_view expected) {
    return fail_here(fmt::format("invalid type: {}, expected {}", describe(v), expected));
  }
  void push(Frame f) { stack_.push_back(Level{f}); }

  // Values of the kinds the catalogue uses; false means a type error was set.
  bool take_string(Value& v, std::string& out) {
    // Moves the text out of v, which must not be read again after success.
    if (auto* s = std::get_if<std::string>(&v)) {
      out = std::move(*s);
      return true;
    }
    return wrong_type(v, "a string");
  }
  // A null and an absent key end up the same: no value.
  bool take_opt_string(Value& v, std::optional<std::string>& out) {
    if (std::holds_alternative<Null>(v)) {
      out.reset();
      return true;
    }
    std::string s;
    if (!take_string(v, s)) return false;
    out = std::move(s);
    return true;
  }
  bool take_bool(Value& v, bool& out) {
    if (auto* b = std::get_if<bool>(&v)) {
      out = *b;
      return true;
    }
    return wrong_type(v, "a boolean");
  }
  // Scores written without a decimal point arrive as integers, so 5, -5 and 5.0 are all accepted
  // and narrowed to float.
  bool take_opt_float(Value& v, std::optional<float>& out) {
    if (std::holds_alternative<Null>(v))
      out.reset();
    else if (auto* d = std::get_if<double>(&v))
      out = static_cast<float>(*d);
    else if (auto* u = std::get_if<std::uint64_t>(&v))
      out = static_cast<float>(*u);
    else if (auto* i = std::get_if<std::int64_t>(&v))
      out = static_cast<float>(*i);
    else
      return wrong_type(v, "f32");
    return true;
  }
  // The parser reports an integer without a minus sign as unsigned, so a signed value here is a
  // negative one and fails as out of range rather than as a wrong type. With T = uint32_t,
  // 4294967295 is stored and 4294967296 fails. A number such as 3.0 arrives as a double and is a
  // type error.
  template <class T>
  bool take_unsigned(Value& v, T& out, std::string_view name) {
    if (auto* u = std::get_if<std::uint64_t>(&v)) {
      if (*u <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(*u);
        return true;
      }
      return fail_here(fmt::format("invalid value: {}, expected {}", describe(v), name));
    }
    if (std::holds_alternative<std::int64_t>(v)) {
      return fail_here(fmt::format("invalid value: {}, expected {}", describe(v), name));
    }
    return wrong_type(v, name);
  }

  std::string_view text_;
  const char** consumed_;
  // Open containers, innermost last; each start event that is accepted pushes one level and each
  // end event pops one.
  std::vector<Level> stack_;
  bool root_seen_ = false;
  bool after_number_ = false;
  ModelCatalog catalog_;
  // The model and file being filled. One of each is enough, because a model cannot contain another
  // model nor a file another file.
  CatalogModel model_;
  QuantFile file_;
  std::string error_;
};

// Looks the key up in the table of the current object and leaves its index in pending for value().
// In a model, "files" is index 9, so bit 512 is set in seen and pending becomes 9.
bool Reader::key(std::string& k) {
  Level& top = stack_.back();
  // Keys inside a skipped object are not looked up, so repeats there are accepted.
  if (top.frame == Frame::Skip) return true;
  const std::string_view* names = nullptr;
  std::size_t count = 0;
  switch (top.frame) {
    case Frame::Root:
      names = kRootKeys.data();
      count = kRootKeys.size();
      break;
    case Frame::Model:
      names = kModelKeys.data();
      count = kModelKeys.size();
      break;
    case Frame::Caps:
      names = kCapsKeys.data();
      count = kCapsKeys.size();
      break;
    case Frame::File:
      names = kFileKeys.data();
      count = kFileKeys.size();
      break;
    default:
      break;
  }
  // Stays -1 when no name matches, which tells value() to skip whatever follows.
  top.pending = -1;
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] != k) continue;
    // Null counts as a value here too: a key given first as null and then again is still a
    // duplicate.
    if (top.seen & bit(static_cast<int>(i))) {
      return fail_here(fmt::format("duplicate field `{}`", k));
    }
    top.seen |= bit(static_cast<int>(i));
    top.pending = static_cast<int>(i);
    break;
  }
  return true;
}

// Handles every scalar and every container start. Array elements are decided by the frame alone;
// values in objects go by the key that key() left in pending.
bool Reader::value(Value v) {
  const bool opens =
      std::holds_alternative<ObjectStart>(v) || std::holds_alternative<ArrayStart>(v);
  if (stack_.empty()) {
    if (root_seen_) return fail_here("trailing characters");
    // The top level must be an object; an array or a scalar is refused before anything is stored.
    if (!std::holds_alternative<ObjectStart>(v)) return wrong_type(v, "struct ModelCatalog");
    root_seen_ = true;
    push(Frame::Root);
    return true;
  }
  // push() may reallocate stack_ and leave this reference dangling, so every branch returns right
  // after pushing.
  Level& top = stack_.back();
  switch (top.frame) {
    case Frame::Skip:
      // Nested containers need a level of their own, or their end event would pop the wrong one.
      if (opens) push(Frame::Skip);
      return true;
    case Frame::Mirrors: {
      std::string s;
      if (!take_string(v, s)) return false;
      catalog_.mirrors.push_back(std::move(s));
      return true;
    }
    case Frame::Languages: {
      std::string s;
      if (!take_string(v, s)) return false;
      model_.languages.push_back(std::move(s));
      return true;
    }
    case Frame::Models:
      if (!std::holds_alternative<ObjectStart>(v)) return wrong_type(v, "struct CatalogModel");
      // Starts from defaults, so optional fields left out of this model cannot carry over from
      // earlier input.
      model_ = CatalogModel{};
      push(Frame::Model);
      return true;
    case Frame::Files:
      if (!std::holds_alternative<ObjectStart>(v)) return wrong_type(v, "struct QuantFile");
      file_ = QuantFile{};
      push(Frame::File);
      return true;
    default:
      break;
  }
  const int key = top.pending;
  // Taken before the value is stored, so the level is back to -1 when a nested container closes
  // and the next key arrives.
  top.pending = -1;
  // An unread key: a scalar is dropped here, and a container is followed to its end under Skip.
  if (key < 0) {
    if (opens) push(Frame::Skip);
    return true;
  }
  switch (top.frame) {
    case Frame::Root:
      return root_value(key, v);
    case Frame::Model:
      return model_value(key, v);
    case Frame::Caps:
      return caps_value(key, v);
    case Frame::File:
      return file_value(key, v);
    default:
      return true;
  }
}

// Both root keys must hold arrays, and null is refused. Only the frame is pushed; the elements
// come later through value().
bool Reader::root_value(int key, Value& v) {
  if (!std::holds_alternative<ArrayStart>(v)) return wrong_type(v, "a sequence");
  push(key == kMirrors ? Frame::Mirrors : Frame::Models);
  return true;
}

// Scalars go straight into model_. For languages, files and capabilities only the opening is
// checked here, and later events fill them under the pushed frame.
bool Reader::model_value(int key, Value& v) {
  switch (key) {
    case kId:
      return take_string(v, model_.id);
    case kRevision:
      return take_opt_string(v, model_.revision);
    case kName:
      return take_string(v, model_.name);
    case kArchitecture:
      return take_opt_string(v, model_.architecture);
    case kDescription:
      return take_string(v, model_.description);
    case kDefaultQuant:
      return take_opt_string(v, model_.default_quant);
    case kSpeed:
      return take_opt_float(v, model_.speed_score);
    case kAccuracy:
      return take_opt_float(v, model_.accuracy_score);
    case kRecommended:
      return take_bool(v, model_.recommended);
    case kRank: {
      if (std::holds_alternative<Null>(v)) {
        model_.recommended_rank.reset();
        return true;
      }
      // Read into a plain integer first, so the optional is set only when the number fits.
      std::uint32_t rank = 0;
      if (!take_unsigned(v, rank, "u32")) return false;
      model_.recommended_rank = rank;
      return true;
    }
    case kLanguages:
      if (!std::holds_alternative<ArrayStart>(v)) return wrong_type(v, "a sequence");
      model_.languages.clear();
      push(Frame::Languages);
      return true;
    case kFilesKey:
      if (!std::holds_alternative<ArrayStart>(v)) return wrong_type(v, "a sequence");
      model_.files.clear();
      push(Frame::Files);
      return true;
    // Null is not accepted, and the three flags inside are checked for presence when the object
    // closes.
    case kCapabilities:
      if (!std::holds_alternative<ObjectStart>(v)) return wrong_type(v, "struct CatalogCaps");
      model_.capabilities = CatalogCaps{};
      push(Frame::Caps);
      return true;
    default:
      return true;
  }
}

bool Reader::caps_value(int key, Value& v) {
  switch (key) {
    case kStreaming:
      return take_bool(v, model_.capabilities.streaming);
    case kTranslate:
      return take_bool(v, model_.capabilities.translate);
    case kLangDetect:
      return take_bool(v, model_.capabilities.lang_detect);
    default:
      return true;
  }
}

bool Reader::file_value(int key, Value& v) {
  switch (key) {
    case kFilename:
      return take_string(v, file_.filename);
    case kQuant:
      return take_string(v, file_.quant);
    case kSize:
      return take_unsigned(v, file_.size_bytes, "u64");
    case kSha256:
      return take_opt_string(v, file_.sha256);
    default:
      return true;
  }
}

// Reports the first missing key in table order, not in the order of the text. A file object
// holding only "quant" has seen = 2 against required = 7, so the error names filename.
bool Reader::check_required(std::uint32_t seen, std::uint32_t required,
                            const std::string_view* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t b = bit(static_cast<int>(i));
    if ((required & b) && !(seen & b)) {
      return fail_here(fmt::format("missing field `{}`", names[i]));
    }
  }
  return true;
}

bool Reader::end_object() {
  // Copied rather than referenced, because the next line destroys the level.
  const Level top = stack_.back();
  stack_.pop_back();
  switch (top.frame) {
    case Frame::Root:
      return check_required(top.seen, kRootRequired, kRootKeys.data(), kRootKeys.size());
    case Frame::Model:
      if (!check_required(top.seen, kModelRequired, kModelKeys.data(), kModelKeys.size())) {
        return false;
      }
      // A model joins the catalogue only here, after its required keys are confirmed, so a
      // half-read model is never added.
      catalog_.models.push_back(std::move(model_));
      model_ = CatalogModel{};
      return true;
    case Frame::Caps:
      return check_required(top.seen, kCapsRequired, kCapsKeys.data(), kCapsKeys.size());
    case Frame::File:
      if (!check_required(top.seen, kFileRequired, kFileKeys.data(), kFileKeys.size())) {
        return false;
      }
      // The enclosing model is still being built at this point, which is why the file goes to
      // model_ and not to the catalogue.
      model_.files.push_back(std::move(file_));
      file_ = QuantFile{};
      return true;
    default:
      return true;
  }
}

// No minimum length is enforced, so empty arrays are accepted. Popping uncovers the object that
// owns the array, ready for its next key.
bool Reader::end_array() {
  stack_.pop_back();
  return true;
}

// Receives errors found by the library itself, as opposed to the catalogue's own rules.
bool Reader::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
  std::string_view what = ex.what();
  // The library words it this way when something follows the complete root object.
  if (what.find("expected end of input") != std::string_view::npos) {
    return fail_here("trailing characters");
  }
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (const auto close = what.find("] ");
      what.starts_with("[json.exception") && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  // The library's text for a syntax error already gives line and column, so fail_here is not used
  // here.
  error_ = std::string(what);
  return false;
}

}  // namespace

Result<ModelCatalog> parse_catalog(std::string_view json) {
  // Shared between both iterators and the reader; this is how fail_here learns how far the lexer
  // has got. It starts at the beginning of the text, giving offset 0.
  const char* consumed = json.data();
  Reader reader(json, &consumed);
  bool ok = false;
  // Turns exceptions thrown during parsing into an ordinary error result, so callers have one
  // failure path.
  try {
    ok = nlohmann::json::sax_parse(CountingIterator(json.data(), &consumed),
                                   CountingIterator(json.data() + json.size(), &consumed), &reader);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The fixed text covers a parse that stopped without leaving a message.
  if (!ok) return fail(reader.error().empty() ? std::string("invalid catalogue") : reader.error());
  return reader.take();
}

}  // namespace murvelle::catalog
