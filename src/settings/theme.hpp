#include "settings/enums.hpp"  // IWYU pragma: export
