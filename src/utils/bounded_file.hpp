#pragma once
// Reading a whole file that comes from outside: only a regular file is read (a FIFO or a
// device would block or never end), and never more than a bound, checked before and while
// reading so that a file that grows meanwhile is refused too.
#include <cstdint>
#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "utils/unique_fd.hpp"

namespace murvelle::utils {

struct FileReadFailure {
  enum class Kind {
    Missing,     // no such file
    Unreadable,  // it exists but cannot be opened or read, or is no regular file
    TooLarge,    // larger than the bound
  };
  Kind kind;
  std::string message;  // the system's text, "not a regular file (a FIFO)" or "too large: ..."
  int system_error = 0;  // errno where the system refused
};

// Opens a file for reading only when it is a regular file, without blocking on a FIFO on the
// way. Errors: the system's text, or "not a regular file (a FIFO)" naming what it is.
tl::expected<UniqueFd, std::string> open_regular_file(const std::filesystem::path& path);

tl::expected<std::string, FileReadFailure> read_file_bounded(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes);

}  // namespace murvelle::utils
