/*
 * Exercises the JSON key/value store on real files: what it reads, moves aside, writes and refuses
 * to write. A test puts a file or some other entry in its own fresh folder, opens a store on it,
 * and compares the store's answers with what then stands on disk. An unregistered store writes its
 * pending changes when it is closed, so inner scopes and reset calls mark the point from which the
 * disk can be checked. Stores from open_store are shared by path and outlive the test's own
 * handles, which is why the fixture closes them before it removes the folder. WriteCounter hooks
 * into the step before a commit to count writes or make them fail.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/kv_store.hpp"

namespace murvelle::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads the bytes unchanged, so a test can compare a file exactly. A file that cannot be opened
// gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "s.json.corrupt-YYYYMMDDTHHMMSSZ", optionally followed by "-N".
bool is_kept_aside_name(const std::string& name) {
  // The prefix holds the store's file name, so a test that checks kept-aside names must call its
  // file s.json.
  const std::string prefix = "s.json.corrupt-";
  if (!name.starts_with(prefix)) return false;
  const std::string stamp = name.substr(prefix.size());
  // The length is checked first, which keeps the indexing here and in the loop in range: eight
  // digits, T at index 8, six digits, Z at index 15, 16 characters in all.
  if (stamp.size() < 16 || stamp[8] != 'T' || stamp[15] != 'Z') return false;
  for (size_t i = 0; i < 15; ++i)
    if (i != 8 && !std::isdigit(static_cast<unsigned char>(stamp[i]))) return false;
  // A suffix needs at least one character after the dash: "-2" makes 18 characters and passes, a
  // bare "-" makes 17 and does not. What follows the dash is not checked to be a number.
  return stamp.size() == 16 || (stamp[16] == '-' && stamp.size() > 17);
}

// Replaces whatever the file held. The temporary stream closes at the end of the statement, so the
// text is written out before the next line opens a store on it. The parent folder must exist,
// since a failed open is not reported.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/store-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // Closing writes pending changes, so it comes before the folder is removed; a registered store
    // left open could still try to write to the path later.
    close_stores_under(dir_);
    // A test may have taken write permission from the folder, and without it remove_all could not
    // delete the entries inside.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  // Directory order is unspecified, hence the sort. Hidden entries are listed too, so a leftover
  // temporary file, whose name starts with a dot, shows up in a comparison.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

// Counts the file writes of a store and lets a test wait for the first one.
struct WriteCounter {
  // Guards the count, because an automatic save may run the hook on another thread than the
  // test's.
  std::mutex mutex;
  std::condition_variable cv;
  int writes = 0;
  // When set, the hook returns it as the error of the save; the attempt is counted all the same.
  std::optional<std::string> failure;

  // The hook keeps a pointer to this counter, and closing a store can still run it. Declare the
  // counter before the store, so that it is destroyed after it.
  StoreOptions options(std::chrono::milliseconds delay) {
    StoreOptions o;
    o.autosave_delay = delay;
    o.before_commit = [this](const fs::path&) -> Result<void> {
      std::lock_guard lock(mutex);
      ++writes;
      cv.notify_all();
      if (failure) return fail(*failure);
      return {};
    };
    return o;
  }
  int count() {
    std::lock_guard lock(mutex);
    return writes;
  }
  // Returns at once if a write has already happened, since the predicate looks at the count and
  // not at the notification. After 20 seconds without one it gives false, so a missing save fails
  // the test and does not hang it.
  bool wait_for_write() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [this] { return writes > 0; });
  }
};

TEST_F(StoreTest, WritesSortedIndentedJsonIntoNewFoldersAndReadsItBack) {
  // Neither parent folder exists yet. Opening still succeeds with an empty store and nothing kept
  // aside, and the save creates the folders.
  const fs::path file = dir_ / "new" / "folder" / "store.json";
  {
    auto store = open_unregistered_store(file, {});
    ASSERT_TRUE(store) << store.error();
    EXPECT_FALSE((*store)->get("settings"));
    EXPECT_FALSE((*store)->kept_aside());
    (*store)->set("zeta", 2);
    (*store)->set("alpha", json{{"b", json::array({1})}, {"a", "\u00e9"}});
    ASSERT_TRUE((*store)->save());
  }
  // The keys were set as zeta then alpha, and b before a, yet both levels come out sorted. The
  // accented letter is written as plain UTF-8, not as an escape, and the file ends in a line
  // break.
  EXPECT_EQ(read_file(file),
            "{\n  \"alpha\": {\n    \"a\": \"\u00e9\",\n    \"b\": [\n      1\n    ]\n  },\n"
            "  \"zeta\": 2\n}\n");
  auto again = open_unregistered_store(file, {});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("zeta"), json(2));
  // get hands out a copy.
  auto value = (*again)->get("alpha");
  (*value)["a"] = "changed";
  EXPECT_EQ((*again)->get("alpha")->at("a"), "\u00e9");
}

// A repeated key does not count as damage: the file is read, and the value that comes last is the
// one kept.
TEST_F(StoreTest, ALaterDuplicateKeyWins) {
  const fs::path file = dir_ / "s.json";
  write_file(file, R"({"settings": {"a": 1, "a": 2}})");
  auto store = open_unregistered_store(file, {});
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("settings"), (json{{"a", 2}}));
}

TEST_F(StoreTest, UnusableFileIsKeptAsideAndStoreOpensEmpty) {
  // A million opening and a million closing brackets: valid JSON of about 2 MB, far below the byte
  // bound, so only its depth can get it refused. A parser recursing once per level could run out
  // of stack here.
  std::string deep(1'000'000, '[');
  deep.append(deep.size(), ']');
  std::string objects;
  for (int i = 0; i < 300'000; ++i) objects += "{\"a\":";
  objects += "0" + std::string(300'000, '}');
  // Valid JSON padded with spaces to exactly one byte over the bound, so nothing but its size is
  // wrong.
  std::string oversized = "{\"settings\": 1}";
  oversized.append(kMaxStoreFileBytes + 1 - oversized.size(), ' ');
  std::string many = "{\"x\": [";
  // Gives one empty array more than kMaxStoreValues, before the root object and the outer array
  // are even counted.
  for (size_t i = 0; i < kMaxStoreValues; ++i) many += "[],";
  many += "[]]}";
  const std::vector<std::string> cases = {
      "", "{\"settings\": {\"a\":", "[1, 2]", "\"text\"", "{\"a\": \"\xff\"}", "{} trailing",
      "{\"settings\": " + deep + "}", "{\"settings\": " + objects + "}", oversized, many};
  for (const auto& text : cases) {
    // Some of the texts are megabytes long, so a failure message shows just the first 40
    // characters.
    SCOPED_TRACE(text.substr(0, 40));
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const fs::path file = dir_ / "s.json";
    write_file(file, text);
    auto store = open_unregistered_store(file, {});
    ASSERT_TRUE(store);
    EXPECT_FALSE((*store)->get("settings"));
    auto aside = (*store)->kept_aside();
    ASSERT_TRUE(aside);
    EXPECT_TRUE(is_kept_aside_name(aside->filename())) << *aside;
    // The old content must survive byte for byte under the new name, and the original name must be
    // free again, so that the save below starts a new file.
    EXPECT_EQ(read_file(*aside), text);
    EXPECT_FALSE(fs::exists(file));
    (*store)->set("settings", 1);
    EXPECT_TRUE((*store)->save());
  }
}

TEST_F(StoreTest, TellsWhyAFileWasKeptAside) {
  const fs::path file = dir_ / "s.json";
  // The column follows from the depth: the object is level 1, so 255 brackets reach level 256 and
  // the 256th is one too many. Six characters stand before the first bracket, which puts that one
  // at column 6 + 256 = 262.
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "it holds no JSON object"},
      {"{\"a\": " + std::string(300, '[') + std::string(300, ']') + "}",
       "nested deeper than 256 levels at line 1, column 262"},
      {std::string(kMaxStoreFileBytes + 1, ' '), "too large: 16777217 bytes, at most 16777216"},
  };
  for (const auto& [text, reason] : cases) {
    write_file(file, text);
    auto store = open_unregistered_store(file, {});
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->kept_aside_reason(), reason);
  }
}

// What the parsed file would hold is bounded too: a few bytes per empty array add up to
// hundreds of megabytes of values long before the byte bound.
TEST_F(StoreTest, AFileOfMoreValuesThanAStoreHoldsIsKeptAside) {
  const fs::path file = dir_ / "s.json";
  std::string at_bound = "{\"x\": [";
  // Starting at 3 leaves room for the root object, the outer array and the last empty array added
  // below. That makes kMaxStoreValues values in total, kMaxStoreValues - 2 of them inside "x".
  for (size_t i = 3; i < kMaxStoreValues; ++i) at_bound += "[],";
  at_bound += "[]]}";
  write_file(file, at_bound);
  auto kept = open_unregistered_store(file, {});
  ASSERT_TRUE(kept);
  EXPECT_FALSE((*kept)->kept_aside()) << (*kept)->kept_aside_reason().value_or("");
  EXPECT_EQ((*kept)->get("x")->size(), kMaxStoreValues - 2);
  kept->reset();

  // Drops the seven characters that open the old text and puts in a new start with one more empty
  // array, so the file holds exactly one value too many.
  write_file(file, "{\"a\": [[]," + at_bound.substr(7));
  auto refused = open_unregistered_store(file, {});
  ASSERT_TRUE(refused);
  EXPECT_TRUE((*refused)->kept_aside());
  // The n-th inner array opens at column 3n + 5 and is value n + 2 of the file. The first value
  // past the bound is therefore array kMaxStoreValues - 1, at column 3 * kMaxStoreValues + 2.
  EXPECT_EQ((*refused)->kept_aside_reason(),
            fmt::format("more than {} values at line 1, column {}", kMaxStoreValues, 3 * kMaxStoreValues + 2));
}

// A save never leaves a file that the next open would refuse: past the byte bound only by
// its indentation it is written without, and past either bound otherwise it is not written.
TEST_F(StoreTest, NeverWritesAFileThatTheNextOpenWouldRefuse) {
  const fs::path file = dir_ / "s.json";
  // {"k":"…"} and a line break fit exactly; indented it is a few bytes too many.
  const std::string fits_compact(kMaxStoreFileBytes - 9, 'x');
  {
    auto store = open_unregistered_store(file, {});
    ASSERT_TRUE(store);
    (*store)->set("k", fits_compact);
    ASSERT_TRUE((*store)->save());
  }
  // Written compactly, the braces, key, quotes, colon and line break take 9 bytes, which fills the
  // bound exactly. Indented they would take 14, five over, so this size shows that the save
  // dropped the indentation.
  EXPECT_EQ(fs::file_size(file), kMaxStoreFileBytes);
  auto again = open_unregistered_store(file, {});
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->kept_aside()) << (*again)->kept_aside_reason().value_or("");
  EXPECT_EQ((*again)->get("k"), json(fits_compact));
  again->reset();

  write_file(file, "{}");
  // The first value is one byte too long even when written compactly. The second is small in
  // bytes, but its zeros, the array around them and the root object make kMaxStoreValues + 2
  // values.
  const std::pair<json, std::string> refused[] = {
      {json(fits_compact + "x"), fmt::format("Cannot write {}: it would take {} bytes, more than the {} it may take",
                                             file.string(), kMaxStoreFileBytes + 1, kMaxStoreFileBytes)},
      {json(std::vector<int>(kMaxStoreValues, 0)),
       fmt::format("Cannot write {}: it would hold {} values, more than the {} it may hold", file.string(),
                   kMaxStoreValues + 2, kMaxStoreValues)},
  };
  for (const auto& [value, error] : refused) {
    auto store = open_unregistered_store(file, {});
    ASSERT_TRUE(store);
    (*store)->set("k", value);
    auto saved = (*store)->save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), error);
    EXPECT_EQ((*store)->last_write_error(), error);
    // The refusal comes before the old file is touched, so its content is still there.
    EXPECT_EQ(read_file(file), "{}");
  }
}

TEST_F(StoreTest, ASecondDamagedFileDoesNotReplaceTheFirstKeptAside) {
  const fs::path file = dir_ / "s.json";
  write_file(file, "first{");
  auto one = open_unregistered_store(file, {});
  write_file(file, "second{");
  // The first open moved its file away, which freed the name for the second. Both opens usually
  // fall within one second, where the time stamp alone would give the same name twice.
  auto two = open_unregistered_store(file, {});
  ASSERT_TRUE(one && two);
  ASSERT_TRUE((*one)->kept_aside() && (*two)->kept_aside());
  EXPECT_NE(*(*one)->kept_aside(), *(*two)->kept_aside());
  EXPECT_EQ(read_file(*(*one)->kept_aside()), "first{");
  EXPECT_EQ(read_file(*(*two)->kept_aside()), "second{");
}

// Whatever stands in place of the file and cannot be read as one is moved aside as it is,
// never overwritten and never followed to what it points at; the store starts afresh.
TEST_F(StoreTest, EveryUnreadableFormIsKeptAsideAsItIsAndTheStoreStartsAfresh) {
  // One kind of entry that may stand at the store's path: how to make it, what type it must still
  // have once moved aside, and the reason the store must report.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    fs::file_type kept;  // what the kept-aside entry is
    const char* reason;
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& f) { fs::create_directory(f); }, fs::file_type::directory,
       "Is a directory"},
      {"a FIFO", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, fs::file_type::fifo,
       "not a regular file (a FIFO)"},
      {"a link to itself", [](const fs::path& f) { fs::create_symlink(f, f); }, fs::file_type::symlink,
       "Too many levels of symbolic links"},
      {"a link to a device", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); },
       fs::file_type::symlink, "not a regular file (a character device)"},
      {"a link to a folder", [&](const fs::path& f) { fs::create_directory_symlink(dir_, f); },
       fs::file_type::symlink, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    const fs::path file = dir_ / "s.json";
    c.make(file);
    // Opening must not block or read without end: a plain open of a FIFO waits for a writer, and
    // /dev/zero never reaches an end of file.
    auto store = open_unregistered_store(file, {});
    ASSERT_TRUE(store) << store.error();
    EXPECT_FALSE((*store)->get("settings"));
    EXPECT_EQ((*store)->path(), file);
    auto aside = (*store)->kept_aside();
    ASSERT_TRUE(aside);
    EXPECT_TRUE(is_kept_aside_name(aside->filename())) << *aside;
    // symlink_status looks at the entry itself. Following the link would report the type of its
    // target and hide whether the link was what got moved.
    EXPECT_EQ(fs::symlink_status(*aside).type(), c.kept);
    EXPECT_EQ((*store)->kept_aside_reason(), c.reason);
    (*store)->set("settings", 1);
    ASSERT_TRUE((*store)->save());
    // The save has to create a regular file at the path, not write through a link to whatever it
    // points at.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(json::parse(read_file(file)), (json{{"settings", 1}}));
  }
  EXPECT_TRUE(fs::is_character_file("/dev/zero"));
}

// A store that only reads leaves the file as it is, a damaged one included, and writes nothing.
TEST_F(StoreTest, AReadOnlyStoreNeitherKeepsAsideNorWrites) {
  const fs::path file = dir_ / "s.json";
  StoreOptions read_only;
  read_only.access = StoreAccess::ReadOnly;
  write_file(file, "{\"settings\": {");
  auto damaged = open_unregistered_store(file, read_only);
  ASSERT_TRUE(damaged);
  EXPECT_FALSE((*damaged)->get("settings"));
  EXPECT_FALSE((*damaged)->kept_aside());
  // The reason is reported even though nothing was moved, so a caller can still tell a damaged
  // file from a missing one.
  EXPECT_TRUE((*damaged)->kept_aside_reason());
  (*damaged)->set("settings", 2);
  // Saving a read-only store succeeds without writing; the new value lives in memory only.
  EXPECT_TRUE((*damaged)->save());
  EXPECT_EQ((*damaged)->get("settings"), json(2));
  // Closed before the folder is checked, so that a write on closing would be caught as well.
  damaged->reset();
  EXPECT_EQ(names(), std::vector<std::string>{"s.json"});
  EXPECT_EQ(read_file(file), "{\"settings\": {");
}

TEST_F(StoreTest, OpeningRemovesOnlyStaleTempFilesOfItsOwnSaves) {
  const fs::path file = dir_ / "s.json";
  write_file(file, "{\"settings\": 1}");
  const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  struct Case {
    std::string name;
    bool old;
    bool removed;
  };
  // Removal needs both the name pattern, a dot, the store's file name and six more characters, and
  // enough age. Each entry that must stay breaks one of these, so a looser match would delete it
  // and fail the test.
  const Case cases[] = {
      {".s.json.Ab12Cd", true, true},       // left by a save that was killed
      {".s.json.Zz99yy", false, false},     // a save in progress elsewhere
      {".s.json.Ab12C", true, false},       // not the pattern
      {".other.json.Ab12Cd", true, false},  // another store's
      {"s.json.Ab12Cd", true, false},
  };
  for (const auto& c : cases) {
    write_file(dir_ / c.name, "{");
    if (c.old) fs::last_write_time(dir_ / c.name, an_hour_ago);
  }
  auto store = open_unregistered_store(file, {});
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->get("settings"), json(1));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), !c.removed) << c.name;
}

TEST_F(StoreTest, AFailedWriteLeavesTheOldFileAndNoTempFile) {
  const fs::path file = dir_ / "s.json";
  write_file(file, "{\"settings\": 1}");
  WriteCounter counter;
  counter.failure = "disk full";
  // With a delay of an hour no automatic save comes in between, so the explicit calls alone decide
  // when the hook runs.
  auto store = open_unregistered_store(file, counter.options(std::chrono::hours(1)));
  ASSERT_TRUE(store);
  (*store)->set("settings", 2);
  auto saved = (*store)->save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "disk full");
  EXPECT_EQ((*store)->last_write_error(), "disk full");
  EXPECT_EQ(read_file(file), "{\"settings\": 1}");
  EXPECT_EQ(names(), std::vector<std::string>{"s.json"});
  counter.failure.reset();
  // Nothing was set since the failure, yet this save writes 2: a failed write leaves the change
  // pending. Success also clears the last write error.
  EXPECT_TRUE((*store)->save());
  EXPECT_EQ((*store)->last_write_error(), std::nullopt);
  EXPECT_EQ(json::parse(read_file(file)), (json{{"settings", 2}}));
}

TEST_F(StoreTest, AnAutomaticSaveDueDuringAnExplicitOneIsNotRepeated) {
  const fs::path file = dir_ / "s.json";
  constexpr auto kDelay = std::chrono::milliseconds(200);
  WriteCounter counter;
  auto options = counter.options(kDelay);
  // Keeps a copy of the counter's own hook, because the replacement below has to call it to go on
  // counting.
  auto count_write = options.before_commit;
  const auto test_thread = std::this_thread::get_id();
  bool explicit_first = false;
  options.before_commit = [&](const fs::path& temp) {
    auto r = count_write(temp);
    // The write has already been counted here, so 1 means the first one. The thread check tells an
    // explicit save, which runs the hook on the calling thread, from an automatic one.
    if (counter.count() == 1 && std::this_thread::get_id() == test_thread) {
      explicit_first = true;
      // The automatic save comes due while this write runs, and queues behind it.
      std::this_thread::sleep_for(kDelay + std::chrono::milliseconds(50));
    }
    return r;
  };
  {
    auto store = open_unregistered_store(file, options);
    ASSERT_TRUE(store);
    (*store)->set("settings", 1);
    ASSERT_TRUE((*store)->save());
  }
  // On a machine so busy that the automatic save ran first, the explicit save still writes.
  EXPECT_EQ(counter.count(), explicit_first ? 1 : 2);
}

TEST_F(StoreTest, ClosingAFolderWritesItsPendingChangesAndForgetsItsStores) {
  const fs::path file = dir_ / "app" / "s.json";
  // "apple" begins with the same letters as "app", so closing "app" must compare whole path
  // components and not text prefixes.
  const fs::path beside = dir_ / "apple" / "s.json";
  auto app = open_store(file);
  auto other = open_store(beside);
  ASSERT_TRUE(app && other);
  (*app)->set("settings", 1);
  (*other)->set("settings", 2);
  close_stores_under(dir_ / "app");
  EXPECT_EQ(json::parse(read_file(file)), (json{{"settings", 1}}));
  auto reopened = open_store(file);
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened->get(), app->get());  // a new store, read from the file
  EXPECT_EQ((*reopened)->get("settings"), json(1));
  // The store beside it was not closed, so opening its path again gives the same object.
  EXPECT_EQ(open_store(beside)->get(), other->get());

  // At the end of the process every pending change is written.
  (*reopened)->set("settings", 3);
  ASSERT_TRUE(flush_stores());
  EXPECT_EQ(json::parse(read_file(file)), (json{{"settings", 3}}));
  EXPECT_EQ(json::parse(read_file(beside)), (json{{"settings", 2}}));
}

TEST_F(StoreTest, AReadOnlyFolderOrFileFailsTheSaveAndKeepsTheFile) {
  const fs::path file = dir_ / "s.json";
  write_file(file, "{\"settings\": 1}");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // Root writes anywhere, so the save runs as an unprivileged user in a child process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The folder has mode 0755 and belongs to root in this case, so after the switch the child can
    // read the file but create nothing beside it. Run by an ordinary user, who owns the folder,
    // the next line takes the write permission away instead.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
    if (::geteuid() != 0) ::chmod(dir_.c_str(), 0555);
    // The child leaves through _exit on every path, which skips TearDown; otherwise it would
    // delete the folder the parent still checks. The status tells the failures apart: 3 for the
    // user switch, 4 for reading, 5 for a save that did not fail as expected.
    auto store = open_unregistered_store(file, {});
    if (!store || (*store)->get("settings") != json(1)) ::_exit(4);
    (*store)->set("settings", 2);
    auto saved = (*store)->save();
    const std::string expected =
        "Cannot create a temporary file in " + dir_.string() + ": Permission denied";
    ::_exit(!saved && saved.error() == expected ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(file), "{\"settings\": 1}");

  // A file the user marked read-only is not replaced either.
  fs::permissions(dir_, fs::perms::owner_all);
  // The folder is writable again, so putting a new file in place of the old one would be possible.
  // The refusal has to come from the mode of the file itself.
  fs::permissions(file, fs::perms::owner_read);
  auto store = open_unregistered_store(file, {});
  ASSERT_TRUE(store);
  (*store)->set("settings", 3);
  auto saved = (*store)->save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), file.string() + " is read-only");
  EXPECT_EQ(read_file(file), "{\"settings\": 1}");
}

TEST_F(StoreTest, ABurstOfSetsGivesOneAutomaticWrite) {
  const fs::path file = dir_ / "s.json";
  WriteCounter counter;
  {
    auto store = open_unregistered_store(file, counter.options(std::chrono::milliseconds(300)));
    ASSERT_TRUE(store);
    for (int i = 0; i <= 100; ++i) (*store)->set("settings", i);
    // Waiting inside the scope makes sure that the automatic save did the writing. Without it,
    // closing the store would flush the change and the count would be 1 either way.
    ASSERT_TRUE(counter.wait_for_write());
  }
  EXPECT_EQ(counter.count(), 1);
  EXPECT_EQ(json::parse(read_file(file)), (json{{"settings", 100}}));
}

TEST_F(StoreTest, AnExplicitSaveTakesThePendingWriteAndClosingFlushesTheRest) {
  const fs::path file = dir_ / "s.json";
  WriteCounter counter;
  {
    auto store = open_unregistered_store(file, counter.options(std::chrono::hours(1)));
    ASSERT_TRUE(store);
    (*store)->set("settings", 1);
    ASSERT_TRUE((*store)->save());
  }
  // Closing added no second write, because the explicit save had left nothing pending.
  EXPECT_EQ(counter.count(), 1);
  {
    auto store = open_unregistered_store(file, counter.options(std::chrono::hours(1)));
    ASSERT_TRUE(store);
    (*store)->set("settings", 2);
  }
  // This store was never saved explicitly and its automatic save was an hour away, so the second
  // write can only come from closing it.
  EXPECT_EQ(counter.count(), 2);
  EXPECT_EQ(json::parse(read_file(file)), (json{{"settings", 2}}));
}

TEST_F(StoreTest, OneStorePerPathInTheProcess) {
  fs::create_directory(dir_ / "real");
  // Gives the same folder a second name, so the paths below differ as text but lead to one file.
  // Two stores on it would overwrite each other's changes.
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  auto a = open_store(dir_ / "real" / "s.json");
  auto b = open_store(dir_ / "real" / ".." / "real" / "s.json");
  auto c = open_store(dir_ / "link" / "s.json");
  auto other = open_store(dir_ / "real" / "t.json");
  ASSERT_TRUE(a && b && c && other);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(a->get(), c->get());
  EXPECT_NE(a->get(), other->get());
  (*a)->set("settings", 7);
  EXPECT_EQ((*c)->get("settings"), json(7));
  EXPECT_EQ((*a)->path(), dir_ / "real" / "s.json");
  // Registered stores outlive the test; leave nothing for their final flush.
  ASSERT_TRUE((*a)->save());
}

// A relative path would name different files depending on the working folder, so opening fails
// with an error and does not give an empty store.
TEST_F(StoreTest, ARelativePathIsRefused) {
  auto store = open_store("settings_store.json");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "The store path settings_store.json is not absolute");
}

}  // namespace
}  // namespace murvelle::platform
