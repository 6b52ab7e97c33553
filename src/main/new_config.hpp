// A configuration made from the example where none exists yet.  On
// Windows the installer and the zip ship config.example.txt and never
// config.txt, so an upgrade cannot replace the administrator's edits; the
// first run (or the installer, with the settings it was given) makes
// config.txt from the example.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace new_config {

// Makes target from example with settings ("Key=Value": digits make a
// whole number, anything else a string; an empty value leaves the key as
// the example has it), unless a file is at target already, which is then
// left as it is.  The result must pass the checks of --check-config, or
// nothing is written.  Says on standard error what it did or why not;
// returns 0 when target was written or left alone, 1 otherwise.
int write(const std::filesystem::path& example, const std::filesystem::path& target,
          const std::vector<std::string>& settings);

// Before a run: where the system names an example
// (platform::example_config()) and no file is at config_path(), makes it
// from the example as it stands.  Never throws; a failure leaves the start
// to say that the configuration is missing.
void seed_if_missing() noexcept;

}  // namespace new_config
