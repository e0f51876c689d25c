/*
 * Opens paths and URLs with the desktop's default application through GIO. Both calls end in the
 * same launch function, and take turns a GError into the failed result.
 */
#include <gio/gio.h>

#include "platform/opener.hpp"

namespace murvelle::platform {
namespace {

class GioOpener final : public Opener {
 public:
  Result<void> open_path(const std::filesystem::path& path) override {
    GError* error = nullptr;
    // The URI escapes every byte a path can hold, so any folder name travels intact.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) return take(error);
    const gboolean ok = g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
    if (!ok) return take(error);
    return {};
  }

  Result<void> open_url(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return take(error);
    return {};
  }

 private:
  // Takes ownership of the error: the message is copied out before the error is freed.
  static Result<void> take(GError* error) {
    std::string message = error && error->message ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail(std::move(message));
  }
};

}  // namespace

std::shared_ptr<Opener> make_gio_opener() { return std::make_shared<GioOpener>(); }

}  // namespace murvelle::platform
