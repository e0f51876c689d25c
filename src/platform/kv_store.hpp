#pragma once
// A key-value store of JSON values kept in one file. One store per path per process:
// opening a path again returns the same store and its in-memory contents.
#include <filesystem>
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
};

// Opens (or returns the already open) store of `path`. A missing file opens empty; a file
// that cannot be parsed is kept aside under a time-stamped name and the store opens empty.
Result<std::shared_ptr<KeyValueStore>> open_store(const std::filesystem::path& path);

}  // namespace murvelle::platform
