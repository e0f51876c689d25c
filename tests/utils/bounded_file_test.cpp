/*
 * Checks a file read that is limited in size, using real entries in a fresh temporary directory.
 * Each case gives a name and a bound, and expects either the content or an exact failure kind and
 * message.
 */
#include "utils/bounded_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace murvelle::utils {
namespace {

namespace fs = std::filesystem;
using Kind = FileReadFailure::Kind;

TEST(BoundedFile, ReadsOnlyRegularFilesWithinTheBound) {
  char pattern[] = "/tmp/bounded-file-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "small") << "12345";
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");

  struct Case {
    const char* name;
    std::uint64_t max_bytes;
    std::optional<Kind> failure;
    std::string text;  // the content, or the failure's message
  };
  // The bound is inclusive: the 5-byte file is read with a bound of 5 and refused with 4.
  const Case cases[] = {
      {"small", 5, std::nullopt, "12345"},
      {"small", 4, Kind::TooLarge, "too large: 5 bytes, at most 4"},
      {"missing", 5, Kind::Missing, "No such file or directory"},
      {"fifo", 5, Kind::Unreadable, "not a regular file (a FIFO)"},
      {"folder", 5, Kind::Unreadable, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_file_bounded(dir / c.name, c.max_bytes);
    if (!c.failure) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.text);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, *c.failure);
    EXPECT_EQ(r.error().message, c.text);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace murvelle::utils
