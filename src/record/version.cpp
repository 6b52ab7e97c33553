// The version, alone in its file: an executable that brings its own
// definition (the Windows build's next-version copy, for the upgrade test)
// then takes nothing of this one from the library.
#include "record/status.hpp"

#ifndef WEIGHTD_VERSION
#define WEIGHTD_VERSION "0.0.0"
#endif

namespace status {

const char* const version = WEIGHTD_VERSION;

}  // namespace status
