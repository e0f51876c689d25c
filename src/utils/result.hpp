#pragma once
// The project's result type: a value or a human-readable error message.
#include <string>
#include <tl/expected.hpp>

namespace murvelle {

template <class T>
using Result = tl::expected<T, std::string>;

inline tl::unexpected<std::string> fail(std::string message) {
  return tl::unexpected<std::string>(std::move(message));
}

}  // namespace murvelle
