/*
 * Loads the speech library's compute back ends behind a trial run in a child process.
 * guarded_init_backends looks at two marker files, then calls run_probe, and makes the default
 * load in this process only after the child passed. The child runs run_backend_probe and answers
 * through its exit code alone. A failed probe, a leftover loading marker or a recent CPU-only
 * marker leads to cpu_only_path, which stages CPU modules in a folder of their own and loads that.
 * The loading marker must be written before the default load and removed after it, because its
 * survival is how the next start learns of a crash.
 */
#include "backend_probe/probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "lib/logging.hpp"
#include "utils/text.hpp"

extern char** environ;

namespace murvelle::backend_probe {
namespace {

namespace fs = std::filesystem;
using transcription::TranscribeLibrary;
using Clock = std::chrono::steady_clock;

constexpr const char* kLogTarget = "murvelle_lib::backend_probe";

int64_t elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Gives nullopt when the time can't be read; guarded_init_backends then acts as if there were no
// CPU-only marker and probes.
std::optional<uint64_t> marker_age_seconds(const fs::path& marker) {
  std::error_code ec;
  auto written = fs::last_write_time(marker, ec);
  if (ec) return std::nullopt;
  auto now = fs::file_time_type::clock::now();
  // A marker dated in the future, say after the clock was set back, counts as brand new. Without
  // this the negative difference would turn into a huge unsigned age.
  if (written >= now) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - written).count());
}

// symlink_status doesn't follow links, so a dangling link counts as present. An error counts as
// absent.
bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec)) && !ec;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Equal size is not enough: a same-sized stale or planted copy must be replaced.
bool same_content(const fs::path& a, const fs::path& b) {
  // The sizes are compared first, which spares reading files that differ in length. A target that
  // doesn't exist yet ends here with an error and is then copied.
  std::error_code ec;
  auto size_a = fs::file_size(a, ec);
  if (ec) return false;
  auto size_b = fs::file_size(b, ec);
  if (ec || size_a != size_b) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  if (!in_a || !in_b) return false;
  std::vector<char> buf_a(1 << 16), buf_b(1 << 16);
  // A short last read sets eof, but its bytes are still compared before the loop ends: 100,000
  // bytes are checked as 65,536 and then 34,464.
  while (in_a && in_b) {
    in_a.read(buf_a.data(), static_cast<std::streamsize>(buf_a.size()));
    in_b.read(buf_b.data(), static_cast<std::streamsize>(buf_b.size()));
    if (in_a.gcount() != in_b.gcount()) return false;
    if (std::memcmp(buf_a.data(), buf_b.data(), static_cast<size_t>(in_a.gcount())) != 0) return false;
  }
  // A read error also ends the loop, but without eof, so a file that couldn't be read to its end
  // never counts as equal.
  return in_a.eof() && in_b.eof();
}

Result<void> stage_modules(const std::vector<fs::path>& modules, const fs::path& staging) {
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail(ec.message());
  std::vector<fs::path> wanted;
  for (const auto& module : modules) {
    fs::path target = staging / module.filename();
    // Recorded before the content check, so that a copy which is already up to date isn't swept
    // away as a leftover below.
    wanted.push_back(target.filename());
    if (same_content(module, target)) continue;
    fs::copy_file(module, target, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(ec.message());
  }
  // The library loads every module in the folder, so leftovers of earlier starts go.
  for (const auto& entry : fs::directory_iterator(staging, ec)) {
    if (std::find(wanted.begin(), wanted.end(), entry.path().filename()) != wanted.end()) continue;
    std::error_code ignored;
    // remove_all rather than remove, since a leftover may be a folder with content.
    fs::remove_all(entry.path(), ignored);
  }
  return {};
}

GuardedLoadOutcome unavailable(std::string why) { return {GuardedLoadOutcome::Kind::Unavailable, std::move(why)}; }

// Every way here comes from a default load that crashed, hung or failed (in the probe or in
// an earlier start), so a failure ends without back ends instead of repeating that load.
GuardedLoadOutcome cpu_only_path(const TranscribeLibrary& lib, const fs::path& state_dir, const std::string& reason,
                                 const GuardedInitOptions& options) {
  // The new marker is written before the old one goes. If the process dies between the two steps,
  // the next start still finds a marker and stays off the default load.
  write_marker(state_dir / kCpuOnlyMarker);
  remove_quietly(state_dir / kBackendLoadingMarker);

  std::vector<fs::path> candidates = options.module_folders ? *options.module_folders : module_candidate_folders();
  fs::path module_dir;
  std::vector<fs::path> modules;
  // The first folder holding a matching module wins, so modules from different folders are never
  // mixed.
  for (const auto& candidate : candidates) {
    modules = list_cpu_modules(candidate);
    if (!modules.empty()) {
      module_dir = candidate;
      break;
    }
  }
  if (modules.empty()) return unavailable(fmt::format("{}; module directory not found", reason));

  fs::path staging = state_dir / kStagingFolder;
  if (auto staged = stage_modules(modules, staging); !staged) {
    return unavailable(fmt::format("{}; staging CPU modules failed: {}", reason, staged.error()));
  }
  // The list may hold ggml-base files too, and these alone are not enough. With ggml-base.so and
  // ggml-cpu-x.so the count is 1; with ggml-base.so alone it is 0 and the path ends Unavailable.
  size_t count = std::count_if(modules.begin(), modules.end(), [](const fs::path& module) {
    return module.filename().string().find("cpu-") != std::string::npos;
  });
  if (count == 0) {
    return unavailable(fmt::format("{}; no CPU modules in {}", reason, module_dir.string()));
  }
  logging::info(kLogTarget, "compute backends: loading {} CPU-only module(s) from {} ({})", count,
                staging.string(), reason);
  // Loads from the staging folder and not from module_dir, where GPU modules may lie beside the
  // CPU ones and would be loaded as well.
  if (auto loaded = init_backends_from(lib, staging); !loaded) {
    return unavailable(fmt::format("{}; CPU-only load failed: {}", reason, loaded.error()));
  }
  return {GuardedLoadOutcome::Kind::CpuOnly, reason};
}

// Ties the spawn actions to a scope, so each early return in run_probe releases them. Copying is
// deleted because two destructors would destroy the same actions.
struct PosixSpawnActions {
  posix_spawn_file_actions_t actions;
  PosixSpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~PosixSpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  PosixSpawnActions(const PosixSpawnActions&) = delete;
  PosixSpawnActions& operator=(const PosixSpawnActions&) = delete;
};

}  // namespace

// The return values must stay in step with the switch in run_probe. If the load crashes, this
// never returns and the parent sees the signal instead.
int run_backend_probe() {
  auto lib = TranscribeLibrary::open_default();
  if (!lib) return 3;
  if ((*lib)->api().init_backends_default() != TRANSCRIBE_OK) return 3;
  // An init that reports success may still have found no device, so the count is asked for
  // separately.
  if ((*lib)->api().device_count() < 1) return 2;
  return 0;
}

Result<void> run_probe(const ProbeOptions& options) {
  fs::path exe = options.executable;
  if (exe.empty()) {
    auto current = transcription::current_executable();
    if (!current) return fail(fmt::format("current_exe: {}", current.error()));
    exe = *current;
  }
  auto start = Clock::now();

  PosixSpawnActions spawn;
  // Standard input, output and error all go to /dev/null, so the child's messages don't mix with
  // this program's output and a read from its input ends at once.
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&spawn.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // argv needs writable character arrays, so both strings are locals that live until posix_spawn
  // has returned.
  std::string exe_text = exe.string();
  std::string flag = "--probe-backends";
  char* argv[] = {exe_text.data(), flag.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, which is why err and not errno is put into the
  // text.
  if (int err = posix_spawn(&pid, exe_text.c_str(), &spawn.actions, nullptr, argv, environ); err != 0) {
    return fail(fmt::format("spawning the backend probe failed: {}", std::strerror(err)));
  }

  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs. The child is asked about before the clock is, so one
    // that has already ended is judged by its status even if the limit has just passed.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("waiting for the backend probe failed: {}", std::strerror(errno)));
    }
    if (Clock::now() - start > options.time_limit) {
      kill(pid, SIGKILL);
      // After the kill a blocking wait collects the child, which would otherwise remain as a
      // zombie. It repeats when a signal interrupts it.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return fail(fmt::format("the backend probe hung for more than {} s",
                              std::chrono::duration_cast<std::chrono::seconds>(options.time_limit).count()));
    }
    std::this_thread::sleep_for(options.poll_interval);
  }

  int64_t elapsed = elapsed_ms(start);
  // Signals start at 1, so a killed child gives at least 129 and can't be mistaken for the codes
  // 0, 2 and 3. On Linux a segmentation fault, signal 11, gives 139 and is reported as 0x8b.
  uint32_t code = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status))
                                    : 128u + static_cast<uint32_t>(WTERMSIG(status));
  switch (code) {
    case 0: logging::info(kLogTarget, "compute backend probe passed in {} ms", elapsed); return {};
    case 2: return fail("the backend probe registered no compute device");
    case 3: return fail("the backend probe failed to initialise ggml");
    default: return fail(fmt::format("the backend probe crashed (exit code {:#x}) after {} ms", code, elapsed));
  }
}

// Remainders are dropped: 7,199 seconds read "1 h" and 90,000 seconds read "1 days".
std::string age_text(uint64_t seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 3'600) return fmt::format("{} min", seconds / 60);
  if (seconds < 86'400) return fmt::format("{} h", seconds / 3'600);
  return fmt::format("{} days", seconds / 86'400);
}

void write_marker(const fs::path& path) {
  // The file stays empty because readers look only at its presence and modification time.
  // O_CLOEXEC keeps the descriptor out of a child started meanwhile by another thread.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    logging::warn(kLogTarget, "could not write {}: {}", path.string(), std::strerror(errno));
    return;
  }
  ::close(fd);
}

bool is_cpu_module(const fs::directory_entry& entry) {
  std::error_code ec;
  if (!entry.is_regular_file(ec) || ec) return false;
  std::string name = entry.path().filename().string();
  if (!utils::is_valid_utf8(name)) return false;
  std::string_view rest(name);
  if (!rest.starts_with("ggml-")) return false;
  rest.remove_prefix(5);
  // The suffix must end a cpu name but may stand inside a base name, which admits version numbers
  // there: ggml-base.so.1 is accepted, ggml-cpu-x.so.1 is not.
  if (rest.starts_with("cpu-")) return rest.ends_with(kModuleSuffix);
  if (rest.starts_with("base")) return rest.find(kModuleSuffix) != std::string_view::npos;
  return false;
}

std::vector<fs::path> list_cpu_modules(const fs::path& folder) {
  std::vector<fs::path> modules;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return modules;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_cpu_module(*it)) modules.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the result the same on each start.
  std::sort(modules.begin(), modules.end());
  return modules;
}

std::vector<fs::path> module_candidate_folders() {
  std::vector<fs::path> folders;
  auto exe = transcription::current_executable();
  // When the executable's path is unknown, only the library search path is left. The order
  // matters, as cpu_only_path stops at the first folder with modules.
  if (exe && exe->has_parent_path()) {
    fs::path dir = exe->parent_path();
    folders.push_back(dir);
    folders.push_back(dir / ".." / "lib" / "Tovik");
    folders.push_back(dir / ".." / "lib");
  }
  for (auto& folder : transcription::library_search_path()) folders.push_back(std::move(folder));
  return folders;
}

Result<void> init_backends_from(const TranscribeLibrary& lib, const fs::path& folder) {
  const std::string& text = folder.native();
  if (!utils::is_valid_utf8(text)) return fail(fmt::format("non-UTF-8 path: {}", utils::repair_utf8(text)));
  // c_str() would end at the first NUL, and the library would be given a different, shorter path.
  if (text.find('\0') != std::string::npos) return fail(fmt::format("path contains a NUL byte: {}", text));
  return lib.check("init_backends", lib.api().init_backends(text.c_str()));
}

GuardedLoadOutcome fallback_default_load(const TranscribeLibrary& lib, std::string message) {
  transcribe_status status = lib.api().init_backends_default();
  if (status == TRANSCRIBE_OK) return {GuardedLoadOutcome::Kind::NotApplied, std::move(message)};
  return {GuardedLoadOutcome::Kind::NotApplied,
          fmt::format("{}; default backend load failed: {}", message, lib.error_text("init_backends_default", status))};
}

namespace {

// Without a folder for the markers no start remembers a crash, so the probe alone guards the
// load: one it saw fail is never repeated in this process, or every start would die of it.
GuardedLoadOutcome probed_default_load(const TranscribeLibrary& lib, std::string message,
                                       const GuardedInitOptions& options) {
  if (auto probed = run_probe(options.probe); !probed) return unavailable(fmt::format("{}; {}", message, probed.error()));
  return fallback_default_load(lib, std::move(message));
}

}  // namespace

GuardedLoadOutcome guarded_init_backends(const TranscribeLibrary& lib, const Result<fs::path>& state_dir,
                                         const GuardedInitOptions& options) {
  if (!state_dir) return probed_default_load(lib, fmt::format("no app data dir: {}", state_dir.error()), options);
  std::error_code ec;
  fs::create_directories(*state_dir, ec);
  if (ec) return probed_default_load(lib, fmt::format("cannot create app data dir: {}", ec.message()), options);

  const fs::path loading_marker = *state_dir / kBackendLoadingMarker;
  const fs::path cpu_marker = *state_dir / kCpuOnlyMarker;
  // Tested before the CPU-only marker: a loading marker still present means an earlier start never
  // got past its default load. cpu_only_path swaps it for the CPU-only marker, so later starts
  // follow the age rule.
  if (exists_quietly(loading_marker)) {
    return cpu_only_path(lib, *state_dir, "the previous launch died while loading the compute backends", options);
  }
  auto age = exists_quietly(cpu_marker) ? marker_age_seconds(cpu_marker) : std::nullopt;
  // The limit is 604,800 seconds, or 7 days. At 604,799 the start stays on CPU modules; from
  // 604,800 on it probes again.
  if (age && *age < static_cast<uint64_t>(kCpuOnlyRetryAge.count())) {
    return cpu_only_path(lib, *state_dir,
                         fmt::format("GPU backend was judged unsafe {} ago; retrying after {} days", age_text(*age),
                                     kCpuOnlyRetryAge.count() / 86'400),
                         options);
  }
  if (auto probed = run_probe(options.probe); !probed) return cpu_only_path(lib, *state_dir, probed.error(), options);

  // A passed probe doesn't prove that the same load survives in this process, so the marker goes
  // to disk first.
  write_marker(loading_marker);
  transcribe_status status = lib.api().init_backends_default();
  // Reached whenever the load returns, even with an error status. An error is not a crash, so both
  // markers go and the next start probes afresh.
  remove_quietly(loading_marker);
  remove_quietly(cpu_marker);
  if (status == TRANSCRIBE_OK) return {GuardedLoadOutcome::Kind::DefaultLoaded, {}};
  return {GuardedLoadOutcome::Kind::NotApplied,
          fmt::format("default backend load failed: {}", lib.error_text("init_backends_default", status))};
}

}  // namespace murvelle::backend_probe
