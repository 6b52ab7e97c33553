// A thread that waits on a socket, and a way for any other thread to wake
// it: the MQTT publisher sleeps in one wait on the client library's socket
// and on this, rather than waking every so often to look.
//
// On Linux the wake-up is an eventfd; on Windows, whose WSAPoll takes
// sockets only, a loopback UDP socket that sends itself a byte.
#pragma once

#include <chrono>

namespace platform {

class wakeup {
public:
    // Throws std::system_error if the system gives no descriptor.
    wakeup();
    ~wakeup();
    wakeup(const wakeup&) = delete;
    wakeup& operator=(const wakeup&) = delete;

    // Makes the current or next wait() return.  Any thread; no allocation,
    // no lock: one system call.  Signals before a wait() count as one.
    void signal() noexcept;

    struct ready {
        bool readable = false;  // the socket has bytes (or its end, or an error)
        bool writable = false;  // asked for, and the socket takes bytes
        bool woken = false;     // signal() was called since the last wait
    };
    // Waits until the socket (a descriptor, or -1 for none) is readable, or
    // writable when want_write, or signal() was called, or timeout passed
    // (negative: none).  A signal is consumed by the wait that sees it.
    ready wait(int socket, bool want_write, std::chrono::milliseconds timeout) noexcept;

private:
    long long handle_;  // an int descriptor on Linux, a SOCKET on Windows
};

}  // namespace platform
