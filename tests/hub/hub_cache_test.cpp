/*
 * Checks how a file is found in a Hugging Face cache on disk without any network. The lookup goes
 * from the environment to the cache root, from the repository to its folder, from the ref file to
 * a commit and from there to the snapshot entry. Most tests work in a temporary root, and the
 * resolve table rebuilds the hub folder for each row so that no row sees another's files. Names
 * that would leave their folder must end as not found.
 */
#include "hub/hub_cache.hpp"

#include <sys/stat.h>

#include <fstream>

#include "managers/model/model_fixtures.hpp"

namespace murvelle::managers::model {
namespace {

using namespace testing;

class HubCachePaths : public TempRoot {};

TEST_F(HubCachePaths, RootFollowsHfHomeElseHomeFolder) {
  EXPECT_EQ(HubCache::from_env()->root, root_ / "hf" / "hub");

  const char* home = std::getenv("HOME");
  // Copied into a string because the next setenv may invalidate the pointer that getenv returned.
  const std::string old_home = home ? home : "";
  ::setenv("HOME", root_.c_str(), 1);
  // Unset, empty and not valid UTF-8: all three must fall back to the folder under HOME.
  for (const char* hf_home : {static_cast<const char*>(nullptr), "", "\xFF"}) {
    if (hf_home) ::setenv("HF_HOME", hf_home, 1);
    else ::unsetenv("HF_HOME");
    auto cache = HubCache::from_env();
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->root, root_ / ".cache" / "huggingface" / "hub");
  }
  ::setenv("HOME", old_home.c_str(), 1);
}

TEST_F(HubCachePaths, FolderNamePerKind) {
  const fs::path r = "/c";
  EXPECT_EQ((HubRepo{"org/name", RepoKind::Model}.folder_name(r)), fs::path("/c/models--org--name"));
  // Each slash turns into "--", not just the first, so a/b/c gives three parts.
  EXPECT_EQ((HubRepo{"a/b/c", RepoKind::Dataset}.folder_name(r)), fs::path("/c/datasets--a--b--c"));
  EXPECT_EQ((HubRepo{"x/y", RepoKind::Space}.folder_name(r)), fs::path("/c/spaces--x--y"));
}

TEST_F(HubCachePaths, ResolveTable) {
  struct Case {
    const char* name;
    std::string ref_text;       // content of refs/main; empty: the commit itself
    std::string revision;       // asked for
    std::string filename;       // asked for
    bool dangling = false;      // the snapshot link's blob is removed
    bool found;
  };
  // Some hostile rows point at things that exist, so only a check on the name can refuse them.
  // "abc123/../abc123" leads back to the real snapshot, and "../../models--org--m/refs/main",
  // taken from the refs folder, leads back to the real ref file.
  const std::vector<Case> cases = {
      {"plain ref", "", "main", "model.gguf", false, true},
      {"ref ending in a line break", "abc123\n", "main", "model.gguf", false, true},
      {"ref padded with blanks", "  abc123 \r\n", "main", "model.gguf", false, true},
      {"other file", "", "main", "other.gguf", false, false},
      {"missing revision", "", "dev", "model.gguf", false, false},
      {"link to a missing blob", "", "main", "model.gguf", true, false},
      {"ref climbing out of the cache", "../../../outside", "main", "model.gguf", false, false},
      {"ref naming a nested path", "abc123/../abc123", "main", "model.gguf", false, false},
      {"revision climbing out of refs", "", "../../models--org--m/refs/main", "model.gguf", false, false},
      {"file name climbing out", "", "main", "../../../outside/model.gguf", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hub());
    const fs::path link = add_hub_file(hub(), "models--org--m", "abc123", "model.gguf", "main", c.ref_text);
    // A target outside the cache that the hostile names point at.
    write_file(root_ / "outside" / "model.gguf");
    fs::create_directories(hub() / "models--org--m" / "snapshots" / "outside");
    // Removes the blob but leaves the link, so an entry that merely exists as a link must not
    // count as found.
    if (c.dangling) fs::remove(hub() / "models--org--m" / "blobs" / "blob-abc123-model.gguf");
    auto found = resolve_hf_cache_path("org/m", c.filename, c.revision);
    EXPECT_EQ(found.has_value(), c.found);
    if (found && c.found) {
      // The result is the snapshot link itself, not the blob it points to.
      EXPECT_EQ(*found, link);
    }
  }
}

TEST_F(HubCachePaths, ARefThatIsNoRegularFileIsNoRef) {
  add_hub_file(hub(), "models--org--m", "abc123", "model.gguf", "main", "");
  const fs::path ref = hub() / "models--org--m" / "refs" / "main";
  // mkfifo fails if the path already exists, so the regular ref has to go first.
  fs::remove(ref);
  ASSERT_EQ(::mkfifo(ref.c_str(), 0600), 0);  // reading it would wait for a writer forever
  EXPECT_FALSE(read_ref_commit(hub() / "models--org--m", "main"));
  fs::remove(ref);
  // The temporary stream closes at the end of the statement, so all 8192 bytes are in the file
  // before it is read. A ref that long is refused.
  std::ofstream(ref, std::ios::binary) << std::string(8192, 'a');
  EXPECT_FALSE(read_ref_commit(hub() / "models--org--m", "main"));
}

TEST_F(HubCachePaths, NoCacheAtAllIsNotFound) {
  EXPECT_FALSE(resolve_hf_cache_path("org/m", "model.gguf", "main"));
  EXPECT_FALSE(read_ref_commit(hub() / "models--org--m", "main"));
}

TEST(HubContainedPath, Table) {
  // The name with a NUL is built with an explicit length, otherwise it would end at "a" and pass
  // as a valid name.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"model.gguf", true}, {"bundle/model.gguf", true}, {"refs/pr/1", true},
      {"", false}, {"..", false}, {".", false}, {"a/../b", false}, {"/abs", false},
      {"a//b", false}, {"a/", false}, {std::string("a\0b", 3), false}, {"a\\b", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_contained_relative_path(name), ok) << name;
}

}  // namespace
}  // namespace murvelle::managers::model
