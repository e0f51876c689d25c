// Against a real Secret Service: run under with_keyring.sh (a private bus and keyring).
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/secret_store.hpp"
#include "settings/secret_vault.hpp"

namespace murvelle::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Asks the slot listing, not a lookup, and wants the name exactly once, so a duplicate entry
// counts as not held, just like none. A listing that fails gives false but also records a failure,
// so a caller's EXPECT_FALSE cannot hide it.
bool has_slot(platform::SecretStore& store, const std::string& slot) {
  auto slots = store.slots();
  EXPECT_TRUE(slots) << slots.error();
  return slots && std::count(slots->begin(), slots->end(), slot) == 1;
}

TEST(SecretServiceStore, StoresLooksUpAndRemovesThroughTheService) {
  auto writer = platform::connect_secret_service();
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->store("test:slot", "s3cret value \u00e9"));
  ASSERT_TRUE(writer->store("test:slot", "s3cret value 2"));  // replaces, no second entry

  auto reader = platform::connect_secret_service();  // a connection of its own
  ASSERT_NE(reader, nullptr);
  // Reading over the second connection shows that the replaced value reached the service and was
  // not merely remembered by the writer.
  auto found = reader->lookup("test:slot");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(*found, std::optional<std::string>("s3cret value 2"));
  EXPECT_TRUE(has_slot(*reader, "test:slot"));

  ASSERT_TRUE(writer->remove("test:slot"));
  EXPECT_TRUE(writer->remove("test:slot"));  // nothing left: still fine
  auto gone = reader->lookup("test:slot");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
  EXPECT_FALSE(has_slot(*reader, "test:slot"));
}

TEST(SecretServiceStore, VaultKeepsKeysInTheServiceAcrossVaults) {
  char pattern[] = "/tmp/vault-keyring-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const json settings = {
      {"api_key", "sk-KEYRING-1"},
      {"post_process_api_keys", {{"groq", "gsk-KEYRING-2"}}},
      {"llm_configs", json::array({json{{"id", "c1"}, {"api_key", "lk-KEYRING-3"}}})},
  };
  // This vault is not kept past the statement; the one made later has the sealed object and the
  // service to go by, as no key file was written.
  auto sealed = make_vault(dir, platform::connect_secret_service())->seal(settings);
  ASSERT_TRUE(sealed) << sealed.error();
  EXPECT_EQ((*sealed)["api_key"], "");
  EXPECT_EQ((*sealed)["post_process_api_keys"]["groq"], "");
  EXPECT_EQ((*sealed)["llm_configs"][0]["api_key"], "");
  EXPECT_FALSE(fs::exists(dir / "secrets.key"));

  auto later = make_vault(dir, platform::connect_secret_service());
  EXPECT_EQ(later->open(*sealed, nullptr), settings);

  // Cleared and removed keys leave the service.
  json cleared = settings;
  // One top-level key and one configuration go while groq stays, so the checks below tell removal
  // by slot from emptying the service.
  cleared["api_key"] = "";
  cleared["llm_configs"] = json::array();
  ASSERT_TRUE(later->seal(cleared));
  auto check = platform::connect_secret_service();
  ASSERT_NE(check, nullptr);
  EXPECT_FALSE(has_slot(*check, "api_key"));
  EXPECT_FALSE(has_slot(*check, "llm_config:c1"));
  EXPECT_EQ(*check->lookup("post_process:groq"), std::optional<std::string>("gsk-KEYRING-2"));
  // The groq entry lives in the keyring, not in the folder, so remove_all would leave it behind.
  ASSERT_TRUE(check->remove("post_process:groq"));
  fs::remove_all(dir);
}

// Registered separately, on a bus whose keyring was never unlocked or created.
TEST(SecretServiceWithoutKeyring, NoUsableCollectionMeansNoStore) {
  // A null pointer is also what make_vault takes as having no credential store.
  EXPECT_EQ(platform::connect_secret_service(), nullptr);
}

}  // namespace
}  // namespace murvelle::settings
