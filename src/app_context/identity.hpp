#pragma once
// The application's identifier, also known to the small entry, which finds the running
// instance by it before the application library is loaded.
namespace murvelle::app_context {

inline constexpr const char* kIdentifier = "com.ostrel58.murvelle";

}  // namespace murvelle::app_context
