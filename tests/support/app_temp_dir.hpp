#pragma once
// A temporary folder that holds the program's data (settings, models, logs): the file
// stores inside are flushed and closed before it goes, so no automatic save writes into
// it while it is removed. Declare it before the shell and managers that use it, so that
// they are gone (and their threads joined) first.
#include "platform/kv_store.hpp"
#include "support/temp_dir.hpp"

namespace murvelle::testing {

class AppTempDir : public TempDir {
 public:
  using TempDir::TempDir;
  ~AppTempDir() { platform::close_stores_under(path()); }
};

}  // namespace murvelle::testing
