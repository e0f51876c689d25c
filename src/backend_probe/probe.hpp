#pragma once
// The back-end probe child: loads the speech library's compute back ends in a
// throw-away process so that a faulty driver crashes only the child.

namespace murvelle::backend_probe {

// Exit code: 0 back ends loaded with at least one device, 2 no device, 3 init failed.
int run_backend_probe();

}  // namespace murvelle::backend_probe
