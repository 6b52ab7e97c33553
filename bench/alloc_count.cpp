// alloc_count: heap allocations of the service's HTTP server per request.
// The service's own application (its routes, handlers and server code)
// serves on 127.0.0.1 in this process, with operator new and delete
// replaced by counting ones; a client of plain sockets and fixed buffers,
// which allocates nothing itself, sends keep-alive requests on a few
// connections in turn and reads each whole answer.  Prints one JSON object:
//   first_get        allocations from connecting to the end of the first
//                    answers (sessions, buffers, the first rendering)
//   get_total        all allocations of get_requests GET / on connections
//                    already used, the weight unchanged (the Date moves on
//                    meanwhile), counted after a thousand requests that
//                    let each loop thread's handler memory cache fill once
//   get_new_weight   per GET / when the weight changes before each one
//   status           per GET /status on the same connections
// With --origins the application has a list of allowed origins, and the
// GET / requests come in turn from two of them and from one it refuses
// (each answered with its own header, from its own kept answer).
// With --tls CERT KEY CA the server speaks TLS with that pair, through the
// HTTPS module loaded as the service loads it, and the client is the
// tests' TLS client (its own allocations not counted); the counts then
// include OpenSSL's mallocs on the server's threads.
// Usage: alloc_count [--requests 20000] [--origins] [--tls CERT KEY CA]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <openssl/crypto.h>

#include "http_client.hpp"
#include "record/status.hpp"
#include "serve/http_server.hpp"
#include "serve/routes.hpp"

namespace {

std::atomic<unsigned long> allocations{0};
// The client's thread (main), whose own allocations are not the server's.
thread_local bool client_thread = false;

void* counted(std::size_t n) {
    if (!client_thread) allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

void* counted_aligned(std::size_t n, std::align_val_t a) {
    if (!client_thread) allocations.fetch_add(1, std::memory_order_relaxed);
    const auto align = static_cast<std::size_t>(a);
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return counted(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_aligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "alloc_count: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("connect");
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends the request and reads its whole answer (framed by Content-Length)
// into a fixed buffer; returns the status.
int exchange(int fd, const char* request) {
    const std::size_t len = std::strlen(request);
    if (send(fd, request, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len)) fail("send");
    static char buf[1 << 16];
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = recv(fd, buf + have, sizeof buf - 1 - have, 0);
        if (n <= 0) fail("recv");
        have += static_cast<std::size_t>(n);
        buf[have] = '\0';
        const char* end = std::strstr(buf, "\r\n\r\n");
        if (!end) continue;
        const char* cl = strcasestr(buf, "\r\nContent-Length:");
        const std::size_t body = cl && cl < end ? std::strtoul(cl + 17, nullptr, 10) : 0;
        if (have >= static_cast<std::size_t>(end + 4 - buf) + body) return std::atoi(buf + 9);
    }
}

// OpenSSL's allocations, counted like operator new's.
void* ssl_malloc(std::size_t n, const char*, int) {
    if (!client_thread) allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n);
}
void* ssl_realloc(void* p, std::size_t n, const char*, int) {
    if (!client_thread) allocations.fetch_add(1, std::memory_order_relaxed);
    return std::realloc(p, n);
}
void ssl_free(void* p, const char*, int) { std::free(p); }

// A connection the client uses: a plain socket, or TLS.
struct client_conn {
    int fd = -1;
    std::unique_ptr<http_client::connection> tls;

    int request(const char* text) {
        if (!tls) return exchange(fd, text);
        if (!tls->send(text)) fail("TLS send");
        auto r = tls->read();
        if (!r) fail("TLS read");
        return r->status;
    }
};

// What the server does after writing an answer (reading on) is counted
// with the request before it.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

}  // namespace

int main(int argc, char** argv) {
    client_thread = true;
    CRYPTO_set_mem_functions(ssl_malloc, ssl_realloc, ssl_free);
    long requests = 20000;
    bool origins = false;
    std::optional<http::tls_files> tls;
    std::string ca;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) requests = std::atol(argv[++i]);
        if (std::strcmp(argv[i], "--origins") == 0) origins = true;
        if (std::strcmp(argv[i], "--tls") == 0 && i + 3 < argc) {
            tls = http::tls_files{argv[i + 1], argv[i + 2]};
            ca = argv[i + 3];
            i += 3;
        }
    }
    if (origins) set_allow_origins({"https://a.example", "https://b.example"});
    std::atomic<int> port{0};
    http::server http_server(app);
    std::thread server([&] {
        http_server.serve(
            "127.0.0.1", 0, [&](const std::string&, std::uint16_t p) { port = p; }, tls ? &*tls : nullptr);
    });
    while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const char* get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: alloc_count\r\nAccept: */*\r\n\r\n";
    const char* from[] = {
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://a.example\r\nAccept: */*\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://b.example\r\nAccept: */*\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://c.example\r\nAccept: */*\r\n\r\n",
    };
    const char* status = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: alloc_count\r\nAccept: */*\r\n\r\n";
    // As many connections as the server has loops, and more: each loop's
    // sessions and cache take part.
    constexpr int conns = 4;
    client_conn fds[conns];
    settle();
    unsigned long before = allocations;
    for (client_conn& c : fds) {
        if (tls) {
            c.tls = std::make_unique<http_client::connection>(port, http_client::tls_options{ca, "127.0.0.1", {}});
            if (!c.tls->ok()) fail("TLS connect");
        } else {
            c.fd = connect_to(port);
        }
        if (c.request(get) != 200) fail("GET /");
    }
    settle();
    const double first = static_cast<double>(allocations - before) / conns;

    auto total = [&](const char* request, bool new_weight, long n) {
        settle();
        const unsigned long start = allocations;
        for (long i = 0; i < n; ++i) {
            if (new_weight) {
                // As the reader publishes one.
                status::weight_published(static_cast<std::uint64_t>(1000 + i), "1000", std::nullopt);
            }
            // Requests for GET / take turns among the origins, each
            // connection seeing all of them.
            const char* r = origins && request == get ? from[(i / conns) % 3] : request;
            if (fds[i % conns].request(r) != 200) fail("request");
        }
        settle();
        return allocations - start;
    };
    auto per_request = [&](const char* request, bool new_weight, long n) {
        return static_cast<double>(total(request, new_weight, n)) / static_cast<double>(n);
    };
    total(get, false, 1000);
    const unsigned long same = total(get, false, requests);
    const double changing = per_request(get, true, requests / 10);
    const double views = per_request(status, false, requests / 10);
    latest_weight.store(0, 0);

    std::printf(
        "{\"first_get\": %.1f, \"get_total\": %lu, \"get_requests\": %ld, \"get_new_weight\": %.2f, "
        "\"status\": %.2f}\n",
        first, same, requests, changing, views);
    std::fflush(stdout);
    http_server.stop();
    server.join();
    for (client_conn& c : fds) {
        if (c.fd >= 0) close(c.fd);
    }
    return 0;
}
