/*
 * Runs detect_portable_mode on throwaway folders holding a "portable" marker file, a "Data"
 * directory, both or neither, then checks the returned path, the text sent to the stream, HF_HOME
 * and what is left on disk. A table covers the marker's contents, and separate tests cover a
 * marker that cannot be read and a folder that cannot be written. HF_HOME belongs to the whole
 * process, so a test that checks it sets it first.
 */
#include "lib/portable.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace murvelle::portable {
namespace {
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  // mkdtemp fills in the XXXXXX in place, so it needs a mutable string. If it fails, path stays
  // empty, which the table test asserts against.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "murvelle-portable-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  // The error_code overload reports a failed removal through ec; an exception leaving a destructor
  // would end the program.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_file(const fs::path& p, const std::string& bytes) {
  // The temporary stream is flushed and closed at the end of this statement, so the bytes can be
  // read back at once.
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kMagicText(kMagic);
const std::string kUpgrade = "[portable] upgrading legacy empty marker to magic string\n";

struct MarkerCase {
  const char* name;
  std::optional<std::string> marker;  // no marker file when empty
  bool data_present;
  bool expect_on;
  bool expect_upgrade;
};

// Text that starts with the magic once leading white space, Unicode spaces included, is skipped
// turns portable mode on by itself. Any other marker needs Data beside it and is then rewritten:
// "x " plus the magic with Data gives on, the upgrade line and a file holding just the magic.
// Without a marker, Data alone changes nothing.
TEST(PortableDetect, MarkerAndDataTable) {
  const std::vector<MarkerCase> cases{
      {"magic", kMagicText, false, true, false},
      {"magic with line end", kMagicText + "\r\n", true, true, false},
      {"magic in blank lines", "\n  \n\t" + kMagicText + "  \n\n", false, true, false},
      {"magic in unicode spaces", "\xE3\x80\x80" + kMagicText + "\xC2\xA0", false, true, false},
      {"magic then more", kMagicText + " v2, do not delete", false, true, false},
      {"empty, no data", "", false, false, false},
      {"empty, data", "", true, true, true},
      {"other text, no data", "portable please", false, false, false},
      {"other text, data", "portable please", true, true, true},
      {"other case, data", "tovik portable mode", true, true, true},
      {"other case, no data", "TOVIK PORTABLE MODE", false, false, false},
      {"preceded by text, data", "x " + kMagicText, true, true, true},
      {"byte-order mark, data", "\xEF\xBB\xBF" + kMagicText, true, true, true},
      {"not UTF-8, data", kMagicText + "\xFF", true, true, true},
      {"not UTF-8, no data", kMagicText + "\xFF", false, false, false},
      {"no marker, no data", std::nullopt, false, false, false},
      {"no marker, data", std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    const fs::path marker = dir.path / "portable";
    const fs::path data = dir.path / "Data";
    // This tests whether the optional holds a value, not whether the text has length, so a
    // zero-byte marker is still created.
    if (c.marker) write_file(marker, *c.marker);
    if (c.data_present) fs::create_directory(data);
    ::setenv("HF_HOME", "/somewhere/else", 1);

    std::ostringstream err;
    const std::optional<fs::path> result = detect_portable_mode(dir.path, err);

    if (c.expect_on) {
      ASSERT_EQ(result, data);
      EXPECT_TRUE(fs::is_directory(data));
      // HF_HOME is pointed at this folder, but detection leaves creating it to others.
      EXPECT_FALSE(fs::exists(data / "huggingface"));
      EXPECT_STREQ(std::getenv("HF_HOME"), (data / "huggingface").c_str());
      EXPECT_EQ(err.str(), (c.expect_upgrade ? kUpgrade : "") + "[portable] data dir: " +
                               data.string() + "\n[portable] Hugging Face home: " +
                               (data / "huggingface").string() + "\n");
    } else {
      EXPECT_EQ(result, std::nullopt);
      EXPECT_EQ(err.str(), "");
      EXPECT_STREQ(std::getenv("HF_HOME"), "/somewhere/else");
      // When the mode stays off, detection must not have created Data as a side effect.
      EXPECT_EQ(fs::exists(data), c.data_present);
    }
    if (c.marker)
      EXPECT_EQ(read_file(marker), c.expect_upgrade ? kMagicText : *c.marker);
    else
      EXPECT_FALSE(fs::exists(marker));
  }
}

TEST(PortableDetect, UnwritableLegacyMarkerStillTurnsPortableOn) {
  TempDir dir;
  fs::create_directory(dir.path / "portable");  // exists, but can be neither read nor written
  fs::create_directory(dir.path / "Data");
  std::ostringstream err;
  EXPECT_EQ(detect_portable_mode(dir.path, err), dir.path / "Data");
  // Only the start is compared, which leaves the rest of the output open.
  EXPECT_TRUE(err.str().starts_with(kUpgrade));
}

TEST(PortableDetect, DataThatCannotBeCreatedLeavesPortableOffSilently) {
  TempDir dir;
  const fs::path exe_dir = dir.path / "app";
  fs::create_directory(exe_dir);
  write_file(exe_dir / "portable", kMagicText);
  // Root ignores directory modes, so the detection runs in a child that gives up root.
  ::chmod(dir.path.c_str(), 0755);
  ::chmod(exe_dir.c_str(), 0555);
  ::setenv("HF_HOME", "/kept", 1);
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  // The child leaves through _exit, so its copy of dir is not destroyed and cannot delete the
  // parent's folder. Its status names the first check that failed: 10 giving up root, 11 a path
  // was returned, 12 something was printed, 13 HF_HOME changed.
  if (child == 0) {
    if (::getuid() == 0 && ::setuid(65534) != 0) ::_exit(10);
    std::ostringstream err;
    auto result = detect_portable_mode(exe_dir, err);
    const char* hf = std::getenv("HF_HOME");
    ::_exit(result ? 11 : !err.str().empty() ? 12 : std::string(hf ? hf : "") != "/kept" ? 13 : 0);
  }
  int status = 0;
  // The child must have finished before the folder is made writable again, or it could create Data
  // after all. Write permission is needed again so that the TempDir destructor can empty the
  // folder when not run by root.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod(exe_dir.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(exe_dir / "Data"));
}

TEST(PortableMode, OffBeforeDetectionAndWithoutMarker) {
  // No marker lies beside the test program.
  EXPECT_EQ(portable_data_dir(), std::nullopt);
  // Called twice to show that a repeat does not change the answer.
  init_portable_mode();
  init_portable_mode();
  EXPECT_EQ(portable_data_dir(), std::nullopt);
}

}  // namespace
}  // namespace murvelle::portable
