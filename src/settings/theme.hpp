#pragma once
// The window theme setting; the rest of the settings record lives beside it.

namespace murvelle::settings {

enum class Theme { System, Light, Dark };

}  // namespace murvelle::settings
