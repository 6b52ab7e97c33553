// A build without OpenSSL (cmake/tls.cmake): the configuration refuses the
// TLS keys, and these say so should they be reached all the same.
#include <cstdlib>
#include <stdexcept>

#include "serve/answer_cache.hpp"
#include "serve/tls.hpp"

namespace http {

class tls_certificates {};

std::shared_ptr<tls_certificates> load_tls(const tls_files&) {
    throw std::runtime_error("this build of weightd has no TLS: \"TlsCertificate\" and \"TlsKey\" are not supported");
}

std::chrono::milliseconds tls_recheck_interval() { return std::chrono::seconds(30); }

void watch_tls(const std::shared_ptr<tls_certificates>&) {}

void start_tls_session(boost::asio::ip::tcp::socket, tls_certificates&, const application&, answer_cache&,
                       std::atomic<std::size_t>&) {}

}  // namespace http
