#include "platform/tls_module.hpp"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace platform {

namespace {

constexpr const char* module_name = "weightd-tls.so";

struct loaded {
    void* entry = nullptr;
    std::string error;
};

// The directory of the real executable, symbolic links resolved (the
// package's /usr/sbin/weightd links to /usr/lib/weightd/weightd).
std::string executable_dir() {
    char resolved[PATH_MAX];
    if (!::realpath("/proc/self/exe", resolved)) return {};
    std::string path = resolved;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

loaded load(const char* entry) {
    loaded l;
    const std::string path = tls_module_path();
    // Bound now: a symbol missing from OpenSSL fails here, at the start,
    // not mid-handshake.  Local: its own names are offered to nothing loaded
    // later; what it uses of the core binds to the executable's exports.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = ::dlerror();
        l.error = "cannot load the HTTPS module " + path + ": " + (why ? why : "unknown error");
        return l;
    }
    l.entry = ::dlsym(module, entry);
    if (!l.entry) {
        const char* why = ::dlerror();
        l.error = "cannot load the HTTPS module " + path + ": " + (why ? why : std::string("it lacks ") + entry);
    }
    // Never closed: its sessions and contexts live as long as the service.
    return l;
}

}  // namespace

std::string tls_module_path() {
    const std::string beside = executable_dir() + module_name;
    if (::access(beside.c_str(), F_OK) == 0) return beside;
    // The build sets WEIGHTD_TLS_MODULE_DIR: the installed module's folder.
    return std::string(WEIGHTD_TLS_MODULE_DIR "/") + module_name;
}

void* load_tls_module(const char* entry, std::string& error) {
    static const loaded l = load(entry);
    if (!l.entry) error = l.error;
    return l.entry;
}

}  // namespace platform
