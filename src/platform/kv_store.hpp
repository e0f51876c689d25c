#pragma once
// A key-value store of JSON values kept in one file. One store per path per process:
// opening a path again returns the same store and its in-memory contents.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "utils/result.hpp"

namespace murvelle::platform {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  // A copy of the value, or nothing.
  virtual std::optional<nlohmann::json> get(const std::string& key) const = 0;
  // Replaces the value in memory; the file is written by itself 100 ms after the last set.
  virtual void set(const std::string& key, nlohmann::json value) = 0;
  // Writes the file now (atomically: temp file, fsync, rename); reports failure.
  virtual Result<void> save() = 0;
  virtual const std::filesystem::path& path() const = 0;
  // Where an unusable file was moved when the store opened (for the life of the store),
  // and why it was; a read-only store gives only the reason.
  virtual std::optional<std::filesystem::path> kept_aside() const = 0;
  virtual std::optional<std::string> kept_aside_reason() const = 0;
  // Why the last write of the file failed, automatic ones included; nothing once a write
  // succeeds.
  virtual std::optional<std::string> last_write_error() const = 0;
};

// A store file is a few kilobytes and a few hundred values in real use; one far larger is
// not read (the parse alone would take seconds and hundreds of megabytes). A few thousand
// empty arrays fit in a kilobyte and each costs as much memory as a short text, so the
// values are bounded as well as the bytes.
inline constexpr std::uint64_t kMaxStoreFileBytes = std::uint64_t{16} << 20;
inline constexpr std::size_t kMaxStoreValues = 250'000;

enum class StoreAccess {
  ReadWrite,
  // For runs that only look (listings): the file is neither written, nor kept aside when it
  // cannot be used; such a store opens empty and says why in kept_aside_reason. Sets and
  // saves keep their values in memory for the run.
  ReadOnly,
};

// Opens (or returns the already open) store of `path`, which must be absolute. A missing
// file opens empty. A file that cannot be used is renamed to
// "<name>.corrupt-<YYYYMMDDTHHMMSSZ>" and the store opens empty: one larger than
// kMaxStoreFileBytes, holding more than kMaxStoreValues values, nested deeper than JSON read
// from outside may be, that cannot be parsed or holds no JSON object, and one that cannot be
// read for what it is (no regular file, a link that leads nowhere or to itself, no read
// permission). A link is followed to a regular file only; a link to anything else is the
// entry that is kept aside. When the file cannot be read for another reason (the system's
// resources), or cannot be moved aside, the store opens empty and refuses to save over it.
// A save never writes a file that this open would refuse. Temp files that earlier saves
// left behind are removed.
Result<std::shared_ptr<KeyValueStore>> open_store(const std::filesystem::path& path,
                                                  StoreAccess access = StoreAccess::ReadWrite);

// Ends the automatic save of every open store, waiting for a write in progress, and writes
// the changes still waiting for it; the first failure is returned. Later sets stay in memory
// until an explicit save. Runs by itself at exit(); call it before a quicker way out.
Result<void> flush_stores();
// Flushes the stores whose files lie under `dir` and forgets them, so that the folder can
// be removed with nothing left writing into it. A later open reads the file again.
void close_stores_under(const std::filesystem::path& dir);

// Test seams: a store outside the process registry, with its own timing and a hook.
struct StoreOptions {
  std::chrono::milliseconds autosave_delay{100};
  // Runs once per file write, after the temp file is complete and before it replaces the
  // file; an error aborts that write.
  std::function<Result<void>(const std::filesystem::path& temp_file)> before_commit;
  StoreAccess access = StoreAccess::ReadWrite;
};
Result<std::shared_ptr<KeyValueStore>> open_unregistered_store(const std::filesystem::path& path,
                                                               StoreOptions options);

}  // namespace murvelle::platform
