#pragma once
// The generated audio files; made once per build folder on first use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace murvelle::testing {

inline std::string audio_fixture(const std::string& name) {
  static const bool made = std::system("'" MURVELLE_AUDIO_FIXTURE_SCRIPT
                                       "' '" MURVELLE_AUDIO_FIXTURE_DIR "'") == 0;
  EXPECT_TRUE(made) << "fixture generation failed";
  return std::string(MURVELLE_AUDIO_FIXTURE_DIR) + "/" + name;
}

}  // namespace murvelle::testing
