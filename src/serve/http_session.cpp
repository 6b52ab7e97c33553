#include "serve/http_session.hpp"

#include <memory>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "serve/http_session_impl.hpp"

namespace http {

void start_session(tcp::socket socket, const application& app, answer_cache& cache,
                   std::atomic<std::size_t>& open_sessions) {
    using session_detail::plain_transport;
    std::make_shared<session_detail::session<plain_transport>>(app, cache, open_sessions, std::move(socket))->start();
}

}  // namespace http
