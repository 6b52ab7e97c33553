#include "platform/wakeup.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <system_error>

namespace platform {

namespace {

SOCKET as_socket(long long h) { return static_cast<SOCKET>(h); }

[[noreturn]] void fail(SOCKET s, const char* what) {
    const int code = ::WSAGetLastError();
    if (s != INVALID_SOCKET) ::closesocket(s);
    throw std::system_error(code, std::system_category(), what);
}

}  // namespace

// A UDP socket on the loopback connected to itself: a byte it sends makes
// it readable, which WSAPoll sees beside the client's socket.
wakeup::wakeup() {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0)
        throw std::system_error(::WSAGetLastError(), std::system_category(), "WSAStartup");
    SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) fail(s, "socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail(s, "bind");
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) fail(s, "getsockname");
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail(s, "connect");
    u_long nonblocking = 1;
    if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) fail(s, "ioctlsocket");
    handle_ = static_cast<long long>(s);
}

wakeup::~wakeup() {
    ::closesocket(as_socket(handle_));
    ::WSACleanup();
}

void wakeup::signal() noexcept {
    const char byte = 1;
    // Fails only with the socket's buffer full, which wakes the waiter all the same.
    ::send(as_socket(handle_), &byte, 1, 0);
}

wakeup::ready wakeup::wait(int socket, bool want_write, std::chrono::milliseconds timeout) noexcept {
    const SOCKET client = socket < 0 ? INVALID_SOCKET : static_cast<SOCKET>(socket);
    WSAPOLLFD fds[2] = {{as_socket(handle_), POLLRDNORM, 0},
                        {client, static_cast<SHORT>(POLLRDNORM | (want_write ? POLLWRNORM : 0)), 0}};
    const INT ms = timeout.count() < 0 ? -1 : timeout.count() > 86400000 ? 86400000 : static_cast<INT>(timeout.count());
    ready r;
    if (::WSAPoll(fds, client == INVALID_SOCKET ? 1 : 2, ms) <= 0) return r;
    if (fds[0].revents & POLLRDNORM) {
        char drain[64];
        while (::recv(as_socket(handle_), drain, sizeof drain, 0) > 0) {}
        r.woken = true;
    }
    if (client != INVALID_SOCKET) {
        r.readable = (fds[1].revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
        r.writable = (fds[1].revents & POLLWRNORM) != 0;
    }
    return r;
}

}  // namespace platform
