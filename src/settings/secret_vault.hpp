#pragma once
// Keeps the API keys of the encoded settings out of the settings file in clear: in the
// desktop's credential store where one answers, else encrypted in the file itself.
//
// Secret slots of the settings object: "api_key"; every value of "post_process_api_keys";
// the "api_key" of every "llm_configs" entry. Credential-store slot names: "api_key",
// "post_process:<provider id>", "llm_config:<config id>".
#include <cstddef>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/secret_store.hpp"
#include "utils/result.hpp"

namespace murvelle::settings {

class SecretVault {
 public:
  // The object to write: every non-empty key moved into the credential store (its slot
  // written as "") or, where that is impossible, replaced by its protected form; credential
  // entries of empty or vanished slots are removed. Fails (the object must not be written)
  // when a key can be kept neither way. Error texts never contain a key.
  // With `prune` false, entries of slots that are not in `encoded` are kept: a record that
  // was rebuilt from defaults must not delete the keys of configurations it lost.
  virtual Result<nlohmann::json> seal(const nlohmann::json& encoded, bool prune = true) = 0;
  // The object with every key in plain: protected values decrypted (one that does not
  // decrypt becomes ""), empty slots filled from the credential store. Sets *had_plain_key
  // when the stored object held a key in clear (it should be written again soon).
  // The credential store is read once per vault; later calls use what was read or written.
  virtual nlohmann::json open(const nlohmann::json& stored, bool* had_plain_key) = 0;
  virtual ~SecretVault() = default;
};

// Empties every secret slot of the object in place; the number of slots that held a value
// (in clear or protected).
std::size_t blank_keys(nlohmann::json& object);

// The vault of a data folder, one per folder per process, on the session's Secret Service
// (connected on first use) with the protected file form as the fallback. The per-user key
// of that form is the file "secrets.key" in the folder.
std::shared_ptr<SecretVault> vault_for(const std::filesystem::path& data_dir);

// A vault of its own on the given credential store; nullptr: the protected file form only.
std::shared_ptr<SecretVault> make_vault(const std::filesystem::path& data_dir,
                                        std::shared_ptr<platform::SecretStore> store);

}  // namespace murvelle::settings
