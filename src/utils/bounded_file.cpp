/*
 * Opens files without waiting and lets through regular ones alone. Both public functions open
 * first and then fstat the open descriptor, so the check and the later reads concern the same file
 * even if the path is replaced meanwhile. open_regular_file hands the descriptor over;
 * read_file_bounded reads to the end and closes it on return through UniqueFd.
 */
#include "utils/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>


namespace murvelle::utils {
namespace {

using Kind = FileReadFailure::Kind;

tl::unexpected<FileReadFailure> failure(Kind kind, std::string message, int error = 0) {
  return tl::unexpected(FileReadFailure{kind, std::move(message), error});
}

// ENOENT alone counts as Missing; a refused permission, say, is Unreadable.
tl::unexpected<FileReadFailure> system_failure(int error) {
  return failure(error == ENOENT ? Kind::Missing : Kind::Unreadable, std::strerror(error), error);
}

std::string too_large(std::uint64_t size, std::uint64_t max_bytes) {
  return fmt::format("too large: {} bytes, at most {}", size, max_bytes);
}

std::string not_regular(mode_t mode) {
  const char* kind = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISSOCK(mode) ? "a socket"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISDIR(mode)  ? "a folder"
                                      : "of an unknown kind";
  return fmt::format("not a regular file ({})", kind);
}

// Non-blocking, so that opening a FIFO with no writer does not wait for one; a regular file
// reads the same either way.
UniqueFd open_without_blocking(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

}  // namespace

tl::expected<UniqueFd, std::string> open_regular_file(const std::filesystem::path& path) {
  UniqueFd fd = open_without_blocking(path);
  if (!fd) return tl::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(not_regular(st.st_mode));
  return fd;
}

tl::expected<std::string, FileReadFailure> read_file_bounded(const std::filesystem::path& path,
                                                            std::uint64_t max_bytes) {
  UniqueFd fd = open_without_blocking(path);
  if (!fd) return system_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_failure(errno);
  // A folder gets the system's own EISDIR text and number, while the other kinds refused below
  // carry system_error 0.
  if (S_ISDIR(st.st_mode)) return system_failure(EISDIR);
  if (!S_ISREG(st.st_mode)) return failure(Kind::Unreadable, not_regular(st.st_mode));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return failure(Kind::TooLarge, too_large(size, max_bytes));

  std::string text;
  // Reserved only after the check above, so the bound also limits this allocation. The size is a
  // hint: the loop reads until read() gives 0.
  text.reserve(static_cast<size_t>(size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (n == 0) return text;
    // Checked before appending: with a bound of 10, 8 bytes held and 5 more read, 13 is reported
    // and nothing past the bound is kept.
    if (text.size() + static_cast<size_t>(n) > max_bytes)
      return failure(Kind::TooLarge, too_large(text.size() + static_cast<size_t>(n), max_bytes));
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace murvelle::utils
