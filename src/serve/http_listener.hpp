// The listening socket and the accepting of connections.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "serve/answer_cache.hpp"
#include "serve/event_loops.hpp"
#include "serve/http_application.hpp"
#include "serve/tls.hpp"

namespace http {

using tcp = boost::asio::ip::tcp;

// A socket listening on host (an address, else a name resolved for a
// passive open) and port, on loop.  Throws std::runtime_error saying which
// step failed.
tcp::acceptor open_acceptor(boost::asio::io_context& loop, const std::string& host, std::uint16_t port);

// Accepts on acceptor (a socket of the first loop) and hands each
// connection to the loops in turn, each with that loop's cache.  Clients
// must not take the descriptors the rest of the process needs (the reader's
// port and logs): at as many open connections as the descriptor limit
// leaves (less a reserve), it stops accepting for a while.  With tls, every
// connection speaks TLS with the pair in use when it is accepted, and the
// first loop watches the files for a renewal.
void start_listener(const event_loops& loops, std::vector<answer_cache>& caches, tcp::acceptor acceptor,
                    const application& app, std::atomic<std::size_t>& open_sessions,
                    std::shared_ptr<tls_certificates> tls = nullptr);

}  // namespace http
