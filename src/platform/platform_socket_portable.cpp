// The plain asynchronous read.  On Windows it is an overlapped receive on
// the completion port, which needs no readiness wait at all.  On Linux it
// is built where the epoll reactor's read (platform_socket_linux.cpp) is
// not (cmake/socket-read.cmake): it costs one failed recv more per
// keep-alive request.
#include "platform/platform_socket.hpp"

namespace platform {

struct socket_reader::op {};

socket_reader::socket_reader() = default;
socket_reader::~socket_reader() = default;

void socket_reader::async_read(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer into,
                               std::shared_ptr<void> keep, done_fn done, void* owner) {
    socket.async_read_some(into, [keep = std::move(keep), done, owner](const boost::system::error_code& ec,
                                                                       std::size_t n) { done(owner, ec, n); });
}

}  // namespace platform
