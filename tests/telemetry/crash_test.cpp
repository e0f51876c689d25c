/*
 * Tests crash reporting by letting real processes die and checking what they leave: report files
 * in a folder, or envelopes at a LoopbackServer. The deaths happen in a forked child or in the
 * helper program started by run_child, so the test process lives on to read the wait status first
 * and the results after it. A report goes from the signal handler to a file, through
 * parse_crash_report to crash_event, and with a monitor running on to the service. Tests of the
 * parsing, pruning and draining stages feed them small hand-written files instead of real crashes.
 */
#include <gtest/gtest.h>

#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "telemetry/loopback_server.hpp"
#include "telemetry/telemetry.hpp"

// POSIX has the program declare this itself; run_child copies the inherited variables from it.
extern char** environ;

namespace murvelle::telemetry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::items_of;
using testing::LoopbackServer;

// Owns a fresh folder and deletes it with its contents at the end of the scope, also when a failed
// ASSERT leaves the test early. A forked child that ends by a signal or _exit runs no destructors,
// so it does not delete the parent's folder.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the X characters in place, which is why it gets a
    // writable string.
    std::string pattern = (fs::temp_directory_path() / "telemetry-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The order is whatever the file system gives, so callers with several files sort first. A missing
// folder throws, so even a test that expects no reports needs the folder to exist.
std::vector<fs::path> reports_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path());
  return out;
}

// A file that cannot be opened reads as an empty string, which parse_crash_report refuses.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the helper program with extra environment entries ("NAME=value" replaces, a bare
// "NAME" removes); returns its wait status.
int run_child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
              std::string* output = nullptr) {
  // argv and envp hold pointers into these strings, so the vectors must be complete before the
  // pointers are taken and unchanged until the spawn.
  std::vector<std::string> all{TELEMETRY_CRASH_CHILD};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<std::string> names;
  for (const auto& e : extra_env) {
    // The "=" is part of the compared prefix, so an entry for HOME matches "HOME=/x" but not
    // "HOMEPAGE=1". A bare name has no "=" to find, so substr returns it whole.
    names.push_back(e.substr(0, e.find('=')) + "=");
    // A bare name is not stored: it only keeps the inherited entry out of the copy below, which
    // removes the variable.
    if (e.find('=') != std::string::npos) env_store.push_back(e);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    // An inherited entry is dropped when the caller replaced it, so the child never sees the same
    // variable twice with different values.
    if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return entry.starts_with(n); }))
      envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end; standard error stays that of the
  // test.
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to give up its own write end, or the read loop below would never see the end of
  // the output.
  close(pipefd[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while (rc == 0 && (n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  if (output) *output = out;
  // Stays -1 when the spawn failed. On Linux that value counts neither as exited nor as signalled,
  // so the callers' status checks fail.
  int status = -1;
  // Waiting comes after the output is read to its end; the other way round, a child blocked on a
  // full pipe would never finish.
  if (rc == 0) waitpid(pid, &status, 0);
  return status;
}

TEST(PrivateDir, MadePrivateOrRefused) {
  TempDir tmp;
  fs::path open_dir = tmp.path() / "open";
  fs::create_directory(open_dir);
  // The mode a new folder gets depends on the umask, so it is set explicitly to one that others
  // can read.
  chmod(open_dir.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(open_dir));
  struct stat st{};
  ASSERT_EQ(stat(open_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The link points to a folder that was just made private, so a refusal can only be about the
  // link itself.
  fs::create_directory_symlink(open_dir, tmp.path() / "link");
  EXPECT_FALSE(ensure_private_dir(tmp.path() / "link"));
}

TEST(CrashHandler, SegfaultLeavesAReportWithoutSecrets) {
  TempDir tmp;
  fs::path folder = tmp.path() / "Crashes";
  // Installing the handler and faulting happen in a child, so the test process keeps its own
  // signal handling and survives.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Planted so that a report copying the environment would show it; neither the name nor the
    // value may turn up in the text.
    setenv("MURVELLE_TEST_TOKEN", "tok-5ecret-value", 1);
    // Keeps the deliberate crash from writing a core file.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // The two exit codes tell the failures apart in the assertion message: 90 when the handler was
    // not installed, 91 when the store did not fault.
    if (!install_crash_handler({folder, "murvelle@1.1.1"})) _exit(90);
    // A page without any access rights makes the store below raise a real SIGSEGV, with a real
    // context for the handler.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 7;
    _exit(91);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  // After writing its report the handler must let the process die of the original signal, so that
  // whoever waits for it still sees the true cause.
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);

  auto files = reports_in(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].extension(), ".crash");
  std::string text = slurp(files[0]);
  EXPECT_EQ(text.find("tok-5ecret-value"), std::string::npos);
  EXPECT_EQ(text.find("MURVELLE_TEST_TOKEN"), std::string::npos);
  auto report = parse_crash_report(text);
  ASSERT_TRUE(report) << text;
  EXPECT_EQ(report->signal, SIGSEGV);
  EXPECT_EQ(report->release, "murvelle@1.1.1");
  EXPECT_GT(report->time, 0);
  EXPECT_FALSE(report->frames.empty());
  struct stat st{};
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  // The mask leaves the permission bits: the owner alone may read and write the report.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A library that installs its own handler after ours (as JavaScriptCore does) sees each
// signal first; what it passes on, or ends the process with, is reported with its name, and
// what it owns is left to it.
TEST(CrashHandler, EverySignalALibraryDiesOfIsReportedAndItsOwnAreLeftToIt) {
  // Number and name stand side by side because the report carries both, and the event takes its
  // type from the signal.
  const std::pair<int, const char*> signals[] = {{SIGTRAP, "SIGTRAP"}, {SIGILL, "SIGILL"},
                                                 {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},
                                                 {SIGFPE, "SIGFPE"},   {SIGSEGV, "SIGSEGV"}};
  for (const auto& [sig, name] : signals) {
    for (const char* how : {"passes", "ends", "owns"}) {
      SCOPED_TRACE(std::string(name) + ", the library's handler " + how);
      // A new folder for each combination, so the count of one report below belongs to this run
      // alone.
      TempDir tmp;
      const fs::path folder = tmp.path() / "Crashes";
      std::string output;
      const int status = run_child({"foreign", std::to_string(sig), how, folder.string()}, {}, &output);
      // Here the library's handler returns, raise comes back and the child runs to its end; a
      // report would mean our handler had mistaken an owned signal for a crash.
      if (std::string_view(how) == "owns") {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(output, "survived\n");
        EXPECT_TRUE(reports_in(folder).empty());
        continue;
      }
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), sig);
      auto files = reports_in(folder);
      // Exactly one file: the handler runs first and the library may hand the same signal back to
      // it, which must not produce a second report.
      ASSERT_EQ(files.size(), 1u);
      const std::string text = slurp(files[0]);
      // The line breaks on both sides make the whole line match, so a longer name that merely
      // starts the same would not pass.
      EXPECT_NE(text.find(std::string("\nsignal-name ") + name + "\n"), std::string::npos) << text;
      auto report = parse_crash_report(text);
      ASSERT_TRUE(report) << text;
      EXPECT_EQ(report->signal, sig);
      EXPECT_EQ(crash_event(*report)["exception"]["values"][0]["type"], name);
    }
  }
}

// The build id as binutils reads it from the file.
std::string build_id_of(const fs::path& file) {
  // The quotes keep a path with spaces in one piece for the shell that popen starts.
  std::string command = "readelf -n '" + file.string() + "'";
  // pclose runs on every return and is skipped for a null pipe, since unique_ptr does not call its
  // deleter on null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string text;
  char buf[512];
  while (pipe && fgets(buf, sizeof buf, pipe.get())) text += buf;
  const size_t at = text.find("Build ID: ");
  if (at == std::string::npos) return {};
  // "Build ID: " is 10 characters long, so the id starts at at + 10 and ends before the line
  // break. Without that label, for example when readelf is not installed, the result is empty.
  return text.substr(at + 10, text.find('\n', at) - at - 10);
}

// Where the loader put the main program's first byte.
uint64_t program_base() {
  uint64_t base = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        // The segment with file offset 0 maps the start of the file. Its address is the load
        // offset plus p_vaddr: for a position-independent program p_vaddr is normally 0 and the
        // load offset alone counts, for a fixed one the load offset is 0 and p_vaddr counts.
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_LOAD && info->dlpi_phdr[i].p_offset == 0) {
            *static_cast<uint64_t*>(out) = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            break;
          }
        return 1;  // the first entry is the program itself
      },
      &base);
  return base;
}

// Kept out of line so that the fault happens in a function of its own inside the program's image,
// which gives the report a frame to find there.
[[gnu::noinline]] void fault_here() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 7;
}

TEST(CrashHandler, ReportListsTheModulesItsFramesLieIn) {
  TempDir tmp;
  fs::path folder = tmp.path() / "Crashes";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    if (!install_crash_handler({folder, "murvelle@1.1.1"})) _exit(90);
    fault_here();
    _exit(91);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  auto files = reports_in(folder);
  ASSERT_EQ(files.size(), 1u);
  const std::string text = slurp(files[0]);
  auto report = parse_crash_report(text);
  ASSERT_TRUE(report) << text;

  // Resolves the link to the real file, because module paths in the report are compared as plain
  // strings.
  const fs::path self = fs::canonical("/proc/self/exe");
  auto program = std::find_if(report->modules.begin(), report->modules.end(),
                              [&](const CrashModule& m) { return m.path == self.string(); });
  ASSERT_NE(program, report->modules.end()) << text;
  // The parent can compare with its own base address: a fork without exec keeps the mappings where
  // they were, even when the loader places programs at random addresses.
  EXPECT_EQ(program->start, program_base());
  EXPECT_EQ(program->build_id, build_id_of(self));
  // build_id_of gives an empty string on failure, and two empty ids would pass the comparison
  // above.
  EXPECT_FALSE(program->build_id.empty());
  // The faulting function is in the program: some frame must fall inside its image.
  EXPECT_TRUE(std::any_of(report->frames.begin(), report->frames.end(), [&](uint64_t a) {
    return a >= program->start && a < program->end;
  })) << text;

  // A second module, a shared library, shows that the list goes beyond the main program. The
  // prefix matches names such as libc.so.6.
  auto libc = std::find_if(report->modules.begin(), report->modules.end(), [](const CrashModule& m) {
    return fs::path(m.path).filename().string().starts_with("libc.so");
  });
  ASSERT_NE(libc, report->modules.end()) << text;
  EXPECT_EQ(libc->build_id, build_id_of(libc->path));

  const auto event = crash_event(*report);
  const auto& images = event["debug_meta"]["images"];
  // Every module of the report becomes one image of the event, with none merged or left out.
  ASSERT_EQ(images.size(), report->modules.size());
  const auto image = std::find_if(images.begin(), images.end(),
                                  [&](const auto& i) { return i["code_file"] == self.string(); });
  ASSERT_NE(image, images.end());
  EXPECT_EQ((*image)["type"], "elf");
  EXPECT_EQ((*image)["image_addr"], fmt::format("0x{:x}", program_base()));
  // The report stores start and end, the event start and size, so the size is the difference of
  // the two.
  EXPECT_EQ((*image)["image_size"], program->end - program->start);
  EXPECT_EQ((*image)["code_id"], program->build_id);
  EXPECT_EQ((*image)["debug_id"], elf_debug_id(program->build_id));
}

TEST(CrashReport, ModuleLines) {
  struct Case {
    const char* line;
    std::optional<CrashModule> module;
  };
  // The path is the rest of the line, spaces included, and "-" stands for no build id. The refused
  // lines have an end below the start, an odd number of hex digits, letters that are not hex, a
  // start without 0x, and no path.
  const Case cases[] = {
      {"module 0x1000 0x5000 0a1b /usr/lib/libx.so", CrashModule{"/usr/lib/libx.so", 0x1000, 0x5000, "0a1b"}},
      {"module 0x1000 0x5000 - /opt/My App/bin/murvelle (deleted)",
       CrashModule{"/opt/My App/bin/murvelle (deleted)", 0x1000, 0x5000, ""}},
      {"module 0x5000 0x1000 - /a", std::nullopt},
      {"module 0x1000 0x5000 0a1 /a", std::nullopt},
      {"module 0x1000 0x5000 XYZW /a", std::nullopt},
      {"module 1000 0x5000 - /a", std::nullopt},
      {"module 0x1000 0x5000 -", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Version line and signal make the report valid by themselves, so a bad module line must cost
    // that module and not the whole report.
    auto report = parse_crash_report(std::string("murvelle-crash 1\nsignal 11\n") + c.line + "\n");
    ASSERT_TRUE(report);
    if (c.module) {
      ASSERT_EQ(report->modules.size(), 1u);
      EXPECT_EQ(report->modules[0], *c.module);
    } else {
      EXPECT_TRUE(report->modules.empty());
    }
  }
}

TEST(CrashReport, DebugIdIsTheBuildIdAsALittleEndianGuid) {
  struct Case {
    const char* build_id;
    const char* debug_id;
  };
  // The GUID takes the first 16 bytes and reverses the first three fields: 5b628d85 becomes
  // 858d625b, 1f05 becomes 051f and cf55 becomes 55cf, while the rest keeps its order and the last
  // 4 bytes are dropped. A short id is filled with zeros first, so 0102 is read as 01020000 and
  // gives 00000201. An empty id stays empty.
  const Case cases[] = {
      {"5b628d851f05cf559232a66c724ceec96c35dd9b", "858d625b-051f-55cf-9232-a66c724ceec9"},
      {"0102", "00000201-0000-0000-0000-000000000000"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(elf_debug_id(c.build_id), c.debug_id) << c.build_id;
}

TEST(CrashReport, OnlyTheNewestReportsAreKept) {
  TempDir tmp;
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 5; ++i) {
    const fs::path p = tmp.path() / fmt::format("crash-{}.crash", i);
    std::ofstream(p) << "murvelle-crash 1\n";
    // The times are set by hand, since files written in quick succession could share one. They run
    // from 10 hours ago for crash-0 to 6 hours ago for crash-4, so the two newest are 3 and 4.
    fs::last_write_time(p, now - std::chrono::hours(10 - i));
  }
  // The newest file of the folder but not a .crash file: it must neither be deleted nor use up one
  // of the two places.
  std::ofstream(tmp.path() / "other.txt") << "kept";
  prune_reports(tmp.path(), 2);
  auto left = reports_in(tmp.path());
  // Directory order is not defined, so the names are sorted before they are compared by position.
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].filename(), "crash-3.crash");
  EXPECT_EQ(left[1].filename(), "crash-4.crash");
  EXPECT_EQ(left[2].filename(), "other.txt");
}

// A program built without a DSN keeps every crash on the machine and sends nothing, even
// when the service's DSN variable is set.
TEST(LocalReports, WrittenAndNeverSentWithoutABuiltInDsn) {
  struct Case {
    const char* name;
    const char* how;
    bool env_dsn;
    int signal;
    const char* reason;
  };
  const Case cases[] = {
      {"fault, no DSN anywhere", "crash", false, SIGSEGV, ""},
      {"fault, DSN only in the environment", "crash", true, SIGSEGV, ""},
      {"uncaught exception, DSN only in the environment", "panic", true, SIGABRT,
       "std::runtime_error: boom 43"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    LoopbackServer server;
    // XDG_STATE_HOME is removed so that the state folder falls back to the one under HOME, which
    // points into the temporary folder along with the runtime folder.
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + tmp.path().string(), "XDG_STATE_HOME",
                                 "HOME=" + tmp.path().string(), "_CRASH_REPORTER_SERVER"};
    // Either sets the variable to this server or removes an inherited one, so the machine's own
    // setting cannot decide the case.
    env.push_back(c.env_dsn ? "SENTRY_DSN=" + server.dsn() : "SENTRY_DSN");
    std::string output;
    int status = run_child({"start", c.how}, env, &output);
    // What is checked here holds for a build without a DSN. The child prints its state before it
    // dies, and a build that has one ends the test as skipped.
    if (output == "enabled\n") GTEST_SKIP() << "this build has a crash-reporting DSN";
    EXPECT_EQ(output, "disabled\n");
    // The signal depends on the way of dying: the fault gives SIGSEGV, the uncaught exception ends
    // in abort and so in SIGABRT.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    // Kept across restarts, not in the runtime folder that logout empties.
    const fs::path crashes = tmp.path() / ".local" / "state" / "murvelle" / "Crashes";
    auto files = reports_in(crashes);
    ASSERT_EQ(files.size(), 1u);
    struct stat st{};
    ASSERT_EQ(stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto report = parse_crash_report(slurp(files[0]));
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signal, c.signal);
    EXPECT_EQ(report->release, release_name());
    // An uncaught exception leaves its type and message as the reason; a plain fault has none to
    // give.
    EXPECT_EQ(report->reason, c.reason);
    const fs::path child = fs::canonical(TELEMETRY_CRASH_CHILD);
    EXPECT_TRUE(std::any_of(report->modules.begin(), report->modules.end(),
                            [&](const CrashModule& m) { return m.path == child.string() && !m.build_id.empty(); }));
    // The child was the only process that could have connected, and it is gone.
    EXPECT_EQ(server.connections(), 0u);
  }
}

// Refused are an empty text, a missing version line, a missing signal and a signal that is not a
// number. The smallest valid report needs no release, time or modules.
TEST(CrashReport, RejectsForeignFiles) {
  EXPECT_FALSE(parse_crash_report(""));
  EXPECT_FALSE(parse_crash_report("signal 11\n"));
  EXPECT_FALSE(parse_crash_report("murvelle-crash 1\nrelease x\n"));
  EXPECT_FALSE(parse_crash_report("murvelle-crash 1\nsignal eleven\n"));
  // Frames are listed from the innermost outwards, while the event wants them the other way round,
  // so 0x20 has to come first there.
  auto ok = parse_crash_report("murvelle-crash 1\nsignal 6\nframe 0x10\nframe 0x20\n");
  ASSERT_TRUE(ok);
  auto event = crash_event(*ok);
  EXPECT_EQ(event["exception"]["values"][0]["type"], "SIGABRT");
  // Outermost frame first.
  EXPECT_EQ(event["exception"]["values"][0]["stacktrace"]["frames"][0]["instruction_addr"], "0x20");
}

TEST(Panic, UncaughtExceptionIsReportedBeforeAbort) {
  LoopbackServer server;
  // run_child returns once the child is dead, so the event found afterwards must have been sent
  // before the abort.
  int status = run_child({"panic", server.dsn()}, {});
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  auto events = items_of(server.wait_for(1), "event");
  ASSERT_EQ(events.size(), 1u);
  const auto& exception = events[0].payload["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "std::runtime_error");
  EXPECT_EQ(exception["value"], "boom 42");
  EXPECT_EQ(exception["mechanism"]["type"], "panic");
  EXPECT_EQ(events[0].payload["level"], "fatal");
}

TEST(Monitor, StartFailsWhenTheMonitorNeverAnswers) {
  TempDir tmp;
  std::optional<std::string> saved;
  if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved = v;
  // start_crash_monitor runs in the test process here, so the variable is changed in its own
  // environment; the old value, or its absence, is restored at the end.
  setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  ClientOptions o;
  o.dsn = *parse_dsn("http://k@127.0.0.1:9/1");
  auto client = std::make_shared<Client>(std::move(o));
  MonitorConfig config;
  config.dump_folder = tmp.path() / "Crashes";
  config.connect_timeout = 300ms;
  // A program that starts, stays alive for 5 seconds and never answers, so the 300 ms limit is
  // what ends the wait.
  config.executable = "/bin/sleep";
  config.args = {"sleep", "5"};
  auto started = start_crash_monitor(config, client);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "the crash monitor did not answer within 300 ms");

  // This one exits at once. The limit is raised to 3 s so that the exit is noticed first and gives
  // its own error message instead of the timeout's.
  config.executable = "/bin/true";
  config.args = {"true"};
  config.connect_timeout = 3s;
  started = start_crash_monitor(config, client);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "the crash monitor ended before it answered");

  EXPECT_FALSE(start_crash_monitor(config, std::make_shared<Client>(ClientOptions{})));
  client->close(0ms);
  if (saved)
    setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

TEST(Monitor, CrashOfTheProgramReachesTheService) {
  // The monitor is our grandchild; become its reaper so that its exit can be checked.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempDir tmp;
  LoopbackServer server;
  // A leftover from an earlier run is sent too.
  fs::path crashes = tmp.path() / "state" / "murvelle" / "Crashes";
  fs::create_directories(crashes);
  // Signal 7 is SIGBUS on common Linux platforms, and the older release sets this report apart
  // from the new crash in the checks below.
  std::ofstream(crashes / "crash-1-1.crash") << "murvelle-crash 1\nsignal 7\nrelease murvelle@1.0.0\ntime 1\n";

  std::string output;
  int status = run_child({"crash", server.dsn()},
                         {"XDG_RUNTIME_DIR=" + tmp.path().string(),
                          "XDG_STATE_HOME=" + (tmp.path() / "state").string()},
                         &output);
  ASSERT_TRUE(WIFSIGNALED(status)) << output;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // The helper prints the monitor's process id before it faults. Text without a number turns into
  // 0, which the next check stops from reaching waitpid, where 0 would mean any child of the
  // process group.
  pid_t monitor = std::atoi(output.c_str());
  ASSERT_GT(monitor, 0) << output;

  auto events = items_of(server.wait_for(2), "event");
  ASSERT_EQ(events.size(), 2u);
  // The two events may arrive in either order; sorted by release, the leftover from 1.0.0 comes
  // before the crash of 1.1.1.
  std::sort(events.begin(), events.end(),
            [](const auto& a, const auto& b) { return a.payload["release"] < b.payload["release"]; });
  EXPECT_EQ(events[0].payload["exception"]["values"][0]["type"], "SIGBUS");
  const auto& crash = events[1].payload;
  EXPECT_EQ(crash["release"], "murvelle@1.1.1");
  EXPECT_EQ(crash["level"], "fatal");
  // The tag shows that the event was sent by the monitor and not by the program that crashed.
  EXPECT_EQ(crash["tags"]["event.process"], "crash-reporter");
  const auto& exception = crash["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  EXPECT_EQ(exception["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
  EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
  const auto& images = crash["debug_meta"]["images"];
  const std::string child = fs::canonical(TELEMETRY_CRASH_CHILD).string();
  EXPECT_TRUE(std::any_of(images.begin(), images.end(), [&](const auto& image) {
    return image["code_file"] == child && image.contains("debug_id");
  })) << images.dump();

  int monitor_status = -1;
  // Works because this process adopted the orphaned monitor. It also sets the order: the folder is
  // checked after the monitor has ended, when nothing can still be removing reports.
  ASSERT_EQ(waitpid(monitor, &monitor_status, 0), monitor);
  EXPECT_TRUE(WIFEXITED(monitor_status) && WEXITSTATUS(monitor_status) == 0) << monitor_status;
  EXPECT_TRUE(reports_in(crashes).empty());
  // Later tests in this process should not inherit orphans, so the role is given back.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(Monitor, UndeliveredReportsStayForTheNextStart) {
  TempDir tmp;
  fs::path crashes = tmp.path() / "Crashes";
  fs::create_directories(crashes);
  // One report that can be sent and one file that cannot be parsed, to tell keeping for later
  // apart from throwing away.
  std::ofstream(crashes / "crash-1-1.crash") << "murvelle-crash 1\nsignal 11\nrelease murvelle@1.1.1\ntime 1\n";
  std::ofstream(crashes / "crash-1-2.crash") << "not a report";

  uint16_t dead_port;
  {
    LoopbackServer gone;  // a port on which nothing listens any more
    dead_port = gone.port();
  }
  ClientOptions offline;
  offline.dsn = *parse_dsn(fmt::format("http://key@127.0.0.1:{}/1", dead_port));
  auto unreachable = start_client(offline);
  // Builds the callback for drain_reports, where true means the file is finished with and may go.
  // Text that does not parse counts as finished, since no later try could send it; a readable
  // report is finished only once deliver_event succeeds. The client is captured by value, so it
  // lives as long as the callback.
  auto deliver = [](std::shared_ptr<Client> c) {
    return [c](const fs::path& report) {
      std::ifstream in(report);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      auto parsed = parse_crash_report(text);
      return !parsed || c->deliver_event(crash_event(*parsed));
    };
  };
  EXPECT_EQ(drain_reports(crashes, deliver(unreachable)), 1u);  // only the damaged one goes
  EXPECT_EQ(reports_in(crashes).size(), 1u);
  unreachable->close(0ms);

  LoopbackServer server;
  ClientOptions online;
  online.dsn = *parse_dsn(server.dsn());
  auto client = start_client(online);
  // The report that survived the first attempt is delivered now and removed, which leaves the
  // folder empty.
  EXPECT_EQ(drain_reports(crashes, deliver(client)), 1u);
  EXPECT_TRUE(reports_in(crashes).empty());
  // The server records a request just after answering it.
  EXPECT_EQ(items_of(server.wait_for(1), "event").size(), 1u);
  client->close(0ms);
}

}  // namespace
}  // namespace murvelle::telemetry
