#pragma once
// The shell plugin through which the web UI's own reporting hands breadcrumbs and
// envelopes to the process's client.
#include <memory>

#include "platform/shell.hpp"

namespace murvelle::telemetry {

class Client;

// Registration name "crash-reporter". Commands: "add_breadcrumb" {category, message,
// level, type, data} and "envelope" {envelope: text}.
std::shared_ptr<platform::Plugin> make_bridge_plugin(std::shared_ptr<Client> client);

}  // namespace murvelle::telemetry
