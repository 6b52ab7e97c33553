// Reading a connection's next bytes as soon as they come, as cheaply as the
// system allows.
//
// On Linux, Asio registers every socket with epoll once, edge-triggered,
// but re-arms it with an epoll_ctl before each plain wait, because it
// cannot know whether the last read left bytes behind; its reads instead
// try a recv first, which after an answer nearly always fails.  Either
// costs a system call per keep-alive request, about a tenth of GET /'s
// throughput.  A read here remembers what the last one saw: one that got fewer bytes than
// it asked for left the socket drained, so the next bytes raise a fresh
// edge and the next read just waits for it.  Unless epoll reported the
// peer's end (a FIN or a reset) with those bytes: nothing raises an edge
// after it, so the next read tries at once and finds the end.  Watching
// for a FIN costs one epoll_ctl per connection, at its second read.
//
// Elsewhere (Windows), and with a Boost that read is not tested on
// (cmake/socket-read.cmake), this is the plain asynchronous read.
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace platform {

class socket_reader {
public:
    // Called on the socket's loop with what a read got.  The end of the
    // stream is boost::asio::error::eof with n == 0.
    using done_fn = void (*)(void* owner, const boost::system::error_code& ec, std::size_t n);

    socket_reader();
    ~socket_reader();
    socket_reader(const socket_reader&) = delete;
    socket_reader& operator=(const socket_reader&) = delete;

    // Reads into `into` (not empty) once bytes are there, then calls
    // done(owner, ...).  keep holds the owner alive until then.  One read
    // at a time; closing or cancelling the socket ends it with
    // operation_aborted.  Must be called on the socket's loop, whose
    // io_context runs on one thread.
    void async_read(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer into, std::shared_ptr<void> keep,
                    done_fn done, void* owner);

private:
    struct op;
    std::unique_ptr<op> op_;  // made by the first read, then reused
};

}  // namespace platform
