/*
 * Keeps secrets in an ordered map behind one mutex, so threads can share a store. The four
 * interface calls take the lock, raise their counter and only then look at the set failure, so a
 * failing call is counted but leaves the map as it was.
 */
#include "platform/fake/memory_secret_store.hpp"

namespace murvelle::platform {

Result<std::optional<std::string>> MemorySecretStore::lookup(const std::string& slot) {
  std::lock_guard lock(mutex_);
  ++calls_.lookups;
  if (failure_) return fail(*failure_);
  auto it = entries_.find(slot);
  // A missing slot is a success with an empty optional, which keeps it distinct from a failed
  // lookup.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> MemorySecretStore::store(const std::string& slot, const std::string& secret) {
  std::lock_guard lock(mutex_);
  ++calls_.stores;
  if (failure_) return fail(*failure_);
  entries_[slot] = secret;
  return {};
}

Result<void> MemorySecretStore::remove(const std::string& slot) {
  std::lock_guard lock(mutex_);
  ++calls_.removes;
  if (failure_) return fail(*failure_);
  // Removing an absent slot erases nothing and still succeeds.
  entries_.erase(slot);
  return {};
}

Result<std::vector<std::string>> MemorySecretStore::slots() {
  std::lock_guard lock(mutex_);
  ++calls_.listings;
  if (failure_) return fail(*failure_);
  std::vector<std::string> out;
  for (const auto& [slot, secret] : entries_) out.push_back(slot);
  return out;
}

void MemorySecretStore::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

MemorySecretStore::Calls MemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::map<std::string, std::string> MemorySecretStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

// Seeds an entry even while a failure is set, and does not count as a store.
void MemorySecretStore::put(const std::string& slot, const std::string& secret) {
  std::lock_guard lock(mutex_);
  entries_[slot] = secret;
}

}  // namespace murvelle::platform
