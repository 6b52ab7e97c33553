// TLS through the HTTPS module (tls_module.hpp): loaded by the first call
// that needs it, which is the start of a service with the TLS keys, or
// --check-config.
#include <stdexcept>
#include <string>

#include "platform/tls_module.hpp"
#include "serve/answer_cache.hpp"
#include "serve/tls.hpp"
#include "serve/tls_module.hpp"

namespace http {

namespace {

// A failed load throws from every call (the static is left unset), so
// each caller reports it; the loader itself tries once.
const tls_module_api& module() {
    static const tls_module_api* const api = [] {
        std::string error;
        using entry_fn = const tls_module_api* (*)();
        void* entry = platform::load_tls_module(tls_module_entry, error);
        if (!entry) throw std::runtime_error(error);
        const tls_module_api* table = reinterpret_cast<entry_fn>(entry)();
        if (!table || table->version != tls_module_version || table->size != sizeof(tls_module_api)) {
            throw std::runtime_error(
                "the HTTPS module " + platform::tls_module_path() + " is not this build's (table version " +
                (table ? std::to_string(table->version) : "none") + ", size " +
                (table ? std::to_string(table->size) : "none") + "; this weightd needs version " +
                std::to_string(tls_module_version) + ", size " + std::to_string(sizeof(tls_module_api)) + ")");
        }
        return table;
    }();
    return *api;
}

}  // namespace

std::shared_ptr<tls_certificates> load_tls(const tls_files& files) { return module().load(files); }

std::chrono::milliseconds tls_recheck_interval() { return module().recheck_interval(); }

void watch_tls(const std::shared_ptr<tls_certificates>& certificates) { module().watch(certificates); }

void start_tls_session(boost::asio::ip::tcp::socket socket, tls_certificates& certificates, const application& app,
                       answer_cache& cache, std::atomic<std::size_t>& open_sessions) {
    module().start_session(std::move(socket), certificates, app, cache, open_sessions);
}

}  // namespace http
