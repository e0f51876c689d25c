// Downloads, hashing and unpacking against the command-line tools on the same files:
// curl -o, sha256sum and bsdtar -xzf. Sizes in MiB come from MURVELLE_BENCH_MB (default 128).
// Compare the pairs: url_download/curl, url_download_devnull/curl_devnull, model_download/curl,
// hub_4_streams and hub_1_stream/curl, resume_half/url_download, sha256/sha256sum, extract/bsdtar.
// The counters give the progress events per second and, for the hub, the growth of resident
// memory over the transfer.
#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <benchmark/benchmark.h>

#include "hub/hub_api.hpp"
#include "managers/model/download/extract.hpp"
#include "managers/model/download/hub_download.hpp"
#include "managers/model/download/resumable.hpp"
#include "managers/model/download/transfers.hpp"
#include "managers/model/model_manager.hpp"
#include "platform/fake/fake_shell.hpp"
#include "support/http_test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace murvelle;
using testing::HttpTestServer;
using testing::RecordedRequest;
using testing::Reply;

size_t bytes() {
  const char* mb = std::getenv("MURVELLE_BENCH_MB");
  return static_cast<size_t>(mb ? std::atoll(mb) : 128) << 20;
}

std::shared_ptr<const std::string> make_content() {
  auto data = std::make_shared<std::string>(bytes(), '\0');
  uint64_t x = 88172645463325252ull;
  for (size_t i = 0; i < data->size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(data->data() + i, &x, std::min<size_t>(8, data->size() - i));
  }
  return data;
}

// The server runs in a child process, so its buffers count neither against our memory
// nor against our CPU time; it ends when our end of `alive` closes.
struct ServerProcess {
  pid_t pid = -1;
  int alive = -1;
  uint16_t port = 0;
  ServerProcess() {
    int to_parent[2], keep[2];
    if (::pipe(to_parent) != 0 || ::pipe(keep) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(to_parent[0]);
      ::close(keep[1]);
      {
        const auto content = make_content();
        HttpTestServer server;
        server.handle("/f", [content](const RecordedRequest& r) {
          Reply reply = Reply::range(*content, r);
          reply.headers.emplace_back("ETag", "bench");
          reply.headers.emplace_back("X-Repo-Commit", "c1");
          return reply;
        });
        // No stated length: nothing to compare a /dev/null "file" with at the end.
        server.handle("/stream", [content](const RecordedRequest&) {
          Reply reply = Reply::with(200, *content);
          reply.close_delimited = true;
          return reply;
        });
        const uint16_t p = server.port();
        if (::write(to_parent[1], &p, sizeof p) != sizeof p) ::_exit(1);
        char c;
        while (::read(keep[0], &c, 1) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(to_parent[1]);
    ::close(keep[0]);
    alive = keep[1];
    if (::read(to_parent[0], &port, sizeof port) != sizeof port) std::abort();
    ::close(to_parent[0]);
  }
  ~ServerProcess() {
    ::close(alive);
    ::waitpid(pid, nullptr, 0);
  }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

struct Fixture {
  fs::path dir = fs::temp_directory_path() / ("murvelle-download-bench-" + std::to_string(::getpid()));
  // First, while this process has no other thread.
  ServerProcess server;
  std::shared_ptr<const std::string> content = make_content();
  Fixture() {
    fs::create_directories(dir);
    std::ofstream(dir / "file.bin", std::ios::binary).write(content->data(), static_cast<std::streamsize>(content->size()));
    // A tar.gz of the same bytes in 16 files.
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_gnutar(a);
    archive_write_open_filename(a, (dir / "model.tar.gz").c_str());
    const size_t part = content->size() / 16;
    for (int i = 0; i < 16; ++i) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, ("model/part" + std::to_string(i)).c_str());
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(part));
      archive_write_header(a, e);
      archive_write_data(a, content->data() + i * part, part);
      archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// kB from a line of /proc/self/status ("VmRSS", "VmHWM").
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  return -1;
}

// Starts a new resident-memory peak from what is resident now.
void reset_peak() {
  ::malloc_trim(0);  // what earlier runs freed must not hide this one's growth
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The file's bytes on disk before the timed part, so that their write-back is not timed.
void settle(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) std::abort();
}

void BM_curl(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) run("curl -s -o " + (f.dir / "curl.out").string() + " " + f.server.url("/f"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.content->size()));
}

void BM_curl_devnull(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) run("curl -s -o /dev/null " + f.server.url("/stream"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.content->size()));
}

// The same transfer into a link to /dev/null, against curl -o /dev/null.
void BM_url_download_devnull(benchmark::State& state) {
  auto& f = fixture();
  const fs::path partial = f.dir / "null.partial";
  fs::remove(partial);
  fs::create_symlink("/dev/null", partial);
  for (auto _ : state) {
    auto r = managers::model::download::download_with_resume_to({}, "m", f.server.url("/stream"), partial,
                                                                std::nullopt, std::nullopt, {});
    if (!r) state.SkipWithError(r.error().c_str());
  }
  fs::remove(partial);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.content->size()));
}

void BM_url_download(benchmark::State& state) {
  auto& f = fixture();
  // The first and the last report of a transfer always go out; those between are throttled.
  std::atomic<int64_t> events{0};
  const managers::model::download::EventSink sink = [&](const managers::model::download::DownloadEvent& e) {
    const auto& p = e.progress;
    if (e.kind == managers::model::download::DownloadEventKind::Progress && p.downloaded > 0 && p.downloaded < p.total)
      events.fetch_add(1);
  };
  for (auto _ : state) {
    state.PauseTiming();
    settle(f.dir / "m.partial");
    fs::remove(f.dir / "m.partial");
    state.ResumeTiming();
    auto r = managers::model::download::download_with_resume_to(sink, "m", f.server.url("/f"), f.dir / "m.partial",
                                                                std::nullopt, std::nullopt, {});
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.content->size()));
  state.counters["throttled_events_per_s"] = benchmark::Counter(static_cast<double>(events.load()), benchmark::Counter::kIsRate);
}

// The same file through the model command's path: registry, flags, rename, events.
void BM_model_download(benchmark::State& state) {
  auto& f = fixture();
  ::setenv("HF_HOME", (f.dir / "hf").c_str(), 1);
  auto shell = platform::FakeShell::create(f.dir / "app");
  auto manager = managers::model::ModelManager::create(shell);
  if (!manager) {
    state.SkipWithError(manager.error().c_str());
    return;
  }
  (*manager)->set_transfers(managers::model::download::real_transfers());
  catalog::ModelInfo m;
  m.id = m.name = "bench-model";
  m.filename = "bench-model.bin";
  m.source = catalog::UrlSource{f.server.url("/f"), std::nullopt};
  (*manager)->insert_or_replace(m);
  for (auto _ : state) {
    fs::remove((*manager)->models_dir() / m.filename);
    auto r = (*manager)->download_model(m.id);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.content->size()));
}

void BM_resume_half(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(f.dir / "h.partial", std::ios::binary | std::ios::trunc)
        .write(f.content->data(), static_cast<std::streamsize>(f.content->size() / 2));
    settle(f.dir / "h.partial");
    state.ResumeTiming();
    auto r = managers::model::download::download_with_resume_to({}, "m", f.server.url("/f"), f.dir / "h.partial",
                                                                std::nullopt, std::nullopt, {});
    if (!r) state.SkipWithError(r.error().c_str());
  }
}

void BM_hub(benchmark::State& state) {
  auto& f = fixture();
  hub::HubApiOptions o;
  o.endpoint = f.server.url();
  o.cache_root = f.dir / "cache";
  o.repo_id = "org/m";
  o.streams = static_cast<size_t>(state.range(0));
  const auto api = hub::HubApi::build(o);
  // The program's reporter, to count the events the page would get.
  auto shell = platform::FakeShell::create();
  managers::model::download::HubProgressReporter progress(shell, "m");
  long growth_kb = 0;
  for (auto _ : state) {
    fs::remove_all(o.cache_root);
    fs::create_directories(o.cache_root);
    reset_peak();
    const long before = status_kb("VmRSS:");
    progress.init(f.content->size(), "f");
    auto r = hub::hub_download_chunks(api, f.server.url("/f"), f.content->size(), o.cache_root / "x.sync.part", progress, {});
    if (!r) state.SkipWithError(r.error().display().c_str());
    growth_kb = std::max(growth_kb, status_kb("VmHWM:") - before);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.content->size()));
  // init, the update that reaches the total and finish always report; those between are throttled.
  double throttled = 0;
  for (const auto& e : shell->emitted()) {
    const uint64_t done = e.payload["downloaded"], total = e.payload["total"];
    throttled += done > 0 && done < total;
  }
  state.counters["throttled_events_per_s"] = benchmark::Counter(throttled, benchmark::Counter::kIsRate);
  // The bound: streams x range size + 16 MiB.
  state.counters["rss_growth_MiB"] = static_cast<double>(growth_kb) / 1024.0;
  state.counters["rss_bound_MiB"] = static_cast<double>(o.streams * o.range_size) / (1 << 20) + 16.0;
}

void BM_sha256(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(hub::sha256_file(f.dir / "file.bin"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.content->size()));
}

void BM_sha256sum(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) run("sha256sum " + (f.dir / "file.bin").string() + " > /dev/null");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.content->size()));
}

void BM_extract(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    fs::remove_all(f.dir / "ours");
    fs::create_directories(f.dir / "ours");
    auto r = managers::model::download::unpack_tar_gz(f.dir / "model.tar.gz", f.dir / "ours");
    if (!r) state.SkipWithError(r.error().c_str());
  }
}

void BM_bsdtar(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    fs::remove_all(f.dir / "theirs");
    fs::create_directories(f.dir / "theirs");
    run("bsdtar -xzf " + (f.dir / "model.tar.gz").string() + " -C " + (f.dir / "theirs").string());
  }
}

}  // namespace

BENCHMARK(BM_curl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_curl_devnull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_url_download_devnull)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_url_download)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_model_download)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_resume_half)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_hub)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sha256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_extract)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_bsdtar)->Unit(benchmark::kMillisecond)->UseRealTime();
