#pragma once
// The operating system's credential store, one entry per named slot.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utils/result.hpp"

namespace murvelle::platform {

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::optional<std::string>> lookup(const std::string& slot) = 0;
  virtual Result<void> store(const std::string& slot, const std::string& secret) = 0;
  // Removing a slot that has no entry is not an error.
  virtual Result<void> remove(const std::string& slot) = 0;
  // Every slot that has an entry.
  virtual Result<std::vector<std::string>> slots() = 0;
};

// The Secret Service of the desktop session (libsecret), or nullptr when none answers.
std::shared_ptr<SecretStore> connect_secret_service();

}  // namespace murvelle::platform
