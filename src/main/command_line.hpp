// The command line.  The service needs no arguments; these are additions:
// --version, --help, --config PATH, --check-config, --detect [DEVICE]
// with --listen-only, and those only one
// system has (platform::extra_arguments(), e.g. the Windows service's
// --install and --uninstall).  Arguments that end at once are carried out
// here; the caller runs the service only when told to.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace command_line {

// Handles args (without the program name): applies --config through
// set_config_path(), carries out --version, --help, --check-config or a
// system's own argument, and refuses anything else with the usage on
// standard error.  Returns the exit status when the process should end
// now (0, 1 for a configuration with problems, 2 for a usage error), or
// nothing when the service should run.
std::optional<int> handle(const std::vector<std::string>& args);

// The usage text, one option a line.
std::string usage();

}  // namespace command_line
