// The configuration file: where it is, how messages name it, and reading it
// into a JSON object.  This room (config/) turns config.txt into what each
// part needs, and uses nothing above platform/.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

// The directory of the running executable (symlinks resolved) joined with
// a bare file name.  The working directory plays no part.
std::filesystem::path resource_path(const std::string& file_name);

// Where the configuration is read from: the file set_config_path() named
// (--config), else resource_path("config.txt").  Set it before any thread
// starts; every loader (startup, the reader, --check-config) reads it.
// set_config_path makes a relative path absolute from the working directory.
void set_config_path(const std::filesystem::path& path);
std::filesystem::path config_path();

// The configuration file as messages name it: the path, and where it is a
// symlink also the file it leads to, so the administrator sees the one to
// edit ("/usr/lib/weightd/config.txt -> /etc/weightd/config.txt").
std::string config_shown_name();

// Reads and parses config_path().  Throws, naming the file and the JSON
// fault (or the system's reason), if it is missing, unreadable, not JSON or
// not an object, or larger than 64 MiB.
nlohmann::json load_config();
