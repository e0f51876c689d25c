// Runs from a folder that holds a portable marker, so detection turns portable mode on.
#include "lib/app_dirs.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "lib/portable.hpp"
#include "platform/user_dirs.hpp"

namespace murvelle {
namespace {
namespace fs = std::filesystem;

// Only the folder queries matter here.
class FolderShell : public platform::Shell {
 public:
  // Tests overwrite these to choose what the shell answers, including a failure.
  Result<fs::path> data = fs::path("/home/u/.local/share/com.ostrel58.murvelle");
  Result<fs::path> logs = fs::path("/home/u/.local/share/com.ostrel58.murvelle/logs");

  Result<fs::path> app_data_dir() override { return data; }
  Result<fs::path> app_log_dir() override { return logs; }

  void add_plugin(std::shared_ptr<platform::Plugin>) override {}
  void set_setup_hook(platform::SetupHook) override {}
  void set_window_event_handler(platform::WindowEventHandler) override {}
  void set_invoke_handler(platform::InvokeHandler) override {}
  void set_asset_resolver(platform::AssetResolver) override {}
  int run() override { return 1; }
  void post(std::function<void()>) override {}
  bool on_main_thread() const override { return false; }
  void exit(int) override {}
  Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowOptions&) override {
    return fail("no windows");
  }
  std::shared_ptr<platform::Window> get_window(const std::string&) override { return nullptr; }
  std::vector<std::string> window_labels() override { return {}; }
  void emit(const std::string&, const platform::Json&) override {}
};

// Declared first: when the whole program runs in one process, detection has not run yet.
TEST(AppDataDir, UsesTheShellFoldersUntilDetectionHasRun) {
  FolderShell shell;
  // Until detection has run, the shell's answer is passed on unchanged, whether it is a folder or,
  // as below, an error.
  EXPECT_EQ(app_dirs::resolve_app_data_dir(shell), shell.data);
  EXPECT_EQ(app_dirs::log_dir(shell), shell.logs);
  shell.data = fail("unknown path");
  shell.logs = fail("unknown path");
  EXPECT_EQ(app_dirs::resolve_app_data_dir(shell).error(), "unknown path");
  EXPECT_EQ(app_dirs::log_dir(shell).error(), "unknown path");
}

TEST(AppDataDir, PortableDataFolderWinsAndStaysFixed) {
  // The data folder is expected beside the executable, whatever the current directory is.
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  const fs::path data = exe_dir / "Data";
  portable::init_portable_mode();
  ASSERT_EQ(portable::portable_data_dir(), data);
  EXPECT_TRUE(fs::is_directory(data));
  // Points Hugging Face tools at a cache inside the portable folder instead of the user's home.
  EXPECT_STREQ(std::getenv("HF_HOME"), (data / "huggingface").c_str());

  FolderShell shell;
  // The shell now fails, so the results below can only come from the portable folder.
  shell.data = fail("unknown path");
  EXPECT_EQ(app_dirs::resolve_app_data_dir(shell), data);
  EXPECT_EQ(app_dirs::log_dir(shell), data / "logs");

  // The recorded folder holds even after it is gone; detection does not run twice.
  fs::remove_all(data);
  // A second call must not create the folder again; the path found first remains the answer.
  portable::init_portable_mode();
  EXPECT_FALSE(fs::exists(data));
  EXPECT_EQ(app_dirs::resolve_app_data_dir(shell), data);
  EXPECT_EQ(app_dirs::resolve_app_data_dir(shell), app_dirs::resolve_app_data_dir(shell));
}

struct EnvCase {
  const char* xdg;   // nullptr: unset
  const char* home;  // nullptr: unset
  const char* expected;  // nullptr: "unknown path"
};

// `XDG_DATA_HOME` counts only when it is an absolute path. An empty or relative one is passed over
// for `HOME` plus ".local/share", and `HOME` must be absolute as well: "rel" with "also/rel" gives
// an error, not a path relative to the current directory.
TEST(UserDirs, XdgDataHomeThenHome) {
  const std::vector<EnvCase> cases{
      {"/xdg/data", "/home/u", "/xdg/data/com.ostrel58.murvelle"},
      {nullptr, "/home/u", "/home/u/.local/share/com.ostrel58.murvelle"},
      {"relative/data", "/home/u", "/home/u/.local/share/com.ostrel58.murvelle"},
      {"", "/home/u", "/home/u/.local/share/com.ostrel58.murvelle"},
      {"/xdg", nullptr, "/xdg/com.ostrel58.murvelle"},
      {nullptr, nullptr, nullptr},
      {"rel", "also/rel", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
    // Both variables are set or unset for every row, so nothing carries over from the row before
    // or from the caller's environment.
    c.xdg ? ::setenv("XDG_DATA_HOME", c.xdg, 1) : ::unsetenv("XDG_DATA_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    auto data = platform::user_data_dir("com.ostrel58.murvelle");
    auto logs = platform::user_log_dir("com.ostrel58.murvelle");
    if (c.expected) {
      ASSERT_TRUE(data) << data.error();
      EXPECT_EQ(*data, fs::path(c.expected));
      EXPECT_EQ(data->filename(), "com.ostrel58.murvelle");
      ASSERT_TRUE(logs);
      // The log folder follows the data folder in every row and fails along with it.
      EXPECT_EQ(*logs, fs::path(c.expected) / "logs");
    } else {
      EXPECT_EQ(data.error(), "unknown path");
      EXPECT_EQ(logs.error(), "unknown path");
    }
  }
}

// Fresh or left by an earlier version under umask 022: everything becomes the user's alone,
// and nothing a link points at is touched.
TEST(PrivateDataFolder, TakesGroupAndOtherRightsAndFollowsNoLink) {
  char tmpl[] = "/tmp/murvelle-private.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = fs::path(tmpl) / "data";
  const fs::path outside = fs::path(tmpl) / "outside.txt";
  fs::create_directories(root / "recordings");
  // `outside` lies next to the private folder and is reachable from it only through the link made
  // below.
  for (const auto& f : {root / "history.db", root / "recordings" / "a.wav", outside}) {
    std::FILE* file = std::fopen(f.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  fs::create_symlink(outside, root / "link.txt");
  // Modes are set explicitly because those given at creation depend on the umask in force.
  for (const auto& d : {root, root / "recordings"}) fs::permissions(d, fs::perms(0777));
  for (const auto& f : {root / "history.db", root / "recordings" / "a.wav", outside}) fs::permissions(f, fs::perms(0644));
  fs::permissions(root / "recordings" / "a.wav", fs::perms(0666));

  // The result counts the entries changed: the root, `recordings`, `history.db` and `a.wav`. The
  // link adds nothing.
  EXPECT_EQ(app_dirs::make_private(root), 4u);
  // `symlink_status` reports on the path itself and would not follow a link.
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::symlink_status(p).permissions()); };
  EXPECT_EQ(mode(root), 0700u);
  EXPECT_EQ(mode(root / "recordings"), 0700u);
  EXPECT_EQ(mode(root / "history.db"), 0600u);
  EXPECT_EQ(mode(root / "recordings" / "a.wav"), 0600u);
  EXPECT_EQ(mode(outside), 0644u) << "a link's target outside the folder stays as it was";
  // A repeated call finds the modes already at 0700 and 0600 and changes nothing, so it can be run
  // on a folder that is already private.
  EXPECT_EQ(app_dirs::make_private(root), 0u) << "nothing left to change";

  // From then on what the program creates is private too, whatever the umask was.
  const mode_t before = ::umask(022);
  // The mask is process-wide, so the old value is kept and put back at the end. Under 022 a new
  // file would get 0644 and a new folder 0755; this call must tighten the mask so that they get
  // 0600 and 0700.
  app_dirs::create_private_files();
  const fs::path later = root / "later.txt";
  // `fopen` asks for 0666, so the private mode checked below comes from the mask alone.
  std::FILE* file = std::fopen(later.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  fs::create_directory(root / "later");
  EXPECT_EQ(mode(later), 0600u);
  EXPECT_EQ(mode(root / "later"), 0700u);
  ::umask(before);
  fs::remove_all(tmpl);
}

}  // namespace
}  // namespace murvelle
