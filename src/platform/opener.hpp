#pragma once
// Opens a file or folder with the desktop's default handler for it. No shell command line
// is ever built from the path.
#include <filesystem>
#include <memory>
#include <string>

#include "utils/result.hpp"

namespace murvelle::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Result<void> open_path(const std::filesystem::path& path) = 0;
  // A link (web page, mail address) in the desktop's handler for its scheme.
  virtual Result<void> open_url(const std::string& url) {
    (void)url;
    return fail("this opener cannot open links");
  }
};

// GIO's default-handler launch of the path's file:// URI, or of the link.
std::shared_ptr<Opener> make_gio_opener();

}  // namespace murvelle::platform
