#pragma once
// Descriptions of the records and enumerations that cross the command and event boundary,
// built from types.json by the generator. Nothing in the running program reads them except
// the typed-event registry (by identity); tests hold the real writers against them.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/type_id.hpp"
#include "utils/result.hpp"

namespace murvelle::ipc {

struct WireType {
  enum class Kind : uint8_t { Bool, I32, I64, U16, U32, U64, Usize, F32, F64, String, List, Map, Nullable, Named, Unit };
  Kind kind = Kind::Unit;
  std::shared_ptr<const WireType> inner;  // List, Map (the value), Nullable
  TypeId named{};                         // Named; generic arguments are always empty

  static WireType scalar(Kind k) { return WireType{k, nullptr, {}}; }
  static WireType wrap(Kind k, WireType of) {
    return WireType{k, std::make_shared<const WireType>(std::move(of)), {}};
  }
  static WireType reference(TypeId id) { return WireType{Kind::Named, nullptr, id}; }
};

struct Field {
  std::string key;
  std::string doc;
  bool optional = false;  // may be missing from an object the back end reads
  WireType type;
};

struct Variant {
  std::string name;
  std::string doc;
  std::optional<std::vector<Field>> fields;  // nullopt: a unit variant
};

struct RecordBody {
  std::vector<Field> fields;
};
struct EnumBody {
  std::optional<std::string> tag;  // internal representation's tag member; else external
  std::vector<Variant> variants;
};
struct MapBody {
  WireType value;  // keys are always String
};

struct NamedType {
  TypeId id;
  std::string doc;
  std::string module;
  std::variant<RecordBody, EnumBody, MapBody> body;
};

// Identity -> description. An identity is reserved with a placeholder while its body is
// built, so a type reached again from inside its own body resolves to a reference.
class TypeCollection {
 public:
  // False when the identity is present already (finished or placeholder).
  bool reserve(TypeId id);
  void store(NamedType type);
  bool contains(TypeId id) const { return entries_.count(id) != 0; }
  // Null for an absent identity or a placeholder.
  const NamedType* find(TypeId id) const;
  const NamedType* find(std::string_view name) const;
  size_t size() const { return entries_.size(); }
  // Identities in the order they were reserved.
  const std::vector<TypeId>& order() const { return order_; }

 private:
  std::map<TypeId, std::optional<NamedType>> entries_;
  std::vector<TypeId> order_;
};

struct ArgumentDescription {
  std::string name;  // as a page sends it
  WireType type;
};

struct CommandDescription {
  std::string name;
  std::string doc;
  std::vector<ArgumentDescription> args;
  WireType result;
  bool fallible = false;  // value or a String error
  bool async = false;
};

// What start-up collects before the set-up hook: every command, every type they reach and the
// typed events in name order. Released when the hook ends; only the event identities stay.
struct ContractBuilder {
  TypeCollection types;
  std::vector<CommandDescription> commands;
  std::vector<std::pair<std::string, WireType>> events;  // sorted by event name
};

// Generated: enters every named type by its definition operation (nested types first
// reached through a field are entered by theirs), and the command descriptions.
void collect_command_types(ContractBuilder& builder);
// Generated: the definition operation of a type by name; nullopt for a name not declared.
std::optional<WireType> define_named(TypeCollection& types, std::string_view name);
// Generated: every declared name in manifest order.
std::span<const std::string_view> declared_type_names();

// Parses the manifest notation ("u64", "list<string>", "optional<ModelInfo>", "map<string>",
// "size" for usize, named types by name), entering named types as it goes.
Result<WireType> parse_wire_type(TypeCollection& types, std::string_view notation);

// Whether `value` is a JSON form of `type` as a writer emits it: every declared member
// present (optional ones too), none undeclared, in declared order, each of its wire type.
// With `as_read`, optional members may be missing. The error names the path that differs.
Result<void> check_wire(const TypeCollection& types, const WireType& type, const nlohmann::ordered_json& value,
                        bool as_read = false);

}  // namespace murvelle::ipc
