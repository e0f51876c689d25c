// The runtime, loaded the way the program loads it, starts no usage-event uploader. That
// uploader keeps a store under the home folder and a log in /tmp from the first environment
// on, and some seconds later looks up its collector's host: the files show it at once.
#include <gtest/gtest.h>

#include <onnxruntime_cxx_api.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

TEST(OrtUsageEvents, FirstEnvironmentStartsNoUploader) {
  murvelle::testing::TempDir home("ort-home");
  ASSERT_EQ(::setenv("HOME", home.path().c_str(), 1), 0);
  ::unsetenv("XDG_CACHE_HOME");
  const fs::path debug_log = "/tmp/mat-debug-" + std::to_string(::getpid()) + ".log";
  // Left by an earlier process that had this process id: only a log made now counts.
  std::error_code stale;
  fs::remove(debug_log, stale);
  {
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "usage-events");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    Ort::Session session(env, MURVELLE_SILERO_MODEL, options);
    EXPECT_EQ(session.GetInputCount(), 4u);
  }
  EXPECT_FALSE(fs::exists(home / ".cache" / "Microsoft")) << "the uploader's store was created";
  EXPECT_FALSE(fs::exists(debug_log)) << "the uploader's log was created";
  std::error_code ec;
  fs::remove(debug_log, ec);
}
