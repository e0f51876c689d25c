/*
 * Gives a test a loaded library object whose behaviour is scripted through environment variables.
 * FakeEnv sets one such variable for a scope; the fixture opens the library, writes a stub model
 * file into a temporary folder and points the library's trace at that folder, so a test can read
 * back what the library recorded.
 */
#pragma once
// Test helpers around the scripted fake speech library (tests/transcribe/fake).
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transcribe_library/transcribe_library.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::test {

// Sets TRANSCRIBE_FAKE_<name> for the life of the object.
class FakeEnv {
 public:
  FakeEnv(std::string name, const std::string& value) : name_("TRANSCRIBE_FAKE_" + std::move(name)) {
    setenv(name_.c_str(), value.c_str(), 1);
  }
  // Unsets rather than restores: when two objects script the same name, the end of the inner one
  // removes the variable for the outer one too.
  ~FakeEnv() { unsetenv(name_.c_str()); }
  FakeEnv(const FakeEnv&) = delete;
  FakeEnv& operator=(const FakeEnv&) = delete;

 private:
  std::string name_;
};

class FakeLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = transcription::TranscribeLibrary::open(MURVELLE_FAKE_LIBRARY);
    ASSERT_TRUE(opened) << opened.error();
    lib_ = *opened;
    dir_ = temp_.path();
    model_path_ = dir_ / "model.gguf";
    std::ofstream(model_path_) << "GGUF";
    setenv("TRANSCRIBE_FAKE_TRACE", (dir_ / "trace").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TRANSCRIBE_FAKE_TRACE");
  }

  std::vector<std::string> trace() const {
    std::ifstream in(dir_ / "trace");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clear_trace() const { std::filesystem::remove(dir_ / "trace"); }

  transcription::LibraryPtr lib_;
  murvelle::testing::TempDir temp_{"fake_library"};
  std::filesystem::path dir_;
  std::filesystem::path model_path_;
};

}  // namespace murvelle::test
