/*
 * Runs the guarded back-end start-up against a scripted fake speech library, with the probe as a
 * real child process. Environment variables script each result: TRANSCRIBE_FAKE_INIT reaches both
 * processes, while the child copies TRANSCRIBE_FAKE_PROBE_INIT over it for itself alone. The
 * GuardedInit fixture gives each test its own state folder for the markers, a module folder and a
 * trace file shared by parent and child, so a test can tell which loads were tried and in what
 * order. One test goes further and starts the child as a whole program several times over the same
 * root, to see the markers carry over from start to start.
 */
#include "backend_probe/probe.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <sstream>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the started
// program inherits the scripted variables.
extern char** environ;

namespace murvelle::backend_probe {
namespace {

namespace fs = std::filesystem;
using Kind = GuardedLoadOutcome::Kind;
using transcription::TranscribeLibrary;

// Sets a variable for one scope, so that children spawned inside it inherit the script. The
// destructor unsets the variable and does not bring back an earlier value, so two nested objects
// for one name would leave it unset after the inner one ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Kept as a bare pointer, so the name must outlive the object; string literals do.
  const char* name_;
};

// A fresh folder that goes away with everything in it. mkdtemp writes the unique name over the X
// characters in place, which is why the pattern is a writable string and not a literal.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "backend_probe_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Opening the stream truncates, so an existing file gets new content and a new time. The parent
// folder must exist: a failed open is silent here and leaves no file.
void touch(const fs::path& path, const std::string& content = "") { std::ofstream(path, std::ios::binary) << content; }

// Moves the access and modification times of an existing file back by the given seconds. A
// negative age lands in the future: -3600 gives a file dated one hour ahead. The assertion leaves
// only this helper, not the calling test.
void set_age(const fs::path& path, int64_t seconds) {
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The limit is how long the child may run before it counts as hung. It is generous by default, so
// that a slow machine does not turn an ordinary exit into a hang.
ProbeOptions child(std::chrono::milliseconds limit = std::chrono::milliseconds(20'000)) {
  return ProbeOptions{MURVELLE_PROBE_CHILD, std::chrono::milliseconds(25), limit};
}

// The INIT values travel through the child's real load path, while the EXIT values end it before
// any load. Codes 1 and 255 show that an exit code the probe does not know is taken as a crash
// even when the process ended in an orderly way; the code is printed in hex, so 255 reads 0xff.
TEST(ProbeRun, ClassifiesTheChildsExit) {
  struct Case {
    const char* variable;
    const char* value;
    std::string error;  // empty: passes; ends with "after": a crash, time not compared
  };
  const std::vector<Case> cases = {
      {"TRANSCRIBE_FAKE_PROBE_INIT", "ok", ""},
      {"TRANSCRIBE_FAKE_PROBE_INIT", "nodevice", "the backend probe registered no compute device"},
      {"TRANSCRIBE_FAKE_PROBE_INIT", "fail", "the backend probe failed to initialise ggml"},
      {"TRANSCRIBE_FAKE_PROBE_INIT", "crash", "the backend probe crashed (exit code 0x86) after"},
      {"TRANSCRIBE_FAKE_PROBE_EXIT", "1", "the backend probe crashed (exit code 0x1) after"},
      {"TRANSCRIBE_FAKE_PROBE_EXIT", "255", "the backend probe crashed (exit code 0xff) after"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.variable, c.value);
    auto result = run_probe(child());
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.value << ": " << result.error();
      continue;
    }
    ASSERT_FALSE(result) << c.value;
    // The text goes on with the measured run time, which differs from run to run, so only the
    // start and the unit at the end are compared.
    if (c.error.ends_with("after")) {
      EXPECT_TRUE(result.error().starts_with(c.error + " ")) << result.error();
      EXPECT_TRUE(result.error().ends_with(" ms")) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

// The child never finishes its load here, so the result can only come from the limit. The message
// gives that limit in seconds: 1'000 ms reads as 1 s.
TEST(ProbeRun, KillsAHungChild) {
  ScopedEnv env("TRANSCRIBE_FAKE_PROBE_INIT", "hang");
  auto result = run_probe(child(std::chrono::milliseconds(1'000)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the backend probe hung for more than 1 s");
}

// A program that cannot be started gets its own message with the system's error text, apart from
// the crash and hang messages.
TEST(ProbeRun, ReportsASpawnFailure) {
  auto result = run_probe(ProbeOptions{"/nonexistent/murvelle", std::chrono::milliseconds(25),
                                       std::chrono::milliseconds(1'000)});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "spawning the backend probe failed: No such file or directory");
}

// The pairs sit on both sides of each change of unit. The remainder is dropped, not rounded: 3'599
// s is 59 min 59 s and reads 59 min, and 86'399 s is one second short of a day and reads 23 h.
TEST(ProbeAge, TextUsesTheLargestUnit) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 s"},         {59, "59 s"},      {60, "1 min"},      {3'599, "59 min"},
      {3'600, "1 h"},     {86'399, "23 h"},  {86'400, "1 days"}, {604'799, "6 days"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(age_text(seconds), text) << seconds;
}

TEST(CpuModules, NameRule) {
  TempDir dir;
  // Two shapes pass: "ggml-cpu-" with the extension .so, and "ggml-base." with whatever follows,
  // even .so.bak. Case counts in both the prefix and the extension, "ggml-cpu.so" lacks the second
  // dash, and the name with the byte 0xff is refused because it is not valid UTF-8.
  const std::vector<std::pair<std::string, bool>> files = {
      {"ggml-cpu-x64.so", true},       {"ggml-cpu-haswell.so", true}, {"ggml-cpu-x64.SO", false},
      {"ggml-base.so", true},          {"ggml-base.so.bak", true},    {"ggml-base", false},
      {"ggml-cpu.so", false},          {"ggml-cuda.so", false},       {"libggml-cpu-x64.so", false},
      {"ggml-cpu-x64.so.1", false},    {"GGML-cpu-x64.so", false},    {"ggml-cpu-\xff.so", false}};
  for (const auto& [name, _] : files) touch(dir.path() / name);
  fs::create_directory(dir.path() / "ggml-cpu-folder.so");
  fs::create_directory(dir.path() / "sub");
  touch(dir.path() / "sub" / "ggml-cpu-nested.so");
  for (const auto& [name, expected] : files) {
    EXPECT_EQ(is_cpu_module(fs::directory_entry(dir.path() / name)), expected) << name;
  }
  // The name fits the rule, but a folder is not a module.
  EXPECT_FALSE(is_cpu_module(fs::directory_entry(dir.path() / "ggml-cpu-folder.so")));
  // The list comes back sorted by path, whatever order the files were made in. The module in "sub"
  // is absent because the search does not go down into folders.
  std::vector<fs::path> expected = {dir.path() / "ggml-base.so", dir.path() / "ggml-base.so.bak",
                                    dir.path() / "ggml-cpu-haswell.so", dir.path() / "ggml-cpu-x64.so"};
  EXPECT_EQ(list_cpu_modules(dir.path()), expected);
  EXPECT_TRUE(list_cpu_modules(dir.path() / "missing").empty());
}

// An empty item in LD_LIBRARY_PATH means the current directory to the loader, and a relative item
// is resolved against it. The value here has both kinds, with empty items in the middle and at the
// end, and only /opt/a and /opt/c survive. The folders around the executable come first and keep
// their ".." as written, since paths are compared by their text.
TEST(CpuModules, CandidatesNeverIncludeTheCurrentDirectory) {
  ScopedEnv env("LD_LIBRARY_PATH", "/opt/a::relative/b:/opt/c:");
  auto folders = module_candidate_folders();
  auto exe = transcription::current_executable();
  ASSERT_TRUE(exe);
  std::vector<fs::path> expected = {exe->parent_path(), exe->parent_path() / ".." / "lib" / "Tovik",
                                    exe->parent_path() / ".." / "lib", "/opt/a", "/opt/c"};
  EXPECT_EQ(folders, expected);
}

// The guarded start-up against the fake library loaded in this process; the probe child
// loads its own copy.
class GuardedInit : public ::testing::Test {
 protected:
  // The state folder is only named, not made, so tests that do not create it also check that the
  // start-up does. The trace variable goes into this process's environment, from where the child
  // inherits it.
  void SetUp() override {
    auto opened = TranscribeLibrary::open(MURVELLE_FAKE_LIBRARY);
    ASSERT_TRUE(opened) << opened.error();
    lib_ = *opened;
    state_ = root_.path() / "state";
    modules_ = root_.path() / "modules";
    fs::create_directories(modules_);
    touch(modules_ / "ggml-base.so", "base");
    touch(modules_ / "ggml-cpu-x64.so", "cpu module");
    setenv("TRANSCRIBE_FAKE_TRACE", (root_.path() / "trace").c_str(), 1);
  }
  // The trace variable was set without a ScopedEnv, so it has to be cleared here; otherwise a
  // later test could inherit a path inside a folder that has been removed.
  void TearDown() override {
    for (const char* name : {"TRANSCRIBE_FAKE_TRACE", "TRANSCRIBE_FAKE_INIT", "TRANSCRIBE_FAKE_INIT_DIR",
                             "TRANSCRIBE_FAKE_PROBE_INIT"}) {
      unsetenv(name);
    }
  }

  // Without an argument the fixture's module folder is used. The folders are always given, so the
  // result does not depend on what lies beside the test executable.
  GuardedLoadOutcome run(std::optional<std::vector<fs::path>> folders = std::nullopt) {
    GuardedInitOptions options{child(), folders ? *folders : std::vector<fs::path>{modules_}};
    return guarded_init_backends(*lib_, Result<fs::path>(state_), options);
  }
  // Calls this process made into the library, in order (the child's too: they share the file).
  std::vector<std::string> trace() {
    std::ifstream in(root_.path() / "trace");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  bool marker(const char* name) { return fs::exists(state_ / name); }
  // The trace line of a CPU-only load. It names the staging folder, so a load straight from the
  // module folder would not match.
  std::string staged() const { return "init_backends " + (state_ / kStagingFolder).string(); }

  TempDir root_;
  fs::path state_, modules_;
  std::shared_ptr<const TranscribeLibrary> lib_;
};

// The verdict is exactly seven days old (604'800 s), the first age that counts as expired, so the
// probe runs again. Once it passes, the old verdict has to go as well, or the next start would
// still find it.
TEST_F(GuardedInit, PassedProbeLoadsTheDefaultSetAndClearsMarkers) {
  fs::create_directories(state_);
  touch(state_ / kCpuOnlyMarker);
  set_age(state_ / kCpuOnlyMarker, 604'800);
  EXPECT_EQ(run(), (GuardedLoadOutcome{Kind::DefaultLoaded, ""}));
  EXPECT_FALSE(marker(kCpuOnlyMarker));
  EXPECT_FALSE(marker(kBackendLoadingMarker));
  // One load in the child, one here.
  EXPECT_EQ(trace(), (std::vector<std::string>{"init_backends_default", "init_backends_default"}));
  EXPECT_EQ(lib_->api().device_count(), 1);
}

// A loading marker left behind means that an earlier start ended during the default load. That, or
// a verdict younger than seven days, leads straight to the CPU modules, without spending a probe.
TEST_F(GuardedInit, MarkersDecideWithoutAProbe) {
  struct Case {
    const char* label;
    bool loading;
    std::optional<int64_t> cpu_only_age;
    std::string reason;
  };
  // Ages are cut to whole units: 604'799 s gives 6 days and 7'300 s gives 2 h. A verdict dated an
  // hour ahead counts as 0 s old and so still holds. In the second case 700'000 s is past the week
  // and would allow a probe, but the loading marker is looked at first.
  const std::vector<Case> cases = {
      {"loading marker", true, std::nullopt, "the previous launch died while loading the compute backends"},
      {"loading beats an expired verdict", true, 700'000,
       "the previous launch died while loading the compute backends"},
      {"fresh verdict", false, 604'799, "GPU backend was judged unsafe 6 days ago; retrying after 7 days"},
      {"verdict from the future", false, -3'600, "GPU backend was judged unsafe 0 s ago; retrying after 7 days"},
      {"two hours", false, 7'300, "GPU backend was judged unsafe 2 h ago; retrying after 7 days"},
  };
  for (const auto& c : cases) {
    // Each case starts from its own markers and an empty trace; leftovers of the case before would
    // change both the decision and the compared lines.
    fs::remove_all(state_);
    fs::remove(root_.path() / "trace");
    fs::create_directories(state_);
    if (c.loading) touch(state_ / kBackendLoadingMarker);
    if (c.cpu_only_age) {
      touch(state_ / kCpuOnlyMarker);
      set_age(state_ / kCpuOnlyMarker, *c.cpu_only_age);
    }
    EXPECT_EQ(run(), (GuardedLoadOutcome{Kind::CpuOnly, c.reason})) << c.label;
    EXPECT_TRUE(marker(kCpuOnlyMarker)) << c.label;
    // The loading marker has been turned into a verdict. Left in place, it would make the next
    // start report a death that did not happen.
    EXPECT_FALSE(marker(kBackendLoadingMarker)) << c.label;
    EXPECT_EQ(trace(), std::vector<std::string>{staged()}) << c.label;  // no probe, no default load
  }
}

// Only the child is scripted to crash. Its default load is the first trace line; the second is
// this process loading from the staging folder, which must hold copies with the same bytes.
TEST_F(GuardedInit, CrashedProbeStagesTheCpuModules) {
  ScopedEnv env("TRANSCRIBE_FAKE_PROBE_INIT", "crash");
  auto outcome = run();
  EXPECT_EQ(outcome.kind, Kind::CpuOnly);
  EXPECT_TRUE(outcome.text.starts_with("the backend probe crashed (exit code 0x86) after ")) << outcome.text;
  EXPECT_TRUE(marker(kCpuOnlyMarker));
  EXPECT_EQ(trace(), (std::vector<std::string>{"init_backends_default", staged()}));
  std::ifstream staged_cpu(state_ / kStagingFolder / "ggml-cpu-x64.so");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged_cpu), {}), "cpu module");
  EXPECT_TRUE(fs::exists(state_ / kStagingFolder / "ggml-base.so"));
}

// The old copy has the same ten bytes in length as the module, so comparing sizes alone would keep
// it. The extra file has a name that fits the module rule and would be loaded with the rest,
// because the library is given the whole folder. The loading marker leads to staging without a
// probe.
TEST_F(GuardedInit, StagingReplacesChangedModulesAndDropsStrayFiles) {
  fs::create_directories(state_ / kStagingFolder);
  touch(state_ / kStagingFolder / "ggml-cpu-x64.so", "CPU MODULE");  // same size, other bytes
  touch(state_ / kStagingFolder / "ggml-cpu-planted.so", "planted");
  touch(state_ / kBackendLoadingMarker);
  EXPECT_EQ(run().kind, Kind::CpuOnly);
  std::ifstream staged_cpu(state_ / kStagingFolder / "ggml-cpu-x64.so");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(staged_cpu), {}), "cpu module");
  EXPECT_FALSE(fs::exists(state_ / kStagingFolder / "ggml-cpu-planted.so"));
}

// The default load that brought the previous start down is never repeated here.
TEST_F(GuardedInit, EndsWithoutBackEndsWhenNoCpuModuleLoads) {
  const std::string reason = "the previous launch died while loading the compute backends";
  fs::path base_only = root_.path() / "base_only";
  fs::create_directories(base_only);
  touch(base_only / "ggml-base.so");
  struct Case {
    const char* label;
    std::vector<fs::path> folders;
    const char* init_dir;
    std::string message;
  };
  // The message grows by what stopped the CPU-only load. A missing folder is passed over, so the
  // second case names the folder that does exist, where a base module without a CPU module is not
  // enough. TRANSCRIBE_FAKE_INIT_DIR scripts only the load from a folder, which lets the third
  // case get as far as the library.
  const std::vector<Case> cases = {
      {"no module folder", {root_.path() / "missing"}, "ok", reason + "; module directory not found"},
      {"only a base module", {root_.path() / "missing", base_only}, "ok",
       reason + "; no CPU modules in " + base_only.string()},
      {"CPU-only load fails", {modules_}, "fail",
       reason + "; CPU-only load failed: init_backends: scripted failure (status 3)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(state_);
    fs::remove(root_.path() / "trace");
    fs::create_directories(state_);
    touch(state_ / kBackendLoadingMarker);
    ScopedEnv env("TRANSCRIBE_FAKE_INIT_DIR", c.init_dir);
    EXPECT_EQ(run(c.folders), (GuardedLoadOutcome{Kind::Unavailable, c.message})) << c.label;
    // The verdict is kept although nothing was loaded, so the next start does not fall back to the
    // default load either.
    EXPECT_TRUE(marker(kCpuOnlyMarker)) << c.label;
    EXPECT_FALSE(marker(kBackendLoadingMarker)) << c.label;
    for (const auto& line : trace()) EXPECT_NE(line, "init_backends_default") << c.label;
  }
}

// What one start of the program prints (see probe_child.cpp) and how it ended.
struct Start {
  // Stays -1 when the program could not be spawned or waited for. WIFEXITED is false for that
  // value, so the caller's first check fails.
  int status = -1;
  std::vector<std::string> lines;
};

// Runs the child in its --start mode and returns after it has ended. Its output goes to a file and
// not a pipe, so it cannot block on a full pipe while this process waits.
Start start_program(const fs::path& root, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {MURVELLE_PROBE_CHILD, "--start", root.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // These pointers reach into the strings of args, so args must not change from here until the
  // spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const fs::path out = root / "stdout";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened in the child only; this process keeps its own standard output. Truncation matters
  // because several starts share one root.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Start result;
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return result;
  // A signal to this process can interrupt the wait, which is then simply repeated. Other errors
  // end the loop and leave the status at -1.
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) result.lines.push_back(line);
  return result;
}

// Counts matching lines, not matches: a line with the text twice adds one. A file that cannot be
// opened gives 0.
size_t count_lines_containing(const fs::path& file, const std::string& text) {
  std::ifstream in(file);
  size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(text) != std::string::npos;
  return count;
}

// The library crashes on every default load, in the probe child and in the program alike,
// and no CPU module is anywhere: each start still comes up, without the library's back ends,
// and keeps the markers as the probe left them. The third start finds the verdict expired and
// probes again.
TEST_F(GuardedInit, StartsKeepComingUpAfterACrashingProbe) {
  // The plain variable, not the probe's own, so that the started program and the probe child below
  // it both inherit the crash.
  ScopedEnv crash("TRANSCRIBE_FAKE_INIT", "crash");
  const fs::path root = root_.path() / "program";
  const fs::path data = root / "data";
  const fs::path log = root / "logs" / "murvelle.log";
  const std::string no_modules = "; module directory not found";
  const std::string unavailable = "speech library models are unavailable: ";
  fs::create_directories(root);
  struct Step {
    const char* label;
    std::optional<int64_t> verdict_age;  // set before the start
    std::string reason;                  // empty: the probe crashed
  };
  // The steps build on each other in one root: the second and third only change the age of the
  // verdict that the start before them left behind. 3'600 s reads 1 h and still holds, while
  // 604'800 s has just expired.
  const std::vector<Step> steps = {
      {"first start", std::nullopt, ""},
      {"fresh verdict", 3'600, "GPU backend was judged unsafe 1 h ago; retrying after 7 days"},
      {"expired verdict", 604'800, ""},
  };
  size_t start_count = 0;
  for (const auto& step : steps) {
    ++start_count;
    if (step.verdict_age) set_age(data / kCpuOnlyMarker, *step.verdict_age);
    auto start = start_program(root, {(root_.path() / "missing").string()});
    ASSERT_TRUE(WIFEXITED(start.status)) << step.label << ": ended by signal " << WTERMSIG(start.status);
    ASSERT_EQ(WEXITSTATUS(start.status), 0) << step.label;
    ASSERT_EQ(start.lines.size(), 2u) << step.label;
    const std::string& outcome = start.lines[0];
    if (step.reason.empty()) {
      EXPECT_TRUE(outcome.starts_with("outcome Unavailable: the backend probe crashed (exit code 0x86) after "))
          << step.label << ": " << outcome;
      EXPECT_TRUE(outcome.ends_with(" ms" + no_modules)) << step.label << ": " << outcome;
    } else {
      EXPECT_EQ(outcome, "outcome Unavailable: " + step.reason + no_modules) << step.label;
    }
    // The refused model load gives the same reason as the outcome, so the text after the kind must
    // match in full.
    EXPECT_EQ(start.lines[1], "load refused: " + outcome.substr(std::string("outcome Unavailable: ").size()))
        << step.label;
    EXPECT_TRUE(fs::exists(data / kCpuOnlyMarker)) << step.label;
    EXPECT_FALSE(fs::exists(data / kBackendLoadingMarker)) << step.label;
    // Written again by this start, so the week counts from the latest crash.
    auto age = fs::file_time_type::clock::now() - fs::last_write_time(data / kCpuOnlyMarker);
    // The later steps set the verdict back by at least 3'600 s, so a marker that was not rewritten
    // could not pass this check.
    EXPECT_LT(age, std::chrono::hours(1)) << step.label;
    // The starts share one log file, so the count rises by exactly one line each time.
    EXPECT_EQ(count_lines_containing(log, unavailable), start_count) << step.label;
  }
  // Only the two probes ever tried the default load.
  EXPECT_EQ(trace(), (std::vector<std::string>{"init_backends_default", "init_backends_default"}));
}

// A default load that returns an error, unlike one that kills the process, leaves no loading
// marker. The next start may therefore try it again.
TEST_F(GuardedInit, FailedDefaultLoadsAreReported) {
  ScopedEnv parent("TRANSCRIBE_FAKE_INIT", "fail");
  // The child inherits the failing script as well; this overrides it there, so the probe passes
  // and the failure belongs to the load in this process.
  ScopedEnv probe("TRANSCRIBE_FAKE_PROBE_INIT", "ok");
  EXPECT_EQ(run(), (GuardedLoadOutcome{Kind::NotApplied,
                                       "default backend load failed: init_backends_default: scripted failure "
                                       "(status 3)"}));
  EXPECT_FALSE(marker(kBackendLoadingMarker));

  EXPECT_EQ(guarded_init_backends(*lib_, Result<fs::path>(tl::unexpected(std::string("unknown path"))),
                                  GuardedInitOptions{child(), {}}),
            (GuardedLoadOutcome{Kind::NotApplied,
                                "no app data dir: unknown path; default backend load failed: init_backends_default: "
                                "scripted failure (status 3)"}));
}

// No folder keeps the markers, so only the probe stands between a crashing load and every
// start: after it fails the default load is not made here.
TEST_F(GuardedInit, WithoutAStateFolderTheProbeStillGuardsTheLoad) {
  // A plain file stands where a parent folder is needed, so creating the state folder fails with
  // "Not a directory".
  touch(root_.path() / "file");
  const std::vector<std::pair<const char*, Result<fs::path>>> folders = {
      {"no app data dir: unknown path", tl::unexpected(std::string("unknown path"))},
      {"cannot create app data dir: Not a directory", root_.path() / "file" / "state"},
  };
  for (const auto& [message, folder] : folders) {
    fs::remove(root_.path() / "trace");
    {
      // Confined to this block, since the second half needs a load that works. A default load made
      // in this process while the variable is set would take the test down with it.
      ScopedEnv crash("TRANSCRIBE_FAKE_INIT", "crash");
      auto outcome = guarded_init_backends(*lib_, folder, GuardedInitOptions{child(), std::vector<fs::path>{modules_}});
      EXPECT_EQ(outcome.kind, Kind::Unavailable) << message;
      EXPECT_TRUE(outcome.text.starts_with(std::string(message) + "; the backend probe crashed (exit code 0x86) after "))
          << outcome.text;
      // The child's one load only.
      EXPECT_EQ(trace(), (std::vector<std::string>{"init_backends_default"})) << message;
    }
    fs::remove(root_.path() / "trace");
    // With a passing probe the default load is made here too, yet the outcome stays NotApplied and
    // carries the folder's error.
    EXPECT_EQ(guarded_init_backends(*lib_, folder, GuardedInitOptions{child(), std::vector<fs::path>{modules_}}),
              (GuardedLoadOutcome{Kind::NotApplied, message}));
    EXPECT_EQ(trace(), (std::vector<std::string>{"init_backends_default", "init_backends_default"})) << message;
  }
}

// The byte 0xff cannot occur in UTF-8. The message shows it as the replacement character U+FFFD
// (ef bf bd), so the error text itself is valid.
TEST_F(GuardedInit, ModuleFolderPathMustBeUtf8) {
  auto loaded = init_backends_from(*lib_, root_.path() / "bad\xff");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "non-UTF-8 path: " + root_.path().string() + "/bad\xef\xbf\xbd");
  EXPECT_TRUE(trace().empty());  // the library was not called
}

// write_marker returns nothing to check and does not create missing parent folders, so the file
// system is the only place to see the result.
TEST_F(GuardedInit, MarkerWriteFailureIsNotFatal) {
  write_marker(root_.path() / "missing" / "marker");  // only logged
  EXPECT_FALSE(fs::exists(root_.path() / "missing"));
  write_marker(root_.path() / "marker");
  EXPECT_TRUE(fs::exists(root_.path() / "marker"));
}

}  // namespace
}  // namespace murvelle::backend_probe
