/*
 * Stores named wire types by identity, parses the manifest's type notation into WireType trees and
 * checks JSON values against them. parse_wire_type resolves wrappers and scalars itself and hands
 * other names to define_named together with the collection. check_wire walks type and value side
 * by side and looks named types up in the collection, so a type must be stored before a value of
 * it can pass. The walk stops at the first mismatch and returns it with its path.
 */
#include "ipc/type_collection.hpp"

#include <cmath>
#include <limits>

namespace murvelle::ipc {

// Claims a place in order_ with an entry that has no definition yet; both find overloads treat it
// as absent until store fills it. False means the identity was already reserved or stored.
bool TypeCollection::reserve(TypeId id) {
  if (!entries_.try_emplace(id).second) return false;
  order_.push_back(id);
  return true;
}

// A reserved type keeps the position reserve gave it, and storing again replaces the definition
// without a second order_ entry.
void TypeCollection::store(NamedType type) {
  const TypeId id = type.id;
  if (entries_.try_emplace(id).second) order_.push_back(id);
  entries_[id] = std::move(type);
}

const NamedType* TypeCollection::find(TypeId id) const {
  auto it = entries_.find(id);
  return it == entries_.end() || !it->second ? nullptr : &*it->second;
}

const NamedType* TypeCollection::find(std::string_view name) const {
  for (const auto& [id, entry] : entries_)
    if (id.name == name && entry) return &*entry;
  return nullptr;
}

Result<WireType> parse_wire_type(TypeCollection& types, std::string_view n) {
  using K = WireType::Kind;
  // An empty optional means the form did not match and the next one is tried; a set one ends the
  // parse, even when it holds an error from inside the brackets. For "list<optional<u64>>" (19
  // characters) it strips 5 in front and 1 at the end and parses the 13 of "optional<u64>".
  // "list<>" has 6 characters, too few, and falls through to the name lookup.
  auto wrapped = [&](std::string_view prefix, K kind) -> std::optional<Result<WireType>> {
    if (n.size() <= prefix.size() + 1 || n.substr(0, prefix.size()) != prefix || n.back() != '>')
      return std::nullopt;
    auto inner = parse_wire_type(types, n.substr(prefix.size(), n.size() - prefix.size() - 1));
    if (!inner) return Result<WireType>(tl::unexpect, inner.error());
    return WireType::wrap(kind, std::move(*inner));
  };
  if (auto r = wrapped("list<", K::List)) return *r;
  if (auto r = wrapped("optional<", K::Nullable)) return *r;
  if (auto r = wrapped("map<", K::Map)) return *r;
  static const std::pair<std::string_view, K> kScalars[] = {
      {"bool", K::Bool}, {"i32", K::I32}, {"i64", K::I64}, {"u16", K::U16}, {"u32", K::U32},
      {"u64", K::U64}, {"size", K::Usize}, {"f32", K::F32}, {"f64", K::F64}, {"string", K::String},
      {"unit", K::Unit}};
  for (const auto& [name, kind] : kScalars)
    if (n == name) return WireType::scalar(kind);
  if (auto named = define_named(types, n)) return *named;
  return fail("no type named " + std::string(n));
}

namespace {

using Json = nlohmann::ordered_json;

Result<void> at(const std::string& path, const std::string& what) { return fail(path + ": " + what); }

// Unsigned comes first since is_number_integer also holds for it and reading a large value as
// int64_t would wrap. That branch skips lo, which works only while lo is zero or negative, as in
// each call here. For u16, 70000 exceeds 65535 and -1 falls below 0.
bool fits_integer(const Json& v, long double lo, long double hi) {
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<uint64_t>()) <= hi;
  if (v.is_number_integer()) {
    const auto x = static_cast<long double>(v.get<int64_t>());
    return x >= lo && x <= hi;
  }
  return false;
}

class Checker {
 public:
  Checker(const TypeCollection& types, bool as_read) : types_(types), as_read_(as_read) {}

  Result<void> value(const WireType& t, const Json& v, const std::string& path) const {
    using K = WireType::Kind;
    switch (t.kind) {
      case K::Bool: return v.is_boolean() ? ok() : at(path, "expected a boolean");
      case K::I32: return integer(v, path, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
      case K::I64: return integer(v, path, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      case K::U16: return integer(v, path, 0, std::numeric_limits<uint16_t>::max());
      case K::U32: return integer(v, path, 0, std::numeric_limits<uint32_t>::max());
      case K::U64:
      case K::Usize: return integer(v, path, 0, std::numeric_limits<uint64_t>::max());
      case K::F32:
      case K::F64: return v.is_number() ? ok() : at(path, "expected a number");
      case K::String: return v.is_string() ? ok() : at(path, "expected a string");
      case K::Unit: return v.is_null() ? ok() : at(path, "expected null");
      case K::Nullable: return v.is_null() ? ok() : value(*t.inner, v, path);
      case K::List: {
        if (!v.is_array()) return at(path, "expected an array");
        for (size_t i = 0; i < v.size(); ++i)
          if (auto r = value(*t.inner, v[i], path + "[" + std::to_string(i) + "]"); !r) return r;
        return ok();
      }
      case K::Map: return map(*t.inner, v, path);
      case K::Named: {
        const NamedType* named = types_.find(t.named);
        if (!named) return at(path, "type " + std::string(t.named.name) + " is not in the collection");
        return body(*named, v, path);
      }
    }
    return at(path, "unknown wire type");
  }

 private:
  static Result<void> ok() { return {}; }

  static Result<void> integer(const Json& v, const std::string& path, long double lo, long double hi) {
    return fits_integer(v, lo, hi) ? ok() : at(path, "expected an integer in range");
  }

  Result<void> map(const WireType& value_type, const Json& v, const std::string& path) const {
    if (!v.is_object()) return at(path, "expected an object");
    for (const auto& [key, member] : v.items())
      if (auto r = value(value_type, member, path + "." + key); !r) return r;
    return ok();
  }

  // Members in declared order, starting at `skip` members of `v` already accounted for.
  Result<void> fields(const std::vector<Field>& declared, const Json& v, const std::string& path,
                      size_t skip = 0) const {
    if (!v.is_object()) return at(path, "expected an object");
    auto it = v.begin();
    for (size_t i = 0; i < skip; ++i) ++it;
    for (const auto& field : declared) {
      // ordered_json iterates in written order, so declared fields and members advance in step.
      // With a, b declared, {b, a} stops at a as out of order, {a, x, b} reports b as out of
      // order, and {a, b, x} reaches the check after the loop, which names x.
      if (it == v.end() || it.key() != field.key) {
        if (as_read_ && field.optional && !v.contains(field.key)) continue;
        if (!v.contains(field.key)) return at(path, "member \"" + field.key + "\" is missing");
        return at(path, "member \"" + field.key + "\" is out of order");
      }
      if (auto r = value(field.type, it.value(), path + "." + field.key); !r) return r;
      ++it;
    }
    if (it != v.end()) return at(path, "member \"" + it.key() + "\" is not declared");
    return ok();
  }

  Result<void> body(const NamedType& type, const Json& v, const std::string& path) const {
    if (const auto* record = std::get_if<RecordBody>(&type.body)) return fields(record->fields, v, path);
    if (const auto* m = std::get_if<MapBody>(&type.body)) return map(m->value, v, path);
    const auto& e = std::get<EnumBody>(type.body);
    if (e.tag) {
      // The tag has to be the first member and the variant's fields follow it in the same object,
      // hence the skip of 1: in {"action":"deleted","id":7} the field walk starts at id. A variant
      // without fields allows nothing after the tag.
      if (!v.is_object() || v.empty() || v.begin().key() != *e.tag || !v.begin()->is_string())
        return at(path, "expected an object led by the tag \"" + *e.tag + "\"");
      const auto& name = v.begin()->get_ref<const std::string&>();
      for (const auto& variant : e.variants)
        if (variant.name == name) return fields(variant.fields.value_or(std::vector<Field>{}), v, path, 1);
      return at(path, "\"" + name + "\" is not a variant of " + std::string(type.id.name));
    }
    if (v.is_string()) {
      for (const auto& variant : e.variants)
        if (!variant.fields && variant.name == v.get_ref<const std::string&>()) return ok();
      return at(path, "\"" + v.get<std::string>() + "\" is not a unit variant of " + std::string(type.id.name));
    }
    // In an enum without a tag, a variant with fields is an object whose single key is the variant
    // name and whose value holds the fields.
    if (v.is_object() && v.size() == 1) {
      for (const auto& variant : e.variants)
        if (variant.fields && variant.name == v.begin().key())
          return fields(*variant.fields, v.begin().value(), path + "." + variant.name);
    }
    return at(path, "not a value of " + std::string(type.id.name));
  }

  const TypeCollection& types_;
  bool as_read_;
};

}  // namespace

// With as_read an optional member may be absent; otherwise each declared member must be present.
// Paths grow from "$", as in "$.items[2].id".
Result<void> check_wire(const TypeCollection& types, const WireType& type, const Json& value, bool as_read) {
  return Checker(types, as_read).value(type, value, "$");
}

}  // namespace murvelle::ipc
