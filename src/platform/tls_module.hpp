// Finding and loading the HTTPS module (weightd-tls.so): beside the
// service's own executable (the build tree, and the package's
// /usr/lib/weightd), else where the build installs it.  Never found through
// the working directory or the environment: the module runs as the service.
#pragma once

#include <string>

namespace platform {

// The module's path: beside the executable if a file is there, else the
// installed one.
std::string tls_module_path();

// Loads the module once and gives the address of its entry, or nullptr with
// error naming the path and the loader's reason; every later call gives the
// same answer.  Safe to call from any thread.
void* load_tls_module(const char* entry, std::string& error);

}  // namespace platform
