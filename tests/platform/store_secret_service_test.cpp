#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/secret_store.hpp"

namespace murvelle::platform {
namespace {

// No session bus configured, or one that is not there: no credential store, and no bus of
// our own started to find out.
TEST(SecretServiceConnect, WithoutASessionBusThereIsNoStore) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {nullptr, nullptr},
      {nullptr, "/nonexistent-runtime-dir"},
      {"unix:path=/nonexistent-dir/bus", nullptr},
  };
  for (const auto& [address, runtime] : cases) {
    SCOPED_TRACE(address ? address : runtime ? runtime : "nothing");
    if (address) ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime, 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(connect_secret_service(), nullptr);
  }
}

}  // namespace
}  // namespace murvelle::platform
