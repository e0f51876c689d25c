/*
 * Runs the one-time copy of an old data folder into a new one against real files, then checks
 * table by table how stored microphone choices are decoded and combined. Migration tests build an
 * old tree in a temporary folder, call migrate_between, and judge it by the files in the new
 * folder and the captured log lines. The marker file .migration_from_tovik_done links separate
 * runs: once it exists a later run only logs a skip, and while it is absent the next run tries
 * again. The consent tests at the end touch no files.
 */
#include "app/desktop/migration.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "app/desktop/mic_consent.hpp"
#include "platform/fake/fake_shell.hpp"
#include "platform/kv_store.hpp"
#include "settings/settings_store.hpp"
#include "lib/log_capture.hpp"

namespace murvelle::migration {
namespace {
namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, so comparing with non-empty
// text also proves that the file exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the code under test looks at the file.
  std::ofstream(p, std::ios::binary) << text;
}
// Every entry below `root` (links as links) with the bytes of the regular files.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    // Links are tested first because is_regular_file follows them, and a link to a file would be
    // recorded as its target's content. A FIFO falls through to "special" without being opened, as
    // reading one that has no writer would block.
    if (it->is_symlink()) out[rel] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) out[rel] = read_file(it->path());
    else out[rel] = it->is_directory() ? "dir" : "special";
  }
  return out;
}

// The entries that differ, so a failure names them instead of printing whole files.
std::vector<std::string> changed(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::vector<std::string> out;
  // This loop reports entries that are gone or altered in b, and the next one adds those found
  // only in b, so no name appears twice.
  for (const auto& [k, v] : a)
    if (!b.count(k) || b.at(k) != v) out.push_back(k);
  for (const auto& [k, v] : b)
    if (!a.count(k)) out.push_back(k);
  return out;
}

bool any_line_has(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Keeps the log order, so tests can index the lines or take the last one, and drops unrelated
// messages that would upset the counts.
std::vector<std::string> migration_lines(testing::LogCapture& log) {
  std::vector<std::string> out;
  for (auto& l : log.lines())
    if (l.find("Migration:") != std::string::npos) out.push_back(l);
  return out;
}

// old_ and new_ are only paths inside a fresh root; neither folder exists until a test or the
// migration creates it.
class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/migration-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    old_ = root_ / "old";
    new_ = root_ / "new";
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overloads keep a failed cleanup from throwing out of TearDown.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }
  fs::path root_, old_, new_;
};

TEST_F(Migration, CopiesSettingsHistoryAndModelsOnceInOrder) {
  write_file(old_ / "settings_store.json", "{\"a\":1}");
  write_file(old_ / "models" / "small.bin", "weights");
  write_file(old_ / "models" / "parakeet" / "sub" / "encoder.onnx", "enc");
  write_file(old_ / "recordings" / "r.wav", "audio");
  // A history whose rows are still in the write-ahead log: written by a process that died.
  pid_t pid = ::fork();
  if (pid == 0) {
    sqlite3* db = nullptr;
    sqlite3_open((old_ / "history.db").c_str(), &db);
    // With automatic checkpoints off and no sqlite3_close before _exit, the table and its row stay
    // in history.db-wal. A normal close of the last connection would fold them into history.db and
    // remove the log.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x); INSERT INTO t VALUES('row');",
                 nullptr, nullptr, nullptr);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Guards the setup: without a write-ahead log the history check further down would prove much
  // less.
  ASSERT_TRUE(fs::exists(old_ / "history.db-wal"));
  // Taken once the child has ended, so any difference found later comes from the migration,
  // including changes SQLite might make to the old database or its side files.
  const auto before = snapshot(old_);

  testing::LogCapture log;
  migrate_between(old_, new_);
  EXPECT_TRUE(changed(snapshot(old_), before).empty()) << ::testing::PrintToString(changed(snapshot(old_), before));
  EXPECT_EQ(read_file(new_ / ".migration_from_tovik_done"), "migrated");
  EXPECT_EQ(read_file(new_ / "settings_store.json"), "{\"a\":1}");
  EXPECT_EQ(read_file(new_ / "models" / "small.bin"), "weights");
  EXPECT_EQ(read_file(new_ / "models" / "parakeet" / "sub" / "encoder.onnx"), "enc");
  EXPECT_FALSE(fs::exists(new_ / "recordings"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((new_ / "history.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // The table itself was created in the write-ahead log, so a copy of history.db alone would
  // already fail here.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT x FROM t", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "row");
  sqlite3_finalize(stmt);
  sqlite3_close(db);

  auto lines = migration_lines(log);
  std::vector<std::string> info;
  for (auto& l : lines)
    if (l.find("[INFO]") != std::string::npos || l.find("[info]") != std::string::npos) info.push_back(l);
  // Has to be an ASSERT, since the indexes below rely on it. Found, settings, history and complete
  // make four; the two lines at indexes 3 and 4 go unchecked, and the old folder holds two models,
  // small.bin and parakeet.
  ASSERT_EQ(info.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_NE(info[0].find("Migration: found old Tovik data at " + old_.string()), std::string::npos);
  EXPECT_NE(info[1].find("Migration: copied settings from " + (old_ / "settings_store.json").string()), std::string::npos);
  EXPECT_NE(info[2].find("Migration: copied history from " + (old_ / "history.db").string()), std::string::npos);
  EXPECT_NE(info[5].find("Migration: complete"), std::string::npos);

  // The marker ends it for good.
  testing::LogCapture again;
  migrate_between(old_, new_);
  auto second = migration_lines(again);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(second[0].find("Migration: already completed, skipping"), std::string::npos);
}

// A path that does not exist and no path at all are treated alike, with one log line each. Since
// not even the new folder is created, no marker is left to block a later run.
TEST_F(Migration, NoOldFolderWritesNothing) {
  testing::LogCapture log;
  migrate_between(old_, new_);
  migrate_between(std::nullopt, new_);
  EXPECT_FALSE(fs::exists(new_));
  auto lines = migration_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Migration: no old Tovik data directory found"), std::string::npos);
}

TEST_F(Migration, NothingInTheNewFolderIsReplaced) {
  write_file(old_ / "settings_store.json", "old settings");
  write_file(old_ / "models" / "m.bin", "old model");
  write_file(new_ / "settings_store.json", "new settings");
  write_file(new_ / "models" / "m.bin", "new model");
  testing::LogCapture log;
  migrate_between(old_, new_);
  EXPECT_EQ(read_file(new_ / "settings_store.json"), "new settings");
  EXPECT_EQ(read_file(new_ / "models" / "m.bin"), "new model");
  EXPECT_TRUE(any_line_has(migration_lines(log), "Migration: model m.bin already in new dir, skipping"));
  // Files kept because they were already there do not count as failures, so the migration still
  // completes.
  EXPECT_EQ(read_file(new_ / ".migration_from_tovik_done"), "migrated");
}

// Each bad folder holds one good file and one entry that cannot be copied, so a partial copy would
// show up. Such failures stay with their own model: the good one arrives and the marker is
// written, unlike after a failed settings copy.
TEST_F(Migration, DamagedModelsLeaveNoModelUnderTheirName) {
  write_file(old_ / "settings_store.json", "{}");
  write_file(old_ / "models" / "fifo-model" / "a.bin", "a");
  ASSERT_EQ(::mkfifo((old_ / "models" / "fifo-model" / "pipe").c_str(), 0600), 0);
  write_file(old_ / "models" / "linked-model" / "a.bin", "a");
  fs::create_symlink(old_ / "nowhere", old_ / "models" / "linked-model" / "dangling");
  write_file(old_ / "models" / "good" / "a.bin", "good");
  const auto before = snapshot(old_);
  testing::LogCapture log;
  migrate_between(old_, new_);
  EXPECT_TRUE(changed(snapshot(old_), before).empty()) << ::testing::PrintToString(changed(snapshot(old_), before));
  EXPECT_FALSE(fs::exists(new_ / "models" / "fifo-model"));
  EXPECT_FALSE(fs::exists(new_ / "models" / "linked-model"));
  EXPECT_FALSE(fs::exists(new_ / "models" / "fifo-model.migrating"));
  EXPECT_EQ(read_file(new_ / "models" / "good" / "a.bin"), "good");
  // Counted rather than indexed, because directory iteration has no fixed order. The two are
  // fifo-model and linked-model.
  int failed = 0;
  for (auto& l : migration_lines(log))
    if (l.find("Migration: failed to copy model ") != std::string::npos) ++failed;
  EXPECT_EQ(failed, 2);
  EXPECT_TRUE(fs::exists(new_ / ".migration_from_tovik_done"));
}

TEST_F(Migration, AnUnreadableSettingsFileLeavesTheMigrationOpen) {
  if (::getuid() == 0) GTEST_SKIP() << "root reads every file";
  write_file(old_ / "settings_store.json", "{}");
  // The name stays visible in the folder while opening it fails, which sets this case apart from
  // having no settings at all.
  fs::permissions(old_ / "settings_store.json", fs::perms::none);
  write_file(old_ / "models" / "m.bin", "m");
  testing::LogCapture log;
  migrate_between(old_, new_);
  EXPECT_FALSE(fs::exists(new_ / ".migration_from_tovik_done"));
  EXPECT_FALSE(fs::exists(new_ / "settings_store.json"));
  // A settings failure does not stop the models from being copied; it only withholds the marker.
  EXPECT_EQ(read_file(new_ / "models" / "m.bin"), "m");
  auto lines = migration_lines(log);
  EXPECT_NE(lines.back().find("Migration: settings copy failed, will retry on next launch"), std::string::npos);
}

TEST_F(Migration, ASettingsFileThatIsNoFileLeavesTheMigrationOpen) {
  // Unreadable even for root: a FIFO where the settings should be.
  fs::create_directories(old_);
  // A plain blocking open of this FIFO would wait for a writer, so a migration that opened it that
  // way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((old_ / "settings_store.json").c_str(), 0600), 0);
  testing::LogCapture log;
  migrate_between(old_, new_);
  EXPECT_FALSE(fs::exists(new_ / ".migration_from_tovik_done"));
  EXPECT_FALSE(fs::exists(new_ / "settings_store.json.migrating"));
  auto lines = migration_lines(log);
  EXPECT_TRUE(any_line_has(lines, "Migration: failed to copy settings: "));
  EXPECT_NE(lines.back().find("Migration: settings copy failed, will retry on next launch"), std::string::npos);
}

// The start after a failed copy wrote its default settings; the retry puts the old settings
// in their place, but never over settings the user has changed since.
TEST_F(Migration, TheRetryReplacesOnlyTheDefaultsWrittenAfterAFailedCopy) {
  for (bool changed_since : {false, true}) {
    SCOPED_TRACE(changed_since);
    // GoogleTest runs the fixture once per test, so each pass renews it by hand to get an empty
    // root. The paths change with it, which is why data is worked out afterwards.
    TearDown();
    SetUp();
    const fs::path data = root_ / "data";  // the fake shell's data folder
    fs::create_directories(old_);
    ASSERT_EQ(::mkfifo((old_ / "settings_store.json").c_str(), 0600), 0);
    migrate_between(old_, data);
    ASSERT_FALSE(fs::exists(data / ".migration_from_tovik_done"));
    {
      auto app = platform::FakeShell::create(root_);
      settings::load_settings(*app);  // the first start writes the defaults
      if (changed_since) {
        ASSERT_TRUE(settings::update_settings(*app, [](settings::AppSettings& a) { a.selected_language = "de"; }));
      }
      // Closes the stores before the file is read below and before the retry works in the same
      // folder, as the end of that first start would.
      platform::close_stores_under(data);
    }
    const std::string written = read_file(data / "settings_store.json");
    // The FIFO has to go first, since opening it for writing would block with no reader.
    fs::remove(old_ / "settings_store.json");
    write_file(old_ / "settings_store.json", R"({"settings":{"selected_language":"fr"}})");

    testing::LogCapture log;
    migrate_between(old_, data);
    EXPECT_TRUE(fs::exists(data / ".migration_from_tovik_done"));
    // In the first pass the untouched defaults give way to the old file, byte for byte ("fr"). In
    // the second the file must equal what the app wrote after the change to "de". The marker is
    // set in both.
    EXPECT_EQ(read_file(data / "settings_store.json"),
              changed_since ? written : R"({"settings":{"selected_language":"fr"}})");
    EXPECT_FALSE(fs::exists(data / "settings_store.json.migrating"));
  }
}

}  // namespace
}  // namespace murvelle::migration

namespace murvelle::consent {
namespace {

// Stores each unit low byte first and adds no terminator: u"D" becomes 44 00. Cases that need a
// trailing NUL append it themselves.
std::optional<StoredValue> utf16(const std::u16string& text, uint32_t type = 1) {
  StoredValue v;
  v.type = type;
  for (char16_t c : text) {
    v.bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    v.bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return v;
}

TEST(MicrophoneConsent, DecodesStoredChoices) {
  struct Case {
    std::optional<StoredValue> value;
    ConsentState expected;
  };
  StoredValue dword{{0, 0, 0, 0}, 4};
  auto odd = utf16(u"deny");
  // Makes nine bytes, four whole units and a stray half; the table expects the leftover byte to be
  // ignored.
  odd->bytes.push_back('x');
  // Case is ignored and trailing NULs are dropped, but a space, a longer word or a NUL inside the
  // text gives Undetermined. An unpaired surrogate spoils the value even after a NUL, so decoding
  // may not simply stop at the first one. NULs are appended as characters because building a
  // string from a literal ends at its first NUL.
  const std::vector<Case> cases = {
      {utf16(u"Allow"), ConsentState::Allow},
      {utf16(u"DENY"), ConsentState::Deny},
      {utf16(std::u16string(u"deny") + u'\0'), ConsentState::Deny},
      {utf16(u"deny", 2), ConsentState::Deny},
      {utf16(std::u16string(u"deny") + u'\0' + u'\0', 7), ConsentState::Deny},
      {utf16(std::u16string(u"de") + u'\0' + u"ny", 7), ConsentState::Undetermined},
      {odd, ConsentState::Deny},
      {utf16(u" Deny"), ConsentState::Undetermined},
      {utf16(u"Denied"), ConsentState::Undetermined},
      {utf16(u""), ConsentState::Undetermined},
      {utf16(std::u16string(u"deny") + char16_t(0xD800)), ConsentState::Undetermined},
      {utf16(std::u16string(u"Deny") + u'\0' + char16_t(0xDC00)), ConsentState::Undetermined},
      {dword, ConsentState::Undetermined},
      {std::nullopt, ConsentState::Undetermined},
  };
  // Streams the row index, so a failure tells which case broke.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(decode_consent(cases[i].value), cases[i].expected) << i;
}

TEST(MicrophoneConsent, DeviceThenDesktopThenUserDecide) {
  using S = ConsentState;
  struct Case {
    // The order here is device, user, desktop, which differs from the order in which they decide.
    S device, user, desktop;
    bool denied;
  };
  // A device Deny settles it; a device Allow does not, as the fourth row shows. Next comes
  // desktop: its Allow beats a user Deny in row two, and the user's choice counts only when
  // desktop is Undetermined, as in row three. With nothing determined, the result is not denied.
  const std::vector<Case> cases = {
      {S::Deny, S::Allow, S::Allow, true},
      {S::Undetermined, S::Deny, S::Allow, false},
      {S::Undetermined, S::Deny, S::Undetermined, true},
      {S::Allow, S::Allow, S::Deny, true},
      {S::Undetermined, S::Undetermined, S::Undetermined, false},
      {S::Allow, S::Allow, S::Allow, false},
  };
  for (const auto& c : cases) EXPECT_EQ(consent_denied(c.device, c.user, c.desktop), c.denied);
  EXPECT_FALSE(is_microphone_consent_denied());
}

}  // namespace
}  // namespace murvelle::consent
