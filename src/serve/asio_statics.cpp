// The one definition of each of Asio's loop statics (asio_statics.hpp) in a
// program that loads the HTTPS module.  Built into the program itself, not
// the core library: from an archive the linker would take the file only for
// a name nothing else defines, and the module needs all of them here.
#include "serve/asio_statics.hpp"

#define WEIGHTD_ASIO_STATIC_DEFINED(type, name) template type name;
WEIGHTD_ASIO_STATICS(WEIGHTD_ASIO_STATIC_DEFINED)
#undef WEIGHTD_ASIO_STATIC_DEFINED
