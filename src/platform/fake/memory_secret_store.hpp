#pragma once
// A credential store in memory for tests: counts every call and fails on request.
#include <map>
#include <mutex>

#include "platform/secret_store.hpp"

namespace murvelle::platform {

class MemorySecretStore final : public SecretStore {
 public:
  struct Calls {
    int lookups = 0;
    int stores = 0;
    int removes = 0;
    int listings = 0;
    int total() const { return lookups + stores + removes + listings; }
  };

  Result<std::optional<std::string>> lookup(const std::string& slot) override;
  Result<void> store(const std::string& slot, const std::string& secret) override;
  Result<void> remove(const std::string& slot) override;
  Result<std::vector<std::string>> slots() override;

  // While set, every call fails with this text (and is still counted).
  void fail_with(std::optional<std::string> message);
  Calls calls() const;
  std::map<std::string, std::string> entries() const;
  void put(const std::string& slot, const std::string& secret);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
  std::optional<std::string> failure_;
  Calls calls_;
};

}  // namespace murvelle::platform
