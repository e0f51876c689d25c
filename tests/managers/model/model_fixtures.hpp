#pragma once
// Folder trees for the model manager tests: a temporary root with a data folder, a hub
// cache under HF_HOME, minimal GGUF files and small record builders.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/gguf_writer.hpp"
#include "catalog/model_info.hpp"
#include "managers/model/model_manager.hpp"
#include "platform/fake/fake_shell.hpp"
#include "settings/settings_store.hpp"
#include "support/app_temp_dir.hpp"

namespace murvelle::managers::model::testing {

namespace fs = std::filesystem;

// One metadata value of a GGUF file.
struct GgufString { std::string value; };
struct GgufStrings { std::vector<std::string> values; };
using GgufValue = std::variant<GgufString, GgufStrings, bool, std::uint8_t>;

// A GGUF version 3 file with no tensors and the given key/value pairs.
inline void write_gguf(const fs::path& path, const std::vector<std::pair<std::string, GgufValue>>& kv) {
  murvelle::test::GgufWriter gguf;
  for (const auto& [key, value] : kv) {
    if (auto* s = std::get_if<GgufString>(&value)) gguf.string(key, s->value);
    else if (auto* a = std::get_if<GgufStrings>(&value)) gguf.strings(key, a->values);
    else if (auto* b = std::get_if<bool>(&value)) gguf.flag(key, *b);
    else gguf.key(key, murvelle::test::GgufWriter::kU8).put<std::uint8_t>(std::get<std::uint8_t>(value));
  }
  fs::create_directories(path.parent_path());
  gguf.write(path);
}

inline void write_file(const fs::path& path, std::size_t bytes = 16) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A hub repository laid out as the hub client writes it: the file's bytes in blobs/, a
// relative link in snapshots/<commit>/, and refs/<ref> holding `ref_text`.
inline fs::path add_hub_file(const fs::path& cache_root, const std::string& folder,
                             const std::string& commit, const std::string& file,
                             const std::string& ref = "main", std::string ref_text = {}) {
  const fs::path repo = cache_root / folder;
  if (ref_text.empty()) ref_text = commit;
  write_text(repo / "refs" / ref, ref_text);
  const std::string blob = "blob-" + commit + "-" + file;
  write_file(repo / "blobs" / blob, 32);
  const fs::path link = repo / "snapshots" / commit / file;
  fs::create_directories(link.parent_path());
  fs::create_symlink(fs::path("../../blobs") / blob, link);
  return link;
}

// A temporary root, removed afterwards; HF_HOME points into it.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path();
    const char* old = std::getenv("HF_HOME");
    old_hf_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HF_HOME", (root_ / "hf").c_str(), 1);
  }
  void TearDown() override {
    if (old_hf_home_) ::setenv("HF_HOME", old_hf_home_->c_str(), 1);
    else ::unsetenv("HF_HOME");
  }
  fs::path hub() const { return root_ / "hf" / "hub"; }

  murvelle::testing::AppTempDir temp_{"model_manager"};
  fs::path root_;
  std::optional<std::string> old_hf_home_;
};

// Bounded wait for the shell's last strong handle to go: a transfer under way holds it for the
// moment it takes to send one event.
inline bool expires(const std::weak_ptr<platform::Shell>& shell) {
  for (int i = 0; i < 2000 && !shell.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return shell.expired();
}

inline catalog::ModelInfo file_model(std::string id, std::string filename,
                                     catalog::ModelSource source = catalog::LocalSource{}) {
  catalog::ModelInfo info;
  info.id = std::move(id);
  info.name = info.id;
  info.filename = std::move(filename);
  info.source = std::move(source);
  return info;
}

// A fake shell whose data folder is <root>/data, and the manager built on it with the
// resource folder <root>/res.
class ManagerTest : public TempRoot {
 protected:
  void SetUp() override {
    TempRoot::SetUp();
    // Settings keep keys in the file form; no desktop keyring is reachable from tests.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    shell_ = platform::FakeShell::create(root_);
  }
  fs::path data() const { return root_ / "data"; }
  fs::path models() const { return data() / "models"; }
  fs::path resources() const { return root_ / "res" / "resources" / "models"; }

  std::shared_ptr<ModelManager> make_manager() {
    auto made = ModelManager::create(shell_, ModelManagerOptions{root_ / "res"});
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? *made : nullptr;
  }
  void set_selection(std::string selected, bool onboarded) {
    ASSERT_TRUE(settings::update_settings(*shell_, [&](settings::AppSettings& s) {
      s.selected_model = selected;
      s.onboarding_completed = onboarded;
    }));
  }
  std::string selected() { return settings::load_settings(*shell_).selected_model; }

  std::shared_ptr<platform::FakeShell> shell_;
};

}  // namespace murvelle::managers::model::testing
