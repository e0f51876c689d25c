#pragma once
// The tray icon as the rest of the program sees it.
#include "utils/result.hpp"

namespace murvelle::platform {

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Result<void> set_visible(bool visible) = 0;
};

}  // namespace murvelle::platform
