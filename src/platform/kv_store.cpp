#include "platform/kv_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "utils/bounded_file.hpp"
#include "utils/strict_json.hpp"
#include "utils/unique_fd.hpp"

namespace murvelle::platform {
namespace {

namespace fs = std::filesystem;
using utils::UniqueFd;

std::string errno_text(int error) { return std::strerror(error); }

std::string utc_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

Result<void> write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Moves a damaged file out of the way without replacing anything already kept aside.
Result<fs::path> keep_aside(const fs::path& file) {
  const std::string base = file.string() + ".corrupt-" + utc_stamp();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path target = attempt == 0 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, attempt));
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return target;
    if (errno != EEXIST) return fail(errno_text(errno));
  }
  return fail("too many files kept aside already");
}

// The temp file of a save: the pattern given to mkostemp below, six letters or digits at the end.
constexpr std::string_view kTempSuffix = "XXXXXX";
constexpr auto kStaleTempAge = std::chrono::minutes(1);

bool is_temp_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kTempSuffix.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

class FileStore final : public KeyValueStore {
 public:
  FileStore(fs::path path, StoreOptions options)
      : path_(std::move(path)), options_(std::move(options)) {}

  ~FileStore() override { (void)stop(); }

  // Ends the automatic save (waiting for one in progress) and writes a change still
  // waiting for it, so nothing writes into the folder afterwards unless asked to.
  Result<void> stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    {
      std::lock_guard lock(stop_mutex_);
      if (timer_.joinable()) timer_.join();
    }
    return write_snapshot(true);
  }

  // Reads the file; the store is usable whatever happened.
  void load() {
    if (!read_only()) remove_stale_temp_files();
    auto text = utils::read_file_bounded(path_, kMaxStoreFileBytes);
    if (!text) {
      using Kind = utils::FileReadFailure::Kind;
      const auto& failure = text.error();
      if (failure.kind == Kind::Missing) return;
      if (failure.kind == Kind::Unreadable && !unusable_as_it_is(failure)) return refuse_save(failure.message);
      return set_aside(failure.message);
    }
    auto value = utils::read_json_bounded(*text, kMaxStoreValues);
    text->clear();
    if (value && value->is_object()) {
      for (auto& [key, item] : value->items()) data_[key] = std::move(item);
      return;
    }
    set_aside(value ? std::string("it holds no JSON object") : value.error());
  }

  void start_timer() {
    if (!read_only()) timer_ = std::thread([this] { run_timer(); });
  }

  std::optional<nlohmann::json> get(const std::string& key) const override {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }

  void set(const std::string& key, nlohmann::json value) override {
    {
      std::lock_guard lock(mutex_);
      data_[key] = std::move(value);
      ++generation_;
      deadline_ = std::chrono::steady_clock::now() + options_.autosave_delay;
    }
    wake_.notify_all();
  }

  Result<void> save() override { return write_snapshot(false); }

  const fs::path& path() const override { return path_; }
  std::optional<fs::path> kept_aside() const override { return kept_aside_; }
  std::optional<std::string> kept_aside_reason() const override { return kept_aside_reason_; }
  std::optional<std::string> last_write_error() const override {
    std::lock_guard lock(mutex_);
    return last_write_error_;
  }

 private:
  // One write at a time; the snapshot is taken inside so an older one never lands last.
  // `only_if_dirty` skips the write when another one already took the latest change.
  Result<void> write_snapshot(bool only_if_dirty) {
    if (read_only()) return {};  // changes stay in memory for the run
    std::lock_guard write_lock(write_mutex_);
    std::string text;
    uint64_t generation = 0;
    {
      std::lock_guard lock(mutex_);
      if (only_if_dirty && saved_generation_ >= generation_) return {};
      if (refusal_) {
        last_write_error_ = refusal_;
        return fail(*refusal_);
      }
      generation = generation_;
      nlohmann::json object(nlohmann::json::value_t::object);
      for (const auto& [key, item] : data_) object[key] = item;
      auto rendered = render(object);
      if (!rendered) {
        last_write_error_ = rendered.error();
        return fail(*last_write_error_);
      }
      text = std::move(*rendered);
    }
    auto written = write_file(text);
    std::lock_guard lock(mutex_);
    if (!written) {
      last_write_error_ = written.error();
      return written;
    }
    last_write_error_.reset();
    if (saved_generation_ < generation) saved_generation_ = generation;
    return {};
  }

  bool read_only() const { return options_.access == StoreAccess::ReadOnly; }

  // The file's text as the next open reads it back: indented, or without the indentation
  // when that alone would make it too large; a store that would be refused is not written.
  Result<std::string> render(const nlohmann::json& object) const {
    const size_t values = utils::json_value_count(object);
    if (values > kMaxStoreValues)
      return fail(fmt::format("Cannot write {}: it would hold {} values, more than the {} it may hold",
                              path_.string(), values, kMaxStoreValues));
    std::string text;
    try {
      text = object.dump(2) + "\n";
      if (text.size() > kMaxStoreFileBytes) text = object.dump() + "\n";
    } catch (const nlohmann::json::exception&) {
      return fail(fmt::format("Cannot write {}: a value holds text that is not valid UTF-8", path_.string()));
    }
    if (text.size() > kMaxStoreFileBytes)
      return fail(fmt::format("Cannot write {}: it would take {} bytes, more than the {} it may take",
                              path_.string(), text.size(), kMaxStoreFileBytes));
    return text;
  }

  // Failures that come from what the file is, so that reading it again cannot succeed; others
  // (no memory, no descriptor left, an I/O error) may pass.
  static bool unusable_as_it_is(const utils::FileReadFailure& failure) {
    switch (failure.system_error) {
      case 0:  // no regular file
      case ELOOP:
      case EACCES:
      case EPERM:
      case EISDIR:
      case ENXIO:
      case ENODEV:
        return true;
      default:
        return false;
    }
  }

  void set_aside(const std::string& reason) {
    if (read_only()) {
      kept_aside_reason_ = reason;
      return;
    }
    auto aside = keep_aside(path_);
    if (aside) {
      kept_aside_ = *aside;
      kept_aside_reason_ = reason;
    } else {
      refuse_save(fmt::format("it could not be parsed or moved aside ({})", aside.error()));
    }
  }

  // A save killed between creating its temp file and the rename leaves the temp file
  // behind. One untouched for a while belongs to no save still running, even in another
  // process.
  void remove_stale_temp_files() const {
    const std::string prefix = "." + path_.filename().string() + ".";
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(path_.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename();
      if (!is_temp_name(name, prefix)) continue;
      std::error_code item_ec;
      if (!it->is_regular_file(item_ec) || it->is_symlink(item_ec)) continue;
      const auto modified = it->last_write_time(item_ec);
      if (item_ec || now - modified < kStaleTempAge) continue;
      fs::remove(it->path(), item_ec);
    }
  }

  void refuse_save(const std::string& reason) {
    refusal_ = fmt::format("Refusing to overwrite {}, which could not be read: {}",
                           path_.string(), reason);
  }

  void run_timer() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (saved_generation_ >= generation_ || !deadline_) {
        wake_.wait(lock);
        continue;
      }
      auto deadline = *deadline_;
      if (wake_.wait_until(lock, deadline) == std::cv_status::timeout &&
          deadline_ == deadline && !stopping_) {
        deadline_.reset();
        if (saved_generation_ >= generation_) continue;  // saved explicitly meanwhile
        lock.unlock();
        // An explicit save may still be writing: it is waited for and not repeated. A
        // failed automatic save leaves the store dirty; the next set or the final flush
        // tries again.
        (void)write_snapshot(true);
        lock.lock();
      }
    }
  }

  Result<void> write_file(const std::string& text) {
    const fs::path dir = path_.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(fmt::format("Cannot create the folder {}: {}", dir.string(), ec.message()));

    struct stat old {};
    const bool exists = ::stat(path_.c_str(), &old) == 0;
    if (exists) {
      if (!S_ISREG(old.st_mode)) return fail(fmt::format("{} is not a regular file", path_.string()));
      // Renaming over the file would succeed even where it is marked read-only; honour the mark.
      if ((old.st_mode & S_IWUSR) == 0) return fail(fmt::format("{} is read-only", path_.string()));
    }

    std::string temp = (dir / ("." + path_.filename().string() + "." + std::string(kTempSuffix))).string();
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
    if (!fd)
      return fail(fmt::format("Cannot create a temporary file in {}: {}", dir.string(),
                              errno_text(errno)));
    auto fail_and_clean = [&](std::string message) -> Result<void> {
      fd.reset();
      ::unlink(temp.c_str());
      return fail(std::move(message));
    };
    if (exists) {
      // Keep the owner and the permissions the user gave the file.
      (void)::fchmod(fd.get(), old.st_mode & 0777);
      if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
        (void)::fchown(fd.get(), old.st_uid, old.st_gid);
    }
    if (auto w = write_all(fd.get(), text); !w)
      return fail_and_clean(fmt::format("Cannot write {}: {}", temp, w.error()));
    if (::fsync(fd.get()) != 0)
      return fail_and_clean(fmt::format("Cannot write {}: {}", temp, errno_text(errno)));
    if (options_.before_commit) {
      if (auto hook = options_.before_commit(temp); !hook) return fail_and_clean(hook.error());
    }
    fd.reset();
    if (::rename(temp.c_str(), path_.c_str()) != 0)
      return fail_and_clean(fmt::format("Cannot replace {}: {}", path_.string(), errno_text(errno)));
    // Make the rename itself durable.
    UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd) (void)::fsync(dir_fd.get());
    return {};
  }

  const fs::path path_;
  const StoreOptions options_;

  mutable std::mutex mutex_;  // guards everything below except the timer handle
  std::map<std::string, nlohmann::json> data_;
  uint64_t generation_ = 0;
  uint64_t saved_generation_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool stopping_ = false;
  std::optional<std::string> refusal_;
  std::optional<fs::path> kept_aside_;
  std::optional<std::string> kept_aside_reason_;
  std::optional<std::string> last_write_error_;

  std::mutex write_mutex_;
  std::condition_variable wake_;
  std::mutex stop_mutex_;  // guards the timer handle
  std::thread timer_;
};

// The file a store reads and writes. A link is followed to a regular file, or to where one
// is still to be made; a link to anything else, or one that cannot be followed (to itself),
// is the store's own entry, so that it, not what it points at, is kept aside.
Result<fs::path> canonical_path(const fs::path& path) {
  if (!path.is_absolute())
    return fail(fmt::format("The store path {} is not absolute", path.string()));
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  if (!ec) {
    const auto type = fs::status(canonical, ec).type();
    if (type == fs::file_type::regular || type == fs::file_type::not_found) return canonical;
  }
  if (path.filename().empty())
    return fail(fmt::format("The store path {} names no file", path.string()));
  fs::path folder = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return fail(fmt::format("Cannot resolve the store path {}: {}", path.string(), ec.message()));
  return folder / path.filename();
}

Result<std::shared_ptr<FileStore>> make_store(const fs::path& path, StoreOptions options) {
  try {
    auto store = std::make_shared<FileStore>(path, std::move(options));
    store->load();
    store->start_timer();
    return store;
  } catch (const std::exception& e) {
    return fail(fmt::format("Cannot open the store {}: {}", path.string(), e.what()));
  }
}

// Stores live as long as the process: later opens see what earlier ones set, even when
// the file could not be written.
struct Registry {
  std::mutex mutex;
  std::map<fs::path, std::shared_ptr<FileStore>> stores;
};

// Never destroyed, so that a thread still running at exit cannot reach a dead registry;
// exit() flushes the stores instead.
Registry& registry() {
  static Registry* registry = [] {
    auto* r = new Registry;
    std::atexit([] { (void)flush_stores(); });
    return r;
  }();
  return *registry;
}

}  // namespace

Result<std::shared_ptr<KeyValueStore>> open_store(const fs::path& path, StoreAccess access) {
  auto canonical = canonical_path(path);
  if (!canonical) return fail(canonical.error());
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.stores.find(*canonical); it != r.stores.end()) return it->second;
  StoreOptions options;
  options.access = access;
  auto store = make_store(*canonical, std::move(options));
  if (!store) return fail(store.error());
  r.stores.emplace(*canonical, *store);
  return *store;
}

Result<void> flush_stores() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::optional<std::string> first_error;
  for (auto& [path, store] : r.stores) {
    try {
      if (auto stopped = store->stop(); !stopped && !first_error) first_error = stopped.error();
    } catch (const std::exception& e) {
      if (!first_error) first_error = e.what();
    }
  }
  if (first_error) return fail(*first_error);
  return {};
}

void close_stores_under(const fs::path& dir) {
  std::error_code ec;
  fs::path root = fs::weakly_canonical(dir, ec);
  if (ec) root = dir;
  if (root.filename().empty()) root = root.parent_path();
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto it = r.stores.begin(); it != r.stores.end();) {
    auto [end, _] = std::mismatch(root.begin(), root.end(), it->first.begin(), it->first.end());
    if (end != root.end()) {
      ++it;
      continue;
    }
    (void)it->second->stop();
    it = r.stores.erase(it);
  }
}

Result<std::shared_ptr<KeyValueStore>> open_unregistered_store(const fs::path& path,
                                                               StoreOptions options) {
  auto canonical = canonical_path(path);
  if (!canonical) return fail(canonical.error());
  auto store = make_store(*canonical, std::move(options));
  if (!store) return fail(store.error());
  return *store;
}

}  // namespace murvelle::platform
