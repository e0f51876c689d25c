#pragma once
#include <cstdint>
#include <string_view>

namespace murvelle::ipc {

// A declared type: its name plus a 64-bit value fixed per declaration (the generator's
// FNV-1a of "module::Name"), so two types of one name in different modules stay apart.
struct TypeId {
  std::string_view name;
  uint64_t hash = 0;
  friend bool operator==(const TypeId& a, const TypeId& b) { return a.hash == b.hash && a.name == b.name; }
  friend bool operator<(const TypeId& a, const TypeId& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.name < b.name;
  }
};

}  // namespace murvelle::ipc
