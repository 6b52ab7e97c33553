// One connection's life: requests read within a deadline, answered by
// dispatch (http_dispatch.hpp), until the client or a deadline
// ends it.  A connection's life is a chain of do/on pairs (read_request and
// on_read, send and on_written), each wait under the one deadline the
// connection keeps.
#pragma once

#include <atomic>
#include <cstddef>

#include <boost/asio/ip/tcp.hpp>

#include "serve/answer_cache.hpp"
#include "serve/http_application.hpp"

namespace http {

using tcp = boost::asio::ip::tcp;

// Starts serving socket on its own loop: the session counts itself in
// open_sessions while it lives, and renders cached answers into cache (the
// loop's own).
void start_session(tcp::socket socket, const application& app, answer_cache& cache,
                   std::atomic<std::size_t>& open_sessions);

}  // namespace http
