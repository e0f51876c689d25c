#pragma once
// The application's identifier and name, also known to the small entry, which finds the
// running instance by the identifier before the application library is loaded, and to the
// list jobs' library, which builds no application context.
namespace murvelle::app_context {

inline constexpr const char* kIdentifier = "com.ostrel58.murvelle";
inline constexpr const char* kProductName = "Murvelle";

}  // namespace murvelle::app_context
