/*
 * Runs extract_model_archive on archives built on the spot and checks the files left behind, the
 * events sent and the state of the manager. Three neighbours in the models folder matter: the
 * downloaded pack.partial, the scratch folder pack.extracting and the final folder pack. Success
 * fills the final folder and removes the other two. A bad archive or a failed write also removes
 * both but leaves the final folder alone, while an archive that cannot be opened leaves the
 * scratch folder in place and sends no failure event.
 */
#include "managers/model/download/extract.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "managers/model/download/archive_fixtures.hpp"
#include "managers/model/model_fixtures.hpp"

namespace murvelle::managers::model::download {
namespace {

namespace fs = std::filesystem;
using testing::TarEntry;
using Files = std::map<std::string, std::string>;

// Maps the relative path of each regular file to its content. Folders do not show up, and a
// missing root gives an empty map just as an empty folder does.
Files tree(const fs::path& root) {
  Files out;
  if (!fs::exists(root)) return out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    out[fs::relative(e.path(), root).string()] = ss.str();
  }
  return out;
}

class Extraction : public model::testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    manager_ = make_manager();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the manager
    // without checking it.
    ASSERT_TRUE(manager_);
  }
  fs::path archive() const { return models() / "pack.partial"; }
  fs::path scratch() const { return models() / "pack.extracting"; }
  fs::path target() const { return models() / "pack"; }
  // Keeps only extraction events, so anything else the shell has recorded does not disturb the
  // comparison.
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : shell_->emitted())
      if (e.event.rfind("model-extraction", 0) == 0) names.push_back(e.event);
    return names;
  }
  // Tells whether the id m is still in the manager's set of running extractions, read under the
  // mutex that belongs to the set. Other ids are not looked at.
  bool marked() {
    std::lock_guard lock(manager_->extracting_models()->mutex);
    return manager_->extracting_models()->ids.count("m") > 0;
  }
  std::shared_ptr<ModelManager> manager_;
};

TEST_F(Extraction, ShapesOfArchives) {
  // A single top folder is unwrapped: pk/a lands as a. This holds even with a loose file beside
  // it, which is then dropped. With two folders, or none, the layout is kept as it is. An older
  // model folder is replaced as a whole, so its file old does not survive next to the new content.
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    Files before;  // an older model folder
    Files expected;
  } cases[] = {
      {"one top folder", {{TarEntry::Folder, "pk/"}, {TarEntry::File, "pk/a", "A"}, {TarEntry::File, "pk/s/b", "B"}},
       {}, {{"a", "A"}, {"s/b", "B"}}},
      {"files at the top", {{TarEntry::File, "a", "A"}, {TarEntry::File, "./b", "B"}}, {}, {{"a", "A"}, {"b", "B"}}},
      {"two folders", {{TarEntry::File, "x/1", "1"}, {TarEntry::File, "y/2", "2"}}, {}, {{"x/1", "1"}, {"y/2", "2"}}},
      {"folder and a loose file", {{TarEntry::File, "pk/a", "A"}, {TarEntry::File, "loose", "L"}}, {}, {{"a", "A"}}},
      {"old folder replaced", {{TarEntry::File, "pk/a", "new"}}, {{"old", "O"}, {"a", "old"}}, {{"a", "new"}}},
      {"a repeated entry wins", {{TarEntry::File, "a", "1"}, {TarEntry::File, "a", "2"}}, {}, {{"a", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one target, so what the previous one placed has to go first.
    fs::remove_all(target());
    for (const auto& [n, d] : c.before) model::testing::write_text(target() / n, d);
    // Must be cleared before unpacking. For an archive that is not unwrapped, the stale file would
    // otherwise end up in the model folder.
    model::testing::write_text(scratch() / "stale", "left from an interrupted run");
    testing::write_tgz(archive(), c.entries);
    // The shell keeps the events of all cases, so this count marks where those of the current one
    // begin.
    const size_t before = shell_->emitted().size();
    auto r = extract_model_archive(shell_, *manager_, "m", "pack");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(tree(target()), c.expected);
    EXPECT_FALSE(fs::exists(scratch()));
    EXPECT_FALSE(fs::exists(archive()));
    // The name under which an older model folder is set aside during the swap; nothing may remain
    // of it after success.
    EXPECT_FALSE(fs::exists(models() / "pack.replaced"));
    EXPECT_FALSE(marked());
    auto events = shell_->emitted();
    ASSERT_EQ(events.size() - before, 2u);
    EXPECT_EQ(events[before].event, "model-extraction-started");
    EXPECT_EQ(events[before + 1].event, "model-extraction-completed");
    EXPECT_EQ(events[before + 1].payload, "m");
  }
  // Looks at the folder left by the last case. Its file must carry the time stored in the archive,
  // not the time of unpacking.
  struct stat st{};
  ASSERT_EQ(::stat((target() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1'600'000'000);
}

TEST_F(Extraction, HostileArchivesFailNamingTheEntryAndWriteNothingOutside) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  // Four MiB of zeros compress to a few KiB, so the archive itself looks harmless and only the
  // unpacked size gives it away.
  std::string bomb(4 << 20, '\0');
  // The first bad entry ends the unpacking. The symbolic link is refused itself, so lnk/evil is
  // never written through it, and with a limit of 3 it is the fourth entry that fails.
  struct Case {
    std::string name;
    std::vector<TarEntry> entries;
    std::string error;
    UnpackLimits limits = {};
  } cases[] = {
      {"climbing", {{TarEntry::File, "pk/../../x", "X"}}, "entry pk/../../x leaves the destination"},
      {"absolute", {{TarEntry::File, (outside / "abs").string(), "X"}},
       "entry " + (outside / "abs").string() + " has an absolute path"},
      {"link then through it",
       {{TarEntry::Symlink, "lnk", outside.string()}, {TarEntry::File, "lnk/evil", "X"}},
       "entry lnk is not a plain file or folder"},
      {"outward hard link", {{TarEntry::Hardlink, "h", "../../outside/x"}}, "entry h is a hard link"},
      {"fifo", {{TarEntry::Fifo, "p"}}, "entry p is not a plain file or folder"},
      {"device", {{TarEntry::Device, "null"}}, "entry null is not a plain file or folder"},
      {"bomb", {{TarEntry::File, "zeros", bomb}}, "entry zeros unpacks beyond the size limit"},
      // A few bytes of data and a 10 GiB hole: the file's length counts, not its stored bytes.
      {"sparse", {testing::sparse_file("holes", "X", la_int64_t{10} << 30)}, "entry holes unpacks beyond the size limit"},
      {"too many entries",
       {{TarEntry::File, "1"}, {TarEntry::File, "2"}, {TarEntry::File, "3"}, {TarEntry::File, "4"}},
       "the archive holds more than 3 entries",
       {3, 32}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_tgz(archive(), c.entries);
    // Set beforehand so that the check below proves that the failure clears it. This needs the id
    // of a model the manager knows, which m is not.
    ASSERT_TRUE(manager_->update_model("parakeet-tdt-0.6b-v3", [](catalog::ModelInfo& m) { m.is_downloading = true; }));
    const size_t before = shell_->emitted().size();
    ExtractOptions options;
    options.limits = c.limits;
    auto r = extract_model_archive(shell_, *manager_, "parakeet-tdt-0.6b-v3", "pack", options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Failed to extract archive: " + c.error);
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(root_ / "x"));
    EXPECT_FALSE(fs::exists(scratch()));
    EXPECT_FALSE(fs::exists(archive()));
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_FALSE(manager_->get_model_info("parakeet-tdt-0.6b-v3")->is_downloading);
    auto events = shell_->emitted();
    ASSERT_EQ(events.size() - before, 2u);
    EXPECT_EQ(events[before + 1].event, "model-extraction-failed");
    // The ordered JSON type keeps error before model_id, as in the payload; the plain type would
    // sort the keys by itself.
    EXPECT_EQ(events[before + 1].payload.dump(),
              nlohmann::ordered_json({{"error", r.error()}, {"model_id", "parakeet-tdt-0.6b-v3"}}).dump());
  }
}

TEST_F(Extraction, TruncatedArchiveStartsTheNextDownloadFromNothing) {
  std::vector<TarEntry> entries;
  std::string noise;
  // The product stays within an int: the largest is 199999 * 7919 = 1583792081, below 2147483647.
  for (int i = 0; i < 200000; ++i) noise += static_cast<char>((i * 7919) % 251);
  entries.push_back({TarEntry::File, "pk/a", noise});
  testing::write_tgz(archive(), entries);
  // Half a gzip stream still begins properly, so the error appears while reading and not on
  // opening.
  fs::resize_file(archive(), fs::file_size(archive()) / 2);
  auto r = extract_model_archive(shell_, *manager_, "m", "pack");
  ASSERT_FALSE(r.has_value());
  // Only the prefix is compared, as the rest depends on where the cut falls.
  EXPECT_EQ(r.error().rfind("Failed to extract archive: ", 0), 0u) << r.error();
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_FALSE(fs::exists(scratch()));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"model-extraction-started", "model-extraction-failed"}));
}

TEST_F(Extraction, AWriteTheDiskRefusesRunsTheFailureProcedureAndPlacesNothing) {
  // Incompressible, so that the size limits do not end it first.
  std::string big(256 << 10, '\0');
  // A fixed seed gives the same bytes on each run. It must not be zero, because the shifts and
  // XORs below would then produce nothing but zeros.
  uint32_t x = 2463534242u;
  for (char& c : big) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  // The small file is unpacked before the big one fails, which shows that a partly unpacked model
  // is not put in place.
  testing::write_tgz(archive(), {{TarEntry::File, "pk/small", "s"}, {TarEntry::File, "pk/big", big}});
  model::testing::write_text(target() / "old", "O");
  // Files may not grow past 64 KiB from here on, as on a disk that is full.
  struct rlimit before;
  // The limit covers the whole process. It is therefore lowered only after the archive, itself
  // larger than 64 KiB, has been written, and it is restored straight after the call, before a
  // check can end the test. SIGXFSZ would end the process by default; when it is ignored, the
  // write fails with an error instead.
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without special rights.
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = extract_model_archive(shell_, *manager_, "m", "pack");
  ::setrlimit(RLIMIT_FSIZE, &before);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to extract archive: cannot write entry pk/big: File too large (os error 27)");
  EXPECT_FALSE(fs::exists(archive()));
  EXPECT_FALSE(fs::exists(scratch()));
  EXPECT_EQ(tree(target()), (Files{{"old", "O"}}));
  EXPECT_FALSE(marked());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"model-extraction-started", "model-extraction-failed"}));
}

TEST_F(Extraction, FileSystemFailuresKeepTheFilesAndSendNoFailureEvent) {
  // No archive at all: the open fails; nothing of the extraction set is left behind.
  auto r = extract_model_archive(shell_, *manager_, "m", "pack");
  ASSERT_FALSE(r.has_value());
  // The plain system error comes back, without the prefix that a failed unpacking gets.
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  // The scratch folder is made before the archive is opened, so it is there although nothing was
  // unpacked.
  EXPECT_TRUE(fs::exists(scratch()));
  EXPECT_FALSE(marked());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"model-extraction-started"}));
}

TEST_F(Extraction, NamesThatAreNotOneFolderAreRefusedBeforeAnythingIsTouched) {
  model::testing::write_text(models() / "keep", "k");
  // Paths are built from this name, so each of these would lead to the models folder itself, above
  // it or to a nested folder.
  for (std::string name : {"", ".", "..", "a/b"}) {
    auto r = extract_model_archive(shell_, *manager_, "m", name);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(fs::exists(models() / "keep"));
  }
  // The refusal comes so early that not even the started event is sent.
  EXPECT_TRUE(event_names().empty());
}

TEST_F(Extraction, AnOldFolderThatCannotBeDeletedDoesNotBlockTheNewOne) {
  model::testing::write_text(target() / "old", "O");
  testing::write_tgz(archive(), {{TarEntry::File, "pk/a", "A"}});
  ExtractOptions options;
  // Stands in for the real deletion and refuses only the folder that was set aside. Other paths
  // are really removed, so the rest of the procedure runs as usual.
  options.remove_all = [](const fs::path& p) {
    if (p.filename() == "pack.replaced") return std::make_error_code(std::errc::device_or_resource_busy);
    std::error_code ec;
    fs::remove_all(p, ec);
    return ec;
  };
  auto r = extract_model_archive(shell_, *manager_, "m", "pack", options);
  // The old folder has already been moved out of the way when its deletion fails, so the error is
  // not passed on and the new files are in place.
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(tree(target()), (Files{{"a", "A"}}));
  EXPECT_FALSE(marked());
}

}  // namespace
}  // namespace murvelle::managers::model::download
