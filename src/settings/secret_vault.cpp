#include "settings/secret_vault.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/rand.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "lib/logging.hpp"
#include "utils/shared_library.hpp"
#include "utils/unique_fd.hpp"

namespace murvelle::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using utils::UniqueFd;

constexpr const char* kLogTarget = "murvelle_lib::settings";
// No API key contains a control character, so this prefix can never start a plain key.
constexpr std::string_view kMarker = "\x01mvk1:";
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr const char* kKeyFileName = "secrets.key";

using Key = std::array<unsigned char, kKeySize>;

std::string errno_text(int error) { return std::strerror(error); }

// The crypto library is opened at the first key read or protected value, so that starts that
// never handle an API key, such as the list jobs, do not map it.
#define MURVELLE_CRYPTO_FUNCTIONS(X) \
  X(EVP_CIPHER_CTX_new)              \
  X(EVP_CIPHER_CTX_free)             \
  X(EVP_CIPHER_CTX_ctrl)             \
  X(EVP_EncodeBlock)                 \
  X(EVP_DecodeBlock)                 \
  X(EVP_EncryptInit_ex)              \
  X(EVP_EncryptUpdate)               \
  X(EVP_EncryptFinal_ex)             \
  X(EVP_DecryptInit_ex)              \
  X(EVP_DecryptUpdate)               \
  X(EVP_DecryptFinal_ex)             \
  X(EVP_aes_256_gcm)                 \
  X(RAND_bytes)

// Opened once per process; callers look at `error` before the first call.
const auto& crypto() {
  static const auto loaded =
      MURVELLE_LIBRARY_LOAD(MURVELLE_CRYPTO_FUNCTIONS,
                            {"libcrypto.so." + std::to_string(OPENSSL_VERSION_MAJOR)}, "the crypto library");
  return loaded;
}

// Key material and plain keys are wiped before their memory is let go.
void wipe(void* data, size_t size) { ::explicit_bzero(data, size); }

// ---- The protected form: marker + base64(nonce | ciphertext | tag), slot name as AAD.

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { crypto().EVP_CIPHER_CTX_free(ctx); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

std::string base64(const std::vector<unsigned char>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = crypto().EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::vector<unsigned char>> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  int n = crypto().EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t padding = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

Result<std::string> protect(const Key& key, const std::string& slot, const std::string& plain) {
  const auto& c = crypto();
  if (!c.error.empty()) return fail(c.error);
  std::vector<unsigned char> out(kNonceSize + plain.size() + kTagSize);
  if (c.RAND_bytes(out.data(), kNonceSize) != 1) return fail("no random bytes available");
  CipherPtr ctx(c.EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && c.EVP_EncryptInit_ex(ctx.get(), c.EVP_aes_256_gcm(), nullptr, key.data(),
                                      out.data()) == 1;
  ok = ok && c.EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                               reinterpret_cast<const unsigned char*>(slot.data()),
                               static_cast<int>(slot.size())) == 1;
  ok = ok && c.EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize, &len,
                               reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1;
  ok = ok && c.EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + len, &len) == 1;
  ok = ok && c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                                 out.data() + kNonceSize + plain.size()) == 1;
  if (!ok) return fail("encryption failed");
  return std::string(kMarker) + base64(out);
}

std::optional<std::string> unprotect(const Key& key, const std::string& slot,
                                     std::string_view text) {
  const auto& c = crypto();
  if (!c.error.empty()) return std::nullopt;
  auto bytes = unbase64(text.substr(kMarker.size()));
  if (!bytes || bytes->size() < kNonceSize + kTagSize) return std::nullopt;
  const size_t length = bytes->size() - kNonceSize - kTagSize;
  std::string plain(length, '\0');
  CipherPtr ctx(c.EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && c.EVP_DecryptInit_ex(ctx.get(), c.EVP_aes_256_gcm(), nullptr, key.data(),
                                      bytes->data()) == 1;
  ok = ok && c.EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                               reinterpret_cast<const unsigned char*>(slot.data()),
                               static_cast<int>(slot.size())) == 1;
  ok = ok && c.EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                               bytes->data() + kNonceSize, static_cast<int>(length)) == 1;
  ok = ok && c.EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                 bytes->data() + kNonceSize + length) == 1;
  // The final step checks the tag: a tampered value or one moved from another slot fails.
  ok = ok && c.EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len,
                                 &len) == 1;
  if (!ok) {
    wipe(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

bool is_protected(const std::string& value) { return value.starts_with(kMarker); }

// ---- The per-user key file.

class KeyFile {
 public:
  explicit KeyFile(fs::path dir) : dir_(std::move(dir)), path_(dir_ / kKeyFileName) {}
  ~KeyFile() {
    if (key_) wipe(key_->data(), key_->size());
  }

  // The key, read once; `create` makes a new one where there is no file yet.
  Result<const Key*> get(bool create) {
    if (key_) return &*key_;
    auto read = read_key();
    if (!read && read.error().empty()) {
      if (!create) return fail(fmt::format("{} does not exist", path_.string()));
      read = create_key();
    }
    if (!read) return fail(read.error());
    key_ = *read;
    wipe(read->data(), read->size());
    return &*key_;
  }

 private:
  // An empty error means that there is no file.
  Result<Key> read_key() {
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) return fail("");
      if (errno == ELOOP)
        return fail(fmt::format("Refusing to use {}: it is a symbolic link", path_.string()));
      return fail(fmt::format("Cannot open {}: {}", path_.string(), errno_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return fail(fmt::format("Cannot inspect {}: {}", path_.string(), errno_text(errno)));
    if (!S_ISREG(st.st_mode))
      return fail(fmt::format("Refusing to use {}: it is not a regular file", path_.string()));
    if (st.st_uid != ::geteuid())
      return fail(fmt::format("Refusing to use {}: it belongs to another user", path_.string()));
    if ((st.st_mode & 077) != 0)
      return fail(fmt::format("Refusing to use {}: other users have access to it (mode {:04o})",
                              path_.string(), st.st_mode & 07777));
    Key key{};
    ssize_t n = ::read(fd.get(), key.data(), key.size());
    unsigned char extra = 0;
    if (n != static_cast<ssize_t>(key.size()) || ::read(fd.get(), &extra, 1) != 0) {
      wipe(key.data(), key.size());
      return fail(fmt::format("Refusing to use {}: it does not hold a {}-byte key",
                              path_.string(), kKeySize));
    }
    return key;
  }

  // Written to a temp file and linked into place, so the key file is never seen half
  // written and an existing one (another process won the race) is never replaced.
  Result<Key> create_key() {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return fail(fmt::format("Cannot create {}: {}", dir_.string(), ec.message()));
    std::string temp = (dir_ / ".secrets.key.XXXXXX").string();
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
    if (!fd)
      return fail(fmt::format("Cannot create a key file in {}: {}", dir_.string(),
                              errno_text(errno)));
    Key key{};
    std::string error;
    bool linked_by_someone_else = false;
    if (!crypto().error.empty()) {
      error = crypto().error;
    } else if (crypto().RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
      error = "no random bytes available";
    } else if (::write(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()) ||
               ::fsync(fd.get()) != 0) {
      error = fmt::format("Cannot write {}: {}", temp, errno_text(errno));
    } else if (::link(temp.c_str(), path_.c_str()) != 0) {
      if (errno == EEXIST)
        linked_by_someone_else = true;
      else
        error = fmt::format("Cannot create {}: {}", path_.string(), errno_text(errno));
    }
    fd.reset();
    ::unlink(temp.c_str());
    if (!error.empty() || linked_by_someone_else) {
      wipe(key.data(), key.size());
      if (!error.empty()) return fail(error);
      auto theirs = read_key();
      if (!theirs && theirs.error().empty()) return fail(fmt::format("{} vanished", path_.string()));
      return theirs;
    }
    UniqueFd dir_fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd) (void)::fsync(dir_fd.get());
    return key;
  }

  const fs::path dir_;
  const fs::path path_;
  std::optional<Key> key_;
};

// ---- The secret slots of a settings object.

struct Slot {
  std::string name;
  std::string* value;
};

std::vector<Slot> secret_slots(json& object) {
  std::vector<Slot> slots;
  if (!object.is_object()) return slots;
  if (auto it = object.find("api_key"); it != object.end() && it->is_string())
    slots.push_back({"api_key", it->get_ptr<std::string*>()});
  if (auto it = object.find("post_process_api_keys"); it != object.end() && it->is_object()) {
    for (auto& [id, value] : it->items())
      if (value.is_string()) slots.push_back({"post_process:" + id, value.get_ptr<std::string*>()});
  }
  if (auto it = object.find("llm_configs"); it != object.end() && it->is_array()) {
    for (auto& config : *it) {
      if (!config.is_object()) continue;
      auto key = config.find("api_key");
      if (key == config.end() || !key->is_string()) continue;
      auto id = config.find("id");
      std::string name = id != config.end() && id->is_string() ? id->get<std::string>() : "";
      slots.push_back({"llm_config:" + name, key->get_ptr<std::string*>()});
    }
  }
  return slots;
}

}  // namespace

std::size_t blank_keys(json& object) {
  std::size_t held = 0;
  for (auto& slot : secret_slots(object)) {
    if (slot.value->empty()) continue;
    slot.value->clear();
    ++held;
  }
  return held;
}

namespace {

// ---- The vault.

class Vault final : public SecretVault {
 public:
  using Connect = std::function<std::shared_ptr<platform::SecretStore>()>;

  Vault(fs::path data_dir, Connect connect)
      : connect_(std::move(connect)), key_file_(std::move(data_dir)) {}

  Result<json> seal(const json& encoded, bool prune) override {
    std::lock_guard lock(mutex_);
    json out = encoded;
    auto slots = secret_slots(out);
    for (const auto& slot : slots)
      if (is_protected(*slot.value))
        return fail(fmt::format(
            "The API key of {} begins with the control character U+0001, which no API key "
            "holds; it was not saved",
            slot.name));
    auto* store = credential_store();
    if (store && !listed_) (void)list(*store);

    std::set<std::string> seen;
    for (auto& [name, value] : slots) {
      // A second slot of the same name (two configurations with one id) cannot share the
      // credential entry; it keeps its own key in the file.
      const bool duplicate = !seen.insert(name).second;
      if (!value->empty()) {
        kept_protected_.erase(name);
        unknown_.erase(name);
        if (store && !duplicate && put(*store, name, *value)) {
          value->clear();
          continue;
        }
        auto sealed = protect_value(name, *value);
        if (!sealed) return fail(sealed.error());
        *value = *sealed;
        continue;
      }
      if (duplicate) continue;
      if (auto kept = kept_protected_.find(name); kept != kept_protected_.end()) {
        // Its key file is unusable for now; keep the value rather than lose it.
        *value = kept->second;
        continue;
      }
      // An empty slot whose stored key could not be read is no request to delete it.
      if (!store || !listed_ || unknown_.count(name)) continue;
      auto entry = entries_.find(name);
      if (entry == entries_.end()) continue;
      if (auto removed = store->remove(name); removed) {
        entries_.erase(entry);
        continue;
      } else {
        logging::warn(kLogTarget, "Failed to remove the API key of {} from the credential store: {}",
                      name, removed.error());
      }
      // The stale entry would fill the slot again at the next load: mark the slot as
      // deliberately empty instead.
      auto sealed = protect_value(name, "");
      if (!sealed) return fail(sealed.error());
      *value = *sealed;
    }

    if (!prune) return out;
    // Entries of slots that are gone (provider or configuration removed).
    for (auto it = kept_protected_.begin(); it != kept_protected_.end();)
      it = seen.count(it->first) ? std::next(it) : kept_protected_.erase(it);
    for (auto it = unknown_.begin(); it != unknown_.end();)
      it = seen.count(*it) ? std::next(it) : unknown_.erase(it);
    if (store && listed_) {
      for (auto it = entries_.begin(); it != entries_.end();) {
        if (seen.count(it->first)) {
          ++it;
          continue;
        }
        // A failure only leaves an entry nobody reads; the next save tries again.
        if (store->remove(it->first))
          it = entries_.erase(it);
        else
          ++it;
      }
    }
    return out;
  }

  json open(const json& stored, bool* had_plain_key) override {
    std::lock_guard lock(mutex_);
    json out = stored;
    bool plain = false;
    auto slots = secret_slots(out);
    std::vector<Slot*> empty;
    for (auto& slot : slots) {
      std::string& value = *slot.value;
      const bool revealed = is_protected(value);
      // A protected empty value is a key removed on purpose: never refilled.
      if (revealed && reveal(slot.name, value)) continue;
      if (value.empty())
        empty.push_back(&slot);
      else if (!revealed)
        plain = true;
    }
    if (had_plain_key) *had_plain_key = plain;
    if (empty.empty()) return out;

    auto* store = credential_store();
    if (!store) return out;
    if (!listed_ && !list_failed_) {
      if (auto listed = list(*store); !listed)
        logging::warn(kLogTarget, "Failed to read API keys from the credential store: {}",
                      listed.error());
    }
    for (auto* slot : empty) {
      if (!listed_) {
        unknown_.insert(slot->name);
        continue;
      }
      auto entry = entries_.find(slot->name);
      if (entry == entries_.end()) {
        unknown_.erase(slot->name);
        continue;
      }
      if (entry->second.state == Entry::State::unread) read_entry(*store, entry);
      if (entry == entries_.end() || entry->second.state != Entry::State::known) {
        if (entry != entries_.end()) unknown_.insert(slot->name);
        continue;
      }
      *slot->value = entry->second.value;
      unknown_.erase(slot->name);
    }
    return out;
  }

 private:
  struct Entry {
    enum class State { unread, known, unreadable } state = State::unread;
    std::string value;
  };

  platform::SecretStore* credential_store() {
    if (!connected_) {
      store_ = connect_ ? connect_() : nullptr;
      connected_ = true;
    }
    return store_.get();
  }

  Result<void> list(platform::SecretStore& store) {
    auto slots = store.slots();
    if (!slots) {
      list_failed_ = true;
      return fail(slots.error());
    }
    entries_.clear();
    for (const auto& slot : *slots) entries_[slot];
    listed_ = true;
    return {};
  }

  // Reads an entry's value; `entry` becomes end() when the entry has vanished meanwhile.
  void read_entry(platform::SecretStore& store, std::map<std::string, Entry>::iterator& entry) {
    auto value = store.lookup(entry->first);
    if (!value) {
      logging::warn(kLogTarget, "Failed to read the API key of {} from the credential store: {}",
                    entry->first, value.error());
      entry->second.state = Entry::State::unreadable;
    } else if (!*value) {
      entries_.erase(entry);
      entry = entries_.end();
    } else {
      entry->second = {Entry::State::known, std::move(**value)};
    }
  }

  bool put(platform::SecretStore& store, const std::string& name, const std::string& value) {
    auto entry = entries_.find(name);
    if (entry != entries_.end() && entry->second.state == Entry::State::known &&
        entry->second.value == value)
      return true;
    if (auto stored = store.store(name, value); !stored) {
      logging::warn(kLogTarget,
                    "Failed to store the API key of {} in the credential store ({}); keeping it "
                    "protected in the settings file",
                    name, stored.error());
      return false;
    }
    entries_[name] = {Entry::State::known, value};
    return true;
  }

  Result<std::string> protect_value(const std::string& name, const std::string& value) {
    auto key = key_file_.get(true);
    if (!key) return fail(fmt::format("Cannot protect the API key of {}: {}", name, key.error()));
    auto sealed = protect(**key, name, value);
    if (!sealed) return fail(fmt::format("Cannot protect the API key of {}: {}", name, sealed.error()));
    return sealed;
  }

  // Decrypts a protected value in place; false when it could not be (it is then empty).
  bool reveal(const std::string& name, std::string& value) {
    auto key = key_file_.get(false);
    // Settings load on nearly every command: say it once per value, not on every load.
    const bool first_time = warned_.insert(name + '\n' + value).second;
    // Without the crypto library nothing can be decrypted: keep the value, as without the key.
    const std::string& unusable = key ? crypto().error : key.error();
    if (!unusable.empty()) {
      if (first_time)
        logging::warn(kLogTarget, "Cannot read the protected API key of {}: {}", name, unusable);
      kept_protected_[name] = value;
      value.clear();
      return false;
    }
    auto plain = unprotect(**key, name, value);
    kept_protected_.erase(name);
    if (!plain) {
      if (first_time)
        logging::warn(kLogTarget, "The protected API key of {} does not decrypt; it is dropped",
                      name);
      value.clear();
      return false;
    }
    unknown_.erase(name);
    value = std::move(*plain);
    return true;
  }

  std::mutex mutex_;
  Connect connect_;
  bool connected_ = false;
  std::shared_ptr<platform::SecretStore> store_;
  KeyFile key_file_;

  // What the credential store holds, as far as this vault has seen.
  bool listed_ = false;
  bool list_failed_ = false;
  std::map<std::string, Entry> entries_;
  // Slots handed out empty without knowing the store's entry.
  std::set<std::string> unknown_;
  // Protected values that could not be decrypted because the key file was unusable.
  std::map<std::string, std::string> kept_protected_;
  // Slot and protected text of every value already warned about.
  std::set<std::string> warned_;
};

}  // namespace

std::shared_ptr<SecretVault> vault_for(const fs::path& data_dir) {
  // Never destroyed, like the stores: a task still loading settings while the process exits
  // must not meet a dead registry.
  static auto& registry_mutex = *new std::mutex;
  static auto& registry = *new std::map<fs::path, std::shared_ptr<SecretVault>>;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(data_dir, ec);
  if (ec) key = data_dir;
  key = key.lexically_normal();
  if (!key.has_filename() && key.has_parent_path()) key = key.parent_path();
  std::lock_guard lock(registry_mutex);
  auto& vault = registry[key];
  if (!vault) vault = std::make_shared<Vault>(key, [] { return platform::connect_secret_service(); });
  return vault;
}

std::shared_ptr<SecretVault> make_vault(const fs::path& data_dir,
                                        std::shared_ptr<platform::SecretStore> store) {
  return std::make_shared<Vault>(data_dir, [store = std::move(store)] { return store; });
}

}  // namespace murvelle::settings
