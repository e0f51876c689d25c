/*
 * Checks how a vault parts API keys from the settings object and joins them again. Sealing returns
 * the object with its key slots emptied and the keys in a credential store or, when there is no
 * store or it fails, with protected values that a key file in the folder can open; opening
 * reverses either form. The fixture gives each test a fresh folder and an in-memory store, and a
 * new vault over the same two stands for a later run. What a vault has to remember between open
 * and seal is therefore tested on one vault object, and what must persist on two.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "lib/log_capture.hpp"
#include "platform/fake/memory_secret_store.hpp"
#include "settings/secret_vault.hpp"

namespace murvelle::settings {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::MemorySecretStore;

// The hex escape ends before the m, which is no hex digit, so the prefix is six characters with
// the control character U+0001 first. A value is told from a plain key by this start alone, which
// is why a key that begins with it is refused.
const std::string kProtectedPrefix = "\x01mvk1:";

// The secret slots as an encoded settings object holds them, with distinctive keys.
json plain_settings() {
  // Three slots are filled and two are empty (openai and c2), so a seal meets both kinds. A slot's
  // name comes from its place: api_key, post_process:groq, llm_config:c1, the last by the
  // configuration's id and not its index.
  return json{
      {"api_key", "sk-TOPLEVEL-1111"},
      {"api_endpoint", "https://example.test"},
      {"post_process_api_keys", {{"groq", "gsk-GROQ-2222"}, {"openai", ""}}},
      {"llm_configs",
       json::array({json{{"id", "c1"}, {"name", "one"}, {"api_key", "lk-CONFIG-3333"}},
                    json{{"id", "c2"}, {"name", "two"}, {"api_key", ""}}})},
  };
}

// Must list the same keys as plain_settings: expect_no_key_in finds no leak of a key that is
// missing here.
const std::vector<std::string> kKeys = {"sk-TOPLEVEL-1111", "gsk-GROQ-2222", "lk-CONFIG-3333"};

// The form a seal gives back when a working store took the keys. The argument is a copy, so the
// caller keeps its keys, and key refers to the value inside that copy, so assigning to it changes
// the object.
json with_empty_slots(json settings) {
  settings["api_key"] = "";
  for (auto& [id, key] : settings["post_process_api_keys"].items()) key = "";
  for (auto& config : settings["llm_configs"]) config["api_key"] = "";
  return settings;
}

class VaultTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X's, so the pattern has to be a writable array and not
  // a pointer to a literal. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    char pattern[] = "/tmp/vault-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    store_ = std::make_shared<MemorySecretStore>();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Used on sealed objects, error texts and log lines alike; the key is named on failure to show
  // which one leaked.
  void expect_no_key_in(const std::string& text) {
    for (const auto& key : kKeys) EXPECT_EQ(text.find(key), std::string::npos) << key;
  }

  fs::path dir_;
  std::shared_ptr<MemorySecretStore> store_;
};

// The parameter says whether the vault gets the store (true) or a null pointer (false), which
// makes it use the key file.
class VaultBothWaysTest : public VaultTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VaultBothWaysTest, SealedObjectHoldsNoKeyAndOpensToTheOriginal) {
  const bool with_store = GetParam();
  testing::LogCapture log;
  auto store = with_store ? store_ : nullptr;
  auto sealed = make_vault(dir_, store)->seal(plain_settings());
  ASSERT_TRUE(sealed) << sealed.error();
  expect_no_key_in(sealed->dump());
  EXPECT_EQ((*sealed)["api_endpoint"], "https://example.test");
  EXPECT_EQ((*sealed)["post_process_api_keys"]["openai"], "");
  EXPECT_EQ((*sealed)["llm_configs"][1]["api_key"], "");
  if (with_store) {
    // The whole object is compared, so a seal may change nothing but the key slots. The store then
    // holds three entries for five slots, because an empty key gets no entry.
    EXPECT_EQ(*sealed, with_empty_slots(plain_settings()));
    EXPECT_EQ(store_->entries(), (std::map<std::string, std::string>{
                                     {"api_key", "sk-TOPLEVEL-1111"},
                                     {"llm_config:c1", "lk-CONFIG-3333"},
                                     {"post_process:groq", "gsk-GROQ-2222"}}));
    EXPECT_FALSE(fs::exists(dir_ / "secrets.key"));
  } else {
    // Without a store the filled slots carry the protected form in the object itself.
    for (const auto* value : {&(*sealed)["api_key"], &(*sealed)["post_process_api_keys"]["groq"],
                              &(*sealed)["llm_configs"][0]["api_key"]})
      EXPECT_TRUE(value->get<std::string>().starts_with(kProtectedPrefix)) << *value;
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "secrets.key").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
  }
  // A vault of a later run reads them back.
  bool had_plain = true;
  EXPECT_EQ(make_vault(dir_, store)->open(*sealed, &had_plain), plain_settings());
  // The flag went in as true, so this shows that open clears it when it finds no plain key, rather
  // than leaving it alone.
  EXPECT_FALSE(had_plain);
  for (const auto& line : log.lines()) expect_no_key_in(line);
}

// The lambda gives the two runs the suffixes Store and File in place of an index.
INSTANTIATE_TEST_SUITE_P(CredentialStoreOrFile, VaultBothWaysTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Store" : "File"; });

TEST_F(VaultTest, AProtectedValueMovedToAnotherSlotDoesNotDecrypt) {
  testing::LogCapture log;
  auto sealed = make_vault(dir_, nullptr)->seal(plain_settings());
  ASSERT_TRUE(sealed);
  json moved = *sealed;
  // A protected value is bound to its slot. Here groq's value is put under openai, c1's under c2
  // and the top-level one under groq; these three open as empty, while api_key, still in its own
  // place, opens as before.
  moved["post_process_api_keys"]["openai"] = (*sealed)["post_process_api_keys"]["groq"];
  moved["llm_configs"][1]["api_key"] = (*sealed)["llm_configs"][0]["api_key"];
  moved["post_process_api_keys"]["groq"] = std::string((*sealed)["api_key"]);
  auto vault = make_vault(dir_, nullptr);
  vault->open(moved, nullptr);
  auto opened = vault->open(moved, nullptr);  // warned about once, not at every load
  EXPECT_EQ(opened["post_process_api_keys"]["openai"], "");
  EXPECT_EQ(opened["post_process_api_keys"]["groq"], "");
  EXPECT_EQ(opened["llm_configs"][1]["api_key"], "");
  EXPECT_EQ(opened["api_key"], "sk-TOPLEVEL-1111");
  const auto lines = log.lines();
  // The whole line is compared, so a second warning from the second open would make the count 2.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[murvelle_lib::settings][WARN] The protected API key of "
                       "post_process:openai does not decrypt; it is dropped"),
            1);
  for (const auto& line : log.lines()) expect_no_key_in(line);
}

TEST_F(VaultTest, APlainKeyInAnOldFileIsUsedAndFlagged) {
  json stored = with_empty_slots(plain_settings());
  stored["post_process_api_keys"]["groq"] = "gsk-GROQ-2222";
  auto vault = make_vault(dir_, store_);
  bool had_plain = false;
  auto opened = vault->open(stored, &had_plain);
  // The flag tells the caller that the file still holds a readable key. The key is usable at once,
  // but it moves into the store only with the seal that follows.
  EXPECT_TRUE(had_plain);
  EXPECT_EQ(opened["post_process_api_keys"]["groq"], "gsk-GROQ-2222");
  auto sealed = vault->seal(opened);
  ASSERT_TRUE(sealed);
  EXPECT_EQ((*sealed)["post_process_api_keys"]["groq"], "");
  EXPECT_EQ(store_->entries().at("post_process:groq"), "gsk-GROQ-2222");
  // The flag is still true from the first open, so the check below needs open to reset it.
  vault->open(*sealed, &had_plain);
  EXPECT_FALSE(had_plain);
}

TEST_F(VaultTest, ClearedKeysAndVanishedSlotsLoseTheirEntries) {
  auto vault = make_vault(dir_, store_);
  ASSERT_TRUE(vault->seal(plain_settings()));
  // An entry that the settings of this test do not name, standing for a slot that vanished
  // earlier.
  store_->put("post_process:removed_provider", "old");
  json changed = plain_settings();
  changed["api_key"] = "";                                  // cleared by the user
  changed["llm_configs"].erase(0);                          // configuration deleted
  changed["post_process_api_keys"]["groq"] = "gsk-NEW-4444";  // replaced
  // A new vault knows nothing of the seal above, so it has to learn from the store itself which
  // entries are left over.
  auto fresh = make_vault(dir_, store_);
  auto sealed = fresh->seal(changed);
  ASSERT_TRUE(sealed);
  // Of the four entries before the seal, api_key goes because it was emptied, llm_config:c1 with
  // its configuration, and removed_provider because no slot has that name; groq is overwritten.
  EXPECT_EQ(store_->entries(),
            (std::map<std::string, std::string>{{"post_process:groq", "gsk-NEW-4444"}}));
  // The cleared key stays cleared.
  EXPECT_EQ(make_vault(dir_, store_)->open(*sealed, nullptr)["api_key"], "");
}

TEST_F(VaultTest, ARebuiltRecordKeepsTheEntriesOfSlotsItLost) {
  ASSERT_TRUE(make_vault(dir_, store_)->seal(plain_settings()));
  const auto before = store_->entries();
  json rebuilt = plain_settings();
  rebuilt["llm_configs"] = json::array();  // e.g. defaults after a damaged file
  // With pruning off, llm_config:c1 stays in the store although the object has no such
  // configuration, so the key is not lost with the record. The same seal with pruning, as in the
  // test above, would remove it.
  ASSERT_TRUE(make_vault(dir_, store_)->seal(rebuilt, /*prune=*/false));
  EXPECT_EQ(store_->entries(), before);
}

TEST_F(VaultTest, AKeyThatCanBeKeptNeitherWayFailsTheSeal) {
  // The data folder is a file, so no key file can be made.
  const fs::path not_a_folder = dir_ / "file";
  { std::ofstream(not_a_folder) << "x"; }
  store_->fail_with("The name org.freedesktop.secrets was not provided");
  // The empty pointer is spelled out with its type because both elements of the list must have the
  // same one. Either way the vault ends up needing a key file, which cannot be made under a path
  // that is a regular file.
  for (auto store : {std::shared_ptr<MemorySecretStore>(), store_}) {
    SCOPED_TRACE(store ? "failing store" : "no store");
    auto sealed = make_vault(not_a_folder, store)->seal(plain_settings());
    ASSERT_FALSE(sealed);
    // The error names the slot that failed first; what follows the colon is left open here, but it
    // must not quote a key.
    EXPECT_TRUE(sealed.error().starts_with("Cannot protect the API key of api_key: "))
        << sealed.error();
    expect_no_key_in(sealed.error());
  }
}

TEST_F(VaultTest, AFailingCredentialStoreFallsBackToTheProtectedForm) {
  store_->fail_with("Secret Service: no answer in time");
  auto sealed = make_vault(dir_, store_)->seal(plain_settings());
  ASSERT_TRUE(sealed);
  EXPECT_TRUE((*sealed)["api_key"].get<std::string>().starts_with(kProtectedPrefix));
  expect_no_key_in(sealed->dump());
  store_->fail_with(std::nullopt);
  // The store answers again, yet the object still carries protected values. Opening goes by what
  // each slot holds, so these are decrypted with the key file although a store is at hand.
  EXPECT_EQ(make_vault(dir_, store_)->open(*sealed, nullptr), plain_settings());
}

TEST_F(VaultTest, AnEntryThatCouldNotBeReadIsNotRemovedByTheNextSeal) {
  store_->put("api_key", "sk-TOPLEVEL-1111");
  auto vault = make_vault(dir_, store_);
  store_->fail_with("Secret Service: no answer in time");
  auto opened = vault->open(with_empty_slots(plain_settings()), nullptr);
  // A key that could not be read opens as empty, which looks just like one the user cleared. The
  // vault has to remember the failed read, or the seal below would remove the entry; hence one
  // vault does both.
  EXPECT_EQ(opened["api_key"], "");
  store_->fail_with(std::nullopt);
  ASSERT_TRUE(vault->seal(opened));
  EXPECT_EQ(store_->entries().at("api_key"), "sk-TOPLEVEL-1111");
}

TEST_F(VaultTest, TheCredentialStoreIsReadOnceAndKeptInLineBySeals) {
  store_->put("api_key", "sk-TOPLEVEL-1111");
  store_->put("post_process:groq", "gsk-GROQ-2222");
  auto vault = make_vault(dir_, store_);
  const json stored = with_empty_slots(plain_settings());
  auto first = vault->open(stored, nullptr);
  EXPECT_EQ(first["api_key"], "sk-TOPLEVEL-1111");
  EXPECT_EQ(first["post_process_api_keys"]["groq"], "gsk-GROQ-2222");
  // The first open may ask the store; from here on an unchanged total means that the vault
  // answered from memory.
  const int after_first = store_->calls().total();
  EXPECT_EQ(vault->open(stored, nullptr), first);
  EXPECT_EQ(store_->calls().total(), after_first);
  // Sealing what is already stored costs nothing; a change is written once and then known.
  ASSERT_TRUE(vault->seal(first));
  EXPECT_EQ(store_->calls().total(), after_first);
  first["api_key"] = "sk-NEW-5555";
  ASSERT_TRUE(vault->seal(first));
  // One store call for the one key that changed. The entries seeded with put are not counted as
  // calls.
  EXPECT_EQ(store_->calls().stores, 1);
  // The object passed in still has an empty api_key slot, so the new key comes from what the vault
  // learnt while sealing.
  EXPECT_EQ(vault->open(stored, nullptr)["api_key"], "sk-NEW-5555");
  // Two lookups for the two entries the store holds, although five slots were empty: slots without
  // an entry cost no lookup.
  EXPECT_EQ(store_->calls().lookups, 2);
}

TEST_F(VaultTest, AKeyThatLooksProtectedIsRefused) {
  json settings = plain_settings();
  // Stored as it is, this key would be taken for a protected value at the next open and fail to
  // decrypt, so the seal refuses it with or without a store.
  settings["api_key"] = kProtectedPrefix + "c2stc2VjcmV0";
  for (auto store : {std::shared_ptr<MemorySecretStore>(), store_}) {
    auto sealed = make_vault(dir_, store)->seal(settings);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(),
              "The API key of api_key begins with the control character U+0001, which no API "
              "key holds; it was not saved");
  }
  // The other two keys were fit to store, but nothing was written: the refusal comes before the
  // first entry.
  EXPECT_TRUE(store_->entries().empty());
}

TEST_F(VaultTest, AKeyFileThatIsNotSafelyOursIsRefused) {
  const fs::path key_file = dir_ / "secrets.key";
  const fs::path elsewhere = dir_ / "elsewhere.key";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error_tail;
  };
  // Each case breaks one rule and keeps the others: 32 bytes with a wrong mode, a link to a file
  // that would pass by itself, and a right mode with one byte too few. So the error can come only
  // from the rule under test.
  const std::vector<Case> cases = {
      {"readable by the group",
       [&] {
         std::ofstream(key_file) << std::string(32, 'k');
         ::chmod(key_file.c_str(), 0640);
       },
       "other users have access to it (mode 0640)"},
      {"a symbolic link",
       [&] {
         std::ofstream(elsewhere) << std::string(32, 'k');
         ::chmod(elsewhere.c_str(), 0600);
         fs::create_symlink(elsewhere, key_file);
       },
       "it is a symbolic link"},
      {"too short",
       [&] {
         std::ofstream(key_file) << std::string(31, 'k');
         ::chmod(key_file.c_str(), 0600);
       },
       "it does not hold a 32-byte key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a link leaves its target, so both paths are cleared; a path that does not exist is
    // no error, as in the first round.
    fs::remove(key_file);
    fs::remove(elsewhere);
    c.prepare();
    auto sealed = make_vault(dir_, nullptr)->seal(plain_settings());
    ASSERT_FALSE(sealed);
    // The seal fails with the path and the reason, instead of writing a new key over a file it
    // refuses.
    EXPECT_EQ(sealed.error(), "Cannot protect the API key of api_key: Refusing to use " +
                                  key_file.string() + ": " + c.error_tail);
  }
}

TEST_F(VaultTest, ValuesThatCannotBeDecryptedForNowAreKeptNotDropped) {
  auto sealed = make_vault(dir_, nullptr)->seal(plain_settings());
  ASSERT_TRUE(sealed);
  ::chmod((dir_ / "secrets.key").c_str(), 0644);  // e.g. a restore from a backup
  auto vault = make_vault(dir_, nullptr);
  auto opened = vault->open(*sealed, nullptr);
  // The key file is refused because of its mode, so the key shows as empty for now.
  EXPECT_EQ(opened["api_key"], "");
  auto resealed = vault->seal(opened);
  ASSERT_TRUE(resealed);
  // The vault kept the protected values it could not open and puts them back unchanged. Were the
  // empty slots taken as cleared keys, the keys would be lost for good. No new key has to be
  // encrypted, so the seal succeeds without a usable key file.
  EXPECT_EQ(*resealed, *sealed);
  ::chmod((dir_ / "secrets.key").c_str(), 0600);
  EXPECT_EQ(make_vault(dir_, nullptr)->open(*resealed, nullptr), plain_settings());
}

TEST_F(VaultTest, VaultOfAFolderIsSharedInTheProcess) {
  // The second path ends in "/./" and names the same folder; both spellings must give the same
  // vault, because a vault remembers what it read and wrote.
  EXPECT_EQ(vault_for(dir_), vault_for(dir_ / "." / ""));
}

}  // namespace
}  // namespace murvelle::settings
