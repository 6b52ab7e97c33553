// benchtool: the measuring half of the benchmarks.  Each subcommand drives
// one load against a server or a pseudo-terminal on this machine and prints
// one JSON object of figures on standard output.  Loopback only.
//
//   crowd   --port P [--idle 1000] [--slow 300] [--fresh 2000] [--gap-ms 5]
//           holds idle keep-alive and slow (a byte every 2 s) connections
//           while timing fresh GET / requests, each on a new connection
//   fresh   --link PATH --port P [--frames 300] [--min-gap-ms 10] [--max-gap-ms 100]
//           plays a scale on a pty: a new weight at random moments, and
//           times until a client polling GET / as fast as it can sees it
//   feed    --link PATH [--seconds 10] [--frame-bytes 11] [--format stx|toledo] [--port P]
//           writes STX...ETX frames (or 12-byte Toledo frames with their
//           checksum) into a pty as fast as its reader takes them; with
//           --port, waits until GET / shows the last one
//   poll-latency --link PATH --port P [--changes 200] [--min-gap-ms 10] [--max-gap-ms 400]
//           plays a SICS scale in request mode: answers each SI with its
//           weight, which changes at random moments, and times until a
//           client polling GET / sees each change, from the change and
//           from the poll that carried it
//   startup --port P [--runs 20] [--cwd DIR] -- PROGRAM ARGS...
//           times exec to the first successful GET /, again and again
//   sse     --link PATH --port P [--subs 1000] [--frames 200] [--gap-ms 20]
//           plays a scale on a pty, a frame every 100 ms; at a line on
//           standard input, opens that many event streams and times each
//           frame's last byte until the last subscriber has its weight
//           event; holds them until the next line, closes them, and goes on
//           until standard input ends (a JSON line at each step)
//   settled --link PATH --port P [--waits 1000] [--rounds 1]
//           plays a SICS scale on a pty, in motion ("S D") every 100 ms; at
//           each line on standard input the next step: park that many
//           GET /reading?stable=true&timeout_ms=30000, none answered; one
//           stable frame, timed until every wait has its 200 (those two
//           --rounds times, default 1); open as many
//           event streams (the reference of the memory per connection);
//           close them (a JSON line at each step, until standard input ends)
//   command --link PATH --port P --token T [--commands 300] [--answer-ms 0] [--every-ms 0]
//           plays a SICS scale on a pty that answers each "Z" with "Z A"
//           and a zeroed reading, --answer-ms after it came (and sends a
//           reading every --every-ms meanwhile; 0: silent); times POST
//           /zero on one keep-alive connection, the scale's own time from
//           the command's arrival to its answer, the time from that
//           answer to the HTTP answer, and, as the reference,
//           GET /reading on the same connection
//   mqtt-latency --link PATH --broker P --topic T [--frames 200] [--gap-ms 150]
//           plays a scale on a pty and times each frame until a subscriber
//           of T/weight gets it; then, as the reference, the same number of
//           messages published straight to the broker by a client of its own
//   mqtt-count --broker P --filter F --seconds S
//           counts the messages a subscriber of F gets in S seconds, by the
//           last level of their topic
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "frames.hpp"
#include "http_client.hpp"
#include "pty_scale.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "benchtool: %s\n", what.c_str());
    std::exit(1);
}

double ms_since(clock_type::time_point t) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t).count();
}

struct args {
    std::map<std::string, std::string> named;
    std::vector<std::string> rest;  // after "--"
    long num(const std::string& k, long dflt) const {
        auto it = named.find(k);
        return it == named.end() ? dflt : std::stol(it->second);
    }
    std::string str(const std::string& k, const std::string& dflt = "") const {
        auto it = named.find(k);
        return it == named.end() ? dflt : it->second;
    }
};

args parse(int argc, char** argv, int from) {
    args a;
    for (int i = from; i < argc; ++i) {
        std::string s = argv[i];
        if (s == "--") {
            for (++i; i < argc; ++i) a.rest.emplace_back(argv[i]);
            break;
        }
        if (s.rfind("--", 0) != 0 || i + 1 >= argc) die("bad argument " + s);
        a.named[s.substr(2)] = argv[++i];
    }
    return a;
}

std::string percentiles_json(std::vector<double> v, const std::string& prefix) {
    if (v.empty())
        return "\"" + prefix + "p50_ms\": null, \"" + prefix + "p99_ms\": null, \"" + prefix + "max_ms\": null";
    std::sort(v.begin(), v.end());
    auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
    char buf[256];
    std::snprintf(buf, sizeof buf, "\"%sp50_ms\": %.3f, \"%sp99_ms\": %.3f, \"%smax_ms\": %.3f", prefix.c_str(),
                  at(0.5), prefix.c_str(), at(0.99), prefix.c_str(), v.back());
    return buf;
}

// ---- sockets -----------------------------------------------------------------

const std::string get_request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

int connect_nonblocking(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for fd to become ready for events, up to the deadline.
bool wait_fd(int fd, short events, clock_type::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        if (left < 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (r == 0) return false;
    }
}

// One fresh request: connect, ask, read the whole answer, close.
bool fresh_get(int port, double& ms) {
    auto t0 = clock_type::now();
    http_client::connection c(port, 2s);
    bool ok = false;
    if (c.ok()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t0 + 2s - clock_type::now());
        auto r = c.request("GET", "/", {}, {}, left);
        ok = r && r->status == 200;
    }
    ms = ms_since(t0);
    return ok;
}

// ---- crowd -------------------------------------------------------------------

struct held {
    bool slow = false;
    int fd = -1;
    bool connected = false;
    bool answered = false;        // idle: has had an answer on this connection
    std::size_t sent = 0;         // slow: bytes of the request sent so far
    clock_type::time_point next;  // idle: next refresh; slow: next byte
    http_client::response_parser answers;
};

int crowd(const args& a) {
    probe::raise_fd_limit();
    const int port = static_cast<int>(a.num("port", 0));
    const int idle_n = static_cast<int>(a.num("idle", 1000));
    const int slow_n = static_cast<int>(a.num("slow", 300));
    const int fresh_n = static_cast<int>(a.num("fresh", 2000));
    const auto gap = std::chrono::milliseconds(a.num("gap-ms", 5));
    // Idle clients ask again before a server's 5 s keep-alive deadline
    // would drop them; slow clients are dropped by it and come back.
    const auto refresh = std::chrono::milliseconds(a.num("refresh-ms", 4000));
    const auto slow_every = std::chrono::milliseconds(a.num("slow-ms", 2000));

    std::mt19937 random(1);
    std::vector<held> conns(static_cast<std::size_t>(idle_n + slow_n));
    std::atomic<long> idle_reconnects{0}, slow_reconnects{0}, idle_answers{0};
    auto now = clock_type::now();
    auto open = [&](held& h) {
        h.fd = connect_nonblocking(port);
        h.connected = false;
        h.answered = false;
        h.sent = 0;
        h.answers = http_client::response_parser();
        h.next = clock_type::now() + std::chrono::milliseconds(random() % (h.slow ? slow_every.count() : 200));
    };
    for (std::size_t i = 0; i < conns.size(); ++i) {
        conns[i].slow = static_cast<int>(i) >= idle_n;
        open(conns[i]);
    }

    std::atomic<bool> measuring{false}, stop{false};
    std::atomic<int> idle_open_min{1 << 30}, slow_open_min{1 << 30};
    std::atomic<long> ticks{0}, idle_open_sum{0}, slow_open_sum{0};
    std::thread loop([&] {
        std::vector<pollfd> fds(conns.size());
        while (!stop) {
            now = clock_type::now();
            int idle_open = 0, slow_open = 0;
            for (std::size_t i = 0; i < conns.size(); ++i) {
                held& h = conns[i];
                short ev = 0;
                if (h.fd >= 0) {
                    if (!h.connected)
                        ev = POLLOUT;
                    else
                        ev = POLLIN;
                    if (h.slow && h.connected) ++slow_open;
                    if (!h.slow && h.answered) ++idle_open;
                }
                fds[i] = {h.fd, ev, 0};
            }
            if (measuring) {
                idle_open_min = std::min(idle_open_min.load(), idle_open);
                slow_open_min = std::min(slow_open_min.load(), slow_open);
                ++ticks;
                idle_open_sum += idle_open;
                slow_open_sum += slow_open;
            }
            ::poll(fds.data(), fds.size(), 20);
            now = clock_type::now();
            for (std::size_t i = 0; i < conns.size(); ++i) {
                held& h = conns[i];
                bool dropped = h.fd < 0;
                if (!dropped && !h.connected && (fds[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
                    int err = 0;
                    socklen_t len = sizeof err;
                    ::getsockopt(h.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                    if (err)
                        dropped = true;
                    else
                        h.connected = true;
                }
                if (!dropped && h.connected && (fds[i].revents & (POLLIN | POLLERR | POLLHUP))) {
                    char buf[4096];
                    ssize_t n = ::recv(h.fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0) {
                        h.answers.feed(std::string_view(buf, static_cast<std::size_t>(n)));
                        while (h.answers.next()) {
                            if (h.slow) continue;
                            h.answered = true;
                            ++idle_answers;
                        }
                        if (h.answers.failed()) dropped = true;
                    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                        dropped = true;
                    }
                }
                if (!dropped && h.connected && now >= h.next) {
                    if (h.slow) {
                        if (h.sent < get_request.size() &&
                            ::send(h.fd, get_request.data() + h.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
                            ++h.sent;
                        h.next = now + slow_every;
                    } else {
                        if (::send(h.fd, get_request.data(), get_request.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                            errno != EAGAIN)
                            dropped = true;
                        h.next = now + refresh - std::chrono::milliseconds(random() % 500);
                    }
                }
                if (dropped) {
                    if (h.fd >= 0) ::close(h.fd);
                    (h.slow ? slow_reconnects : idle_reconnects) += 1;
                    open(h);
                }
            }
        }
    });

    // Let every idle client get its first answer and the slow ones start.
    std::this_thread::sleep_for(std::chrono::milliseconds(a.num("warm-ms", 3000)));
    idle_reconnects = slow_reconnects = 0;
    measuring = true;
    std::vector<double> latencies;
    int answered = 0;
    auto start = clock_type::now();
    for (int i = 0; i < fresh_n; ++i) {
        double ms = 0;
        if (fresh_get(port, ms)) {
            ++answered;
            latencies.push_back(ms);
        }
        std::this_thread::sleep_for(gap);
    }
    double seconds = ms_since(start) / 1000;
    measuring = false;
    stop = true;
    loop.join();
    for (auto& h : conns)
        if (h.fd >= 0) ::close(h.fd);
    std::printf(
        "{\"fresh_sent\": %d, \"fresh_answered\": %d, %s, \"seconds\": %.1f, "
        "\"idle_held_min\": %d, \"slow_held_min\": %d, \"idle_held_avg\": %.0f, \"slow_held_avg\": %.0f, "
        "\"idle_reconnects\": %ld, "
        "\"slow_reconnects\": %ld, \"idle_answers\": %ld}\n",
        fresh_n, answered, percentiles_json(latencies, "").c_str(), seconds, idle_open_min.load(), slow_open_min.load(),
        static_cast<double>(idle_open_sum) / std::max(1L, ticks.load()),
        static_cast<double>(slow_open_sum) / std::max(1L, ticks.load()), idle_reconnects.load(), slow_reconnects.load(),
        idle_answers.load());
    return 0;
}

// ---- a scale on a pty ----------------------------------------------------------

using harness::frame;

// A keep-alive client that asks GET / in a loop and reports each weight.
struct poller {
    int port;
    std::optional<http_client::connection> conn;
    explicit poller(int p) : port(p) {}
    // The weight, or -1 if the answer failed (the connection is renewed).
    long long ask() {
        if (!conn || !conn->ok() || conn->closed_by_peer()) conn.emplace(port, 2s);
        auto r = conn->request("GET", "/", {}, {}, 2s);
        if (!r || r->status != 200) {
            conn.reset();
            return -1;
        }
        auto at = r->body.find("\"weight\":");
        if (at == std::string::npos) return -1;
        return std::strtoll(r->body.c_str() + at + 9, nullptr, 10);
    }
};

int fresh(const args& a) {
    const int port = static_cast<int>(a.num("port", 0));
    const int frames = static_cast<int>(a.num("frames", 300));
    const long min_gap = a.num("min-gap-ms", 10), max_gap = a.num("max-gap-ms", 100);
    harness::pty_scale scale(a.str("link"));
    if (!scale.wait_listener(std::chrono::seconds(30))) die("nobody opened the pty");

    std::atomic<long long> expected{-1};
    std::atomic<bool> stop{false};
    std::mutex lock;
    clock_type::time_point written;
    std::vector<double> latencies, rtts;
    std::atomic<bool> seen{false};
    std::thread client([&] {
        poller p(port);
        while (!stop) {
            auto t0 = clock_type::now();
            long long w = p.ask();
            double rtt = ms_since(t0);
            std::lock_guard<std::mutex> g(lock);
            if (rtts.size() < 1000000) rtts.push_back(rtt);
            if (w >= 0 && w == expected && !seen) {
                latencies.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - written).count());
                seen = true;
            }
        }
    });
    std::mt19937 random(3);
    int missed = 0;
    // Let the reader settle on the first weight before timing.
    scale.send(frame(1, 11));
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < frames; ++i) {
        const long long w = 1000 + i;
        std::string f = frame(static_cast<unsigned long long>(w), 11);
        {
            std::lock_guard<std::mutex> g(lock);
            seen = false;
            expected = w;
        }
        // The time the frame's last byte went into the line.
        scale.send(f.substr(0, f.size() - 1));
        {
            std::lock_guard<std::mutex> g(lock);
            scale.send(f.substr(f.size() - 1));
            written = clock_type::now();
        }
        auto end = clock_type::now() + 2s;
        while (!seen && clock_type::now() < end) std::this_thread::sleep_for(200us);
        if (!seen) ++missed;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(min_gap + static_cast<long>(random() % (max_gap - min_gap + 1))));
    }
    stop = true;
    client.join();
    std::printf("{\"frames\": %d, \"missed\": %d, %s, %s}\n", frames, missed, percentiles_json(latencies, "").c_str(),
                percentiles_json(rtts, "poll_").c_str());
    return 0;
}

// STX SWA SWB SWC, six digits, CR and the checksum: weight modulo 10^6,
// a whole number of kilograms.
std::string toledo_frame(unsigned long long weight) {
    char f[16];
    std::snprintf(f, sizeof f, "\x02\x2a\x10\x20%06llu\r", weight % 1000000);
    std::string out(f);
    unsigned sum = 0;
    for (unsigned char c : out) sum += c & 0x7F;
    out += static_cast<char>((0x100 - (sum & 0xFF)) & 0x7F);
    return out;
}

int feed(const args& a) {
    const double seconds = static_cast<double>(a.num("seconds", 10));
    const bool toledo = a.str("format", "stx") == "toledo";
    const std::size_t bytes = toledo ? 12 : static_cast<std::size_t>(a.num("frame-bytes", 11));
    const int port = static_cast<int>(a.num("port", 0));
    harness::pty_scale scale(a.str("link"));
    if (!scale.wait_listener(std::chrono::seconds(30))) die("nobody opened the pty");
    std::this_thread::sleep_for(200ms);

    unsigned long long weight = 0, bytes_written = 0;
    std::string chunk;
    std::vector<std::size_t> ends;  // where each frame of the chunk ends
    std::size_t chunk_at = 0;
    unsigned long long chunk_last = 0;
    const auto start = clock_type::now();
    const auto end = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(seconds));
    unsigned long long frames_done = 0;
    while (clock_type::now() < end) {
        if (chunk_at == chunk.size()) {
            frames_done = chunk_last;
            chunk.clear();
            ends.clear();
            chunk_at = 0;
            while (chunk.size() < 64 * 1024) {
                ++weight;
                chunk += toledo ? toledo_frame(weight) : frame(weight, bytes);
                ends.push_back(chunk.size());
            }
            chunk_last = weight;
        }
        const std::size_t n = scale.send_some(std::string_view(chunk).substr(chunk_at));
        if (n > 0) {
            chunk_at += n;
            bytes_written += n;
        } else {
            wait_fd(scale.master(), POLLOUT, std::min(end, clock_type::now() + 100ms));
        }
    }
    // Finish the frame in progress so every frame written is whole.
    if (chunk_at < chunk.size()) {
        const auto next = std::upper_bound(ends.begin(), ends.end(), chunk_at);
        const std::size_t cut = *next;
        scale.send(chunk.substr(chunk_at, cut - chunk_at));
        bytes_written += cut - chunk_at;
        frames_done = chunk_last - static_cast<unsigned long long>(ends.end() - next - 1);
    } else {
        frames_done = chunk_last;
    }
    const double elapsed = ms_since(start) / 1000;
    double drain_ms = -1;
    if (port > 0) {
        poller p(port);
        auto t0 = clock_type::now();
        while (ms_since(t0) < 30000) {
            const unsigned long long last = toledo ? frames_done % 1000000 : frames_done;
            if (p.ask() == static_cast<long long>(last)) {
                drain_ms = ms_since(t0);
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    std::printf("{\"frames\": %llu, \"bytes\": %llu, \"seconds\": %.3f, \"frame_bytes\": %zu, \"drain_ms\": %.1f}\n",
                frames_done, bytes_written, elapsed, bytes, drain_ms);
    return 0;
}

// ---- poll-latency ----------------------------------------------------------

int poll_latency(const args& a) {
    const int port = static_cast<int>(a.num("port", 0));
    const int changes = static_cast<int>(a.num("changes", 200));
    const long min_gap = a.num("min-gap-ms", 10), max_gap = a.num("max-gap-ms", 400);
    harness::pty_scale scale(a.str("link"));
    if (!scale.wait_listener(std::chrono::seconds(30))) die("nobody opened the pty");

    std::mutex lock;
    long long weight = 1;                      // what the scale shows now
    clock_type::time_point changed, answered;  // when it changed; when a poll first carried it
    bool carried = false;
    std::atomic<bool> stop{false};
    std::atomic<long long> polls{0};
    // The scale: answers each SI CR LF with the weight it shows.
    std::thread scale_side([&] {
        std::string asked;
        while (!stop) {
            if (!wait_fd(scale.master(), POLLIN, clock_type::now() + 50ms)) continue;
            char buf[256];
            const ssize_t n = ::read(scale.master(), buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] != '\n') {
                    asked += buf[i];
                    continue;
                }
                if (asked == "SI\r") {
                    ++polls;
                    std::lock_guard<std::mutex> g(lock);
                    char line[64];
                    std::snprintf(line, sizeof line, "S S %10lld kg\r\n", weight);
                    scale.send(line);
                    if (!carried) {
                        carried = true;
                        answered = clock_type::now();
                    }
                }
                asked.clear();
            }
        }
    });
    std::this_thread::sleep_for(500ms);  // the reader opens and polls

    std::vector<double> from_change, from_poll;
    int missed = 0;
    std::mt19937 random(5);
    poller p(port);
    for (int i = 0; i < changes; ++i) {
        const long long w = 1000 + i;
        {
            std::lock_guard<std::mutex> g(lock);
            weight = w;
            changed = clock_type::now();
            carried = false;
        }
        const auto end = clock_type::now() + 5s;
        bool seen = false;
        while (!seen && clock_type::now() < end) seen = p.ask() == w;
        const auto now = clock_type::now();
        if (!seen) {
            ++missed;
        } else {
            std::lock_guard<std::mutex> g(lock);
            from_change.push_back(std::chrono::duration<double, std::milli>(now - changed).count());
            if (carried) from_poll.push_back(std::chrono::duration<double, std::milli>(now - answered).count());
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(min_gap + static_cast<long>(random() % (max_gap - min_gap + 1))));
    }
    stop = true;
    scale_side.join();
    std::printf("{\"changes\": %d, \"missed\": %d, \"polls\": %lld, %s, %s}\n", changes, missed, polls.load(),
                percentiles_json(from_change, "change_").c_str(), percentiles_json(from_poll, "poll_").c_str());
    return 0;
}

// ---- startup -------------------------------------------------------------------

int startup(const args& a) {
    const int port = static_cast<int>(a.num("port", 0));
    const int runs = static_cast<int>(a.num("runs", 20));
    const std::string cwd = a.str("cwd", ".");
    if (a.rest.empty()) die("startup needs -- PROGRAM ARGS");
    std::vector<double> times;
    int failed = 0;
    // Built before fork: the child makes only async-signal-safe calls.
    std::vector<char*> argv;
    for (auto& s : a.rest) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    for (int r = 0; r < runs; ++r) {
        auto t0 = clock_type::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(cwd.c_str()) != 0) _exit(127);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (::close_range(3, ~0U, 0) != 0)
                for (int fd = 3; fd < 1024; ++fd) ::close(fd);
            ::execv(argv[0], argv.data());
            _exit(127);
        }
        bool ok = false;
        while (ms_since(t0) < 5000) {
            double ms;
            if (fresh_get(port, ms)) {
                ok = true;
                break;
            }
            std::this_thread::sleep_for(100us);
        }
        if (ok)
            times.push_back(ms_since(t0));
        else
            ++failed;
        ::kill(pid, SIGTERM);
        int st;
        ::waitpid(pid, &st, 0);
        std::this_thread::sleep_for(50ms);
    }
    std::printf("{\"runs\": %d, \"failed\": %d, %s}\n", runs, failed, percentiles_json(times, "").c_str());
    return 0;
}

// ---- sse -----------------------------------------------------------------------

long long weight_of(const std::string& data) {
    auto at = data.find("\"weight\":");
    return at == std::string::npos ? -1 : std::strtoll(data.c_str() + at + 9, nullptr, 10);
}

// Whether standard input has a line or has ended, waiting at most ms.
bool input_ready(int ms) {
    pollfd p{0, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

void read_input_line() {
    char c;
    while (::read(0, &c, 1) == 1 && c != '\n') {}
}

// A share of the subscribers with a thread of its own, so that reading a
// thousand streams does not itself delay the figure.
struct sse_group {
    std::vector<std::unique_ptr<http_client::event_stream>> subs;
    std::vector<long long> seen;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    long events = 0;
    std::atomic<long long> done{-1};  // the last weight every subscriber here has
    std::atomic<bool> ended{false};
    clock_type::time_point last;  // when the last of them had it

    ~sse_group() { ::close(ep); }
    void add(std::unique_ptr<http_client::event_stream> s) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<std::uint32_t>(subs.size());
        ::epoll_ctl(ep, EPOLL_CTL_ADD, s->conn().socket().fd, &ev);
        subs.push_back(std::move(s));
        seen.push_back(-1);
    }
    // Follows the weights the writer announces until stop: reads what
    // arrives, and once every subscriber here has the weight announced,
    // says so, with the time the kernel had the last of them.
    // poll: look again at once instead of sleeping until something arrives.
    void run(const std::atomic<long long>& target, const std::atomic<bool>& stop, const std::atomic<bool>& poll) {
        long long w = -1;
        std::size_t missing = 0;
        epoll_event ready[64];
        while (!stop) {
            // Woken by what arrives; the timeout only bounds the wait for stop.
            const int n = ::epoll_wait(ep, ready, 64, poll ? 0 : 50);
            const auto t = clock_type::now();  // before reading any of them
            // Announced before its frame was written, so seen by now.
            if (const long long now_w = target.load(); now_w != w) {
                w = now_w;
                missing = subs.size();
            }
            for (int k = 0; k < n; ++k) {
                const auto i = ready[k].data.u32;
                while (auto e = subs[i]->next(std::chrono::milliseconds(0))) {
                    ++events;
                    if (e->name == "weight" && weight_of(e->data) == w && seen[i] != w) {
                        seen[i] = w;
                        --missing;
                        last = t;
                    }
                }
                if (subs[i]->ended()) ended = true;
            }
            if (missing == 0 && done != w) done = w;
        }
    }
};

int sse(const args& a) {
    probe::raise_fd_limit();
    const int port = static_cast<int>(a.num("port", 0));
    const int subs_n = static_cast<int>(a.num("subs", 1000));
    const int frames = static_cast<int>(a.num("frames", 200));
    const int threads = static_cast<int>(std::max(1L, std::min<long>(a.num("threads", 4), subs_n)));
    const auto gap = std::chrono::milliseconds(a.num("gap-ms", 20));
    harness::pty_scale scale(a.str("link"));
    if (!scale.wait_listener(std::chrono::seconds(30))) die("nobody opened the pty");
    // The port is open once a weight comes through.
    {
        poller p(port);
        const auto ready_by = clock_type::now() + 10s;
        scale.send(frame(1, 11));
        while (p.ask() != 1) {
            if (clock_type::now() > ready_by) die("the service shows no weight");
            std::this_thread::sleep_for(5ms);
        }
    }
    // A frame every 100 ms while the caller measures GET "/" (before, with
    // and after the subscribers), so that each measurement sees the same.
    std::atomic<long long> target{-1};
    long long hold_weight = 100000;
    auto feed_until_input = [&] {
        do {
            target = ++hold_weight;
            scale.send(frame(static_cast<unsigned long long>(hold_weight), 11));
        } while (!input_ready(100));
        read_input_line();
    };
    std::printf("{\"phase\": \"ready\"}\n");
    std::fflush(stdout);
    feed_until_input();

    std::vector<std::unique_ptr<sse_group>> groups;
    for (int g = 0; g < threads; ++g) groups.push_back(std::make_unique<sse_group>());
    for (int i = 0; i < subs_n; ++i) {
        auto s = std::make_unique<http_client::event_stream>(port);
        if (s->head().status != 200)
            die("stream " + std::to_string(i) + " refused: " + std::to_string(s->head().status));
        if (s->until([](const http_client::event& e) { return e.name == "status"; }, 5s).size() != 2)
            die("stream " + std::to_string(i) + ": no first events");
        groups[static_cast<std::size_t>(i % threads)]->add(std::move(s));
    }
    std::atomic<bool> stop{false};
    // On loopback the service's CPU pays for waking a subscriber thread that
    // sleeps (an interprocessor interrupt per wake-up) and the figure
    // includes that thread's own wake-up; browsers on other machines cost it
    // neither.  So the frames are measured twice: with subscribers that sleep
    // between events, then with subscribers that poll on cores of their own.
    std::atomic<bool> poll{false};
    std::vector<std::thread> readers;
    for (auto& g : groups) readers.emplace_back([&g = *g, &target, &stop, &poll] { g.run(target, stop, poll); });
    auto all_done = [&](long long w) {
        for (auto& g : groups) {
            if (g->ended) die("a stream ended");
            if (g->done != w) return false;
        }
        return true;
    };

    auto measure = [&](long long first, std::vector<double>& latencies, int& missed) {
        for (int f = 0; f < frames; ++f) {
            const long long w = first + f;
            const std::string fr = frame(static_cast<unsigned long long>(w), 11);
            target = w;
            scale.send(fr.substr(0, fr.size() - 1));
            std::this_thread::sleep_for(1ms);
            scale.send(fr.substr(fr.size() - 1));
            const auto written = clock_type::now();
            while (!all_done(w) && clock_type::now() < written + 2s) std::this_thread::sleep_for(50us);
            if (!all_done(w)) {
                ++missed;
            } else {
                auto last = written;
                for (auto& g : groups) last = std::max(last, g->last);
                latencies.push_back(std::chrono::duration<double, std::milli>(last - written).count());
            }
            std::this_thread::sleep_for(gap);
        }
    };
    std::vector<double> sleeping, polling;
    int sleeping_missed = 0, missed = 0;
    measure(1000, sleeping, sleeping_missed);
    poll = true;
    measure(1000 + frames, polling, missed);
    poll = false;
    std::printf(
        "{\"phase\": \"measured\", \"subscribers\": %d, \"frames\": %d, \"missed\": %d, %s, "
        "\"sleeping_missed\": %d, %s}\n",
        subs_n, frames, missed, percentiles_json(polling, "").c_str(), sleeping_missed,
        percentiles_json(sleeping, "sleeping_").c_str());
    std::fflush(stdout);

    feed_until_input();
    stop = true;
    for (auto& t : readers) t.join();
    long events = 0;
    for (auto& g : groups) events += g->events;
    groups.clear();
    std::printf("{\"phase\": \"closed\", \"events_received\": %ld}\n", events);
    std::fflush(stdout);
    feed_until_input();
    return 0;
}

// ---- settled -------------------------------------------------------------------

int settled(const args& a) {
    probe::raise_fd_limit();
    const int port = static_cast<int>(a.num("port", 0));
    const int waits_n = static_cast<int>(a.num("waits", 1000));
    const int rounds = static_cast<int>(a.num("rounds", 1));
    harness::pty_scale scale(a.str("link"));
    if (!scale.wait_listener(std::chrono::seconds(30))) die("nobody opened the pty");
    const std::string in_motion = "S D      1.25 kg\r\n";
    {
        poller p(port);
        const auto ready_by = clock_type::now() + 10s;
        scale.send(in_motion);
        while (p.ask() != 1) {
            if (clock_type::now() > ready_by) die("the service shows no weight");
            std::this_thread::sleep_for(5ms);
        }
    }
    auto say = [](const std::string& json) {
        std::printf("%s\n", json.c_str());
        std::fflush(stdout);
    };
    auto in_motion_until_input = [&] {
        do scale.send(in_motion);
        while (!input_ready(100));
        read_input_line();
    };
    say("{\"phase\": \"ready\"}");
    in_motion_until_input();

    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<http_client::connection>> waits;
        for (int i = 0; i < waits_n; ++i) {
            waits.push_back(std::make_unique<http_client::connection>(port));
            if (!waits.back()->send_request("GET", "/reading?stable=true&timeout_ms=30000")) die("a wait was not sent");
        }
        // Still waiting after a few frames in motion.
        std::this_thread::sleep_for(300ms);
        for (auto& c : waits) {
            if (c->read(0ms) || c->closed_by_peer()) die("a wait was answered in motion");
        }
        say("{\"phase\": \"parked\", \"waits\": " + std::to_string(waits_n) + "}");
        in_motion_until_input();

        const auto settled_at = clock_type::now();
        scale.send("S S      2.50 kg\r\n");
        int answered = 0;
        for (auto& c : waits) {
            auto r = c->read(5s);
            if (r && r->status == 200) ++answered;
        }
        const double all_ms = ms_since(settled_at);
        waits.clear();
        say("{\"phase\": \"settled\", \"answered\": " + std::to_string(answered) +
            ", \"all_answered_ms\": " + std::to_string(all_ms) + "}");
        in_motion_until_input();
    }

    std::vector<std::unique_ptr<http_client::event_stream>> streams;
    for (int i = 0; i < waits_n; ++i) {
        streams.push_back(std::make_unique<http_client::event_stream>(port));
        if (streams.back()->head().status != 200) die("a stream was refused");
    }
    say("{\"phase\": \"streams\", \"streams\": " + std::to_string(waits_n) + "}");
    in_motion_until_input();
    streams.clear();
    say("{\"phase\": \"closed\"}");
    in_motion_until_input();
    return 0;
}

// ---- command -------------------------------------------------------------------

int command(const args& a) {
    const int port = static_cast<int>(a.num("port", 0));
    const int n = static_cast<int>(a.num("commands", 300));
    const auto answer_after = std::chrono::milliseconds(a.num("answer-ms", 0));
    const auto every = std::chrono::milliseconds(a.num("every-ms", 0));
    const http_client::header_list authorized = {{"Authorization", "Bearer " + a.str("token")}};
    harness::pty_scale scale(a.str("link"));
    if (!scale.wait_listener(std::chrono::seconds(30))) die("nobody opened the pty");
    {
        poller p(port);
        const auto ready_by = clock_type::now() + 10s;
        while (p.ask() != 1) {
            scale.send("S S      1.25 kg\r\n");
            if (clock_type::now() > ready_by) die("the service shows no weight");
            std::this_thread::sleep_for(5ms);
        }
    }
    // The scale: the time from each command's last byte to its answer.
    std::atomic<bool> stop{false};
    std::atomic<clock_type::rep> answered_at{0};  // the last answer's last byte written
    std::vector<double> scale_ms;
    std::mutex scale_mutex;
    std::thread scale_thread([&] {
        std::string in;
        auto next_reading = clock_type::now() + every;
        while (!stop) {
            if (every.count() > 0 && clock_type::now() >= next_reading) {
                scale.send("S S      0.00 kg\r\n");
                next_reading += every;
            }
            in += scale.receive(0, 20ms);
            const auto end = in.find("Z\r\n");
            if (end == std::string::npos) {
                if (in.empty()) std::this_thread::sleep_for(1ms);
                continue;
            }
            in.erase(0, end + 3);
            const auto came = clock_type::now();
            if (answer_after.count() > 0) std::this_thread::sleep_for(answer_after);
            scale.send("Z A\r\nS S      0.00 kg\r\n");
            answered_at = clock_type::now().time_since_epoch().count();
            std::lock_guard<std::mutex> lock(scale_mutex);
            scale_ms.push_back(ms_since(came));
        }
    });
    http_client::connection c(port);
    // out: from the scale's answer to the HTTP answer.
    std::vector<double> post_ms, out_ms, get_ms;
    long failed = 0;
    for (int i = 0; i < n + 10; ++i) {  // the first 10 warm up
        const auto t0 = clock_type::now();
        const auto r = c.request("POST", "/zero", authorized, {}, 10s);
        if (!r || r->status != 200) {
            ++failed;
            continue;
        }
        if (i >= 10) {
            post_ms.push_back(ms_since(t0));
            out_ms.push_back(ms_since(clock_type::time_point(clock_type::duration(answered_at.load()))));
        }
    }
    for (int i = 0; i < n + 10; ++i) {
        const auto t0 = clock_type::now();
        const auto r = c.request("GET", "/reading");
        if (!r || r->status != 200) {
            ++failed;
            continue;
        }
        if (i >= 10) get_ms.push_back(ms_since(t0));
    }
    stop = true;
    scale_thread.join();
    std::printf("{\"commands\": %d, \"failed\": %ld, %s, %s, %s, %s}\n", n, failed, percentiles_json(post_ms, "post_").c_str(),
                percentiles_json(out_ms, "out_").c_str(), percentiles_json(scale_ms, "scale_").c_str(),
                percentiles_json(get_ms, "get_").c_str());
    return 0;
}

}  // namespace

// ---- MQTT --------------------------------------------------------------------

// A subscriber on a thread of the library's, handing each message to a callback.
struct mqtt_client {
    mosquitto* m = nullptr;
    std::function<void(const std::string& topic, const std::string& payload)> on_message;
    std::atomic<bool> subscribed{false};

    mqtt_client(int port, const std::string& filter) {
        mosquitto_lib_init();
        m = mosquitto_new(nullptr, true, this);
        if (!m) die("mosquitto_new failed");
        mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* c = static_cast<mqtt_client*>(self);
            if (c->on_message) {
                c->on_message(msg->topic, std::string(static_cast<const char*>(msg->payload),
                                                      static_cast<std::size_t>(msg->payloadlen)));
            }
        });
        mosquitto_subscribe_callback_set(m, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<mqtt_client*>(self)->subscribed = true;
        });
        if (mosquitto_connect(m, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) die("cannot connect to the broker");
        if (!filter.empty()) mosquitto_subscribe(m, nullptr, filter.c_str(), 0);
        mosquitto_loop_start(m);
        auto end = clock_type::now() + 10s;
        while (!filter.empty() && !subscribed && clock_type::now() < end) std::this_thread::sleep_for(1ms);
        if (!filter.empty() && !subscribed) die("no subscription acknowledgement");
    }
    ~mqtt_client() {
        mosquitto_disconnect(m);
        mosquitto_loop_stop(m, true);
        mosquitto_destroy(m);
    }
};

long long weight_in(const std::string& body) {
    auto at = body.find("\"weight\":");
    return at == std::string::npos ? -1 : std::atoll(body.c_str() + at + 9);
}

int mqtt_latency(const args& a) {
    const int broker = static_cast<int>(a.num("broker", 1883));
    const int frames = static_cast<int>(a.num("frames", 200));
    const auto gap = std::chrono::milliseconds(a.num("gap-ms", 150));
    const std::string topic = a.str("topic");

    std::mutex lock;
    std::map<long long, clock_type::time_point> sent;
    std::vector<double> latencies;
    auto record = [&](const std::string&, const std::string& payload) {
        long long w = weight_in(payload);
        auto now = clock_type::now();
        std::lock_guard<std::mutex> g(lock);
        auto it = sent.find(w);
        if (it != sent.end()) {
            latencies.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
            sent.erase(it);
        }
    };
    mqtt_client sub(broker, topic + "/weight");
    sub.on_message = record;

    harness::pty_scale scale(a.str("link"));
    if (!scale.wait_listener(std::chrono::seconds(30))) die("nobody opened the pty");
    scale.send(frame(1, 11));
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < frames; ++i) {
        const long long w = 100000 + i;
        std::string f = frame(static_cast<unsigned long long>(w), 11);
        scale.send(f.substr(0, f.size() - 1));
        {
            std::lock_guard<std::mutex> g(lock);
            scale.send(f.substr(f.size() - 1));
            sent[w] = clock_type::now();
        }
        std::this_thread::sleep_for(gap);
    }
    std::this_thread::sleep_for(500ms);
    std::vector<double> service;
    int missed;
    {
        std::lock_guard<std::mutex> g(lock);
        service.swap(latencies);
        missed = static_cast<int>(sent.size());
        sent.clear();
    }

    // The reference: the broker alone, a client publishing what the service would.
    mqtt_client ref_sub(broker, "bench-reference/weight");
    ref_sub.on_message = record;
    mqtt_client pub(broker, "");
    for (int i = 0; i < frames; ++i) {
        const long long w = 200000 + i;
        std::string body = "{\"weight\":" + std::to_string(w) + ",\"sensor1\":1,\"sensor2\":1}";
        {
            std::lock_guard<std::mutex> g(lock);
            sent[w] = clock_type::now();
        }
        mosquitto_publish(pub.m, nullptr, "bench-reference/weight", static_cast<int>(body.size()), body.data(), 0,
                          true);
        std::this_thread::sleep_for(gap);
    }
    std::this_thread::sleep_for(500ms);
    std::lock_guard<std::mutex> g(lock);
    std::printf("{\"frames\": %d, \"missed\": %d, %s, \"reference_missed\": %d, %s}\n", frames, missed,
                percentiles_json(service, "").c_str(), static_cast<int>(sent.size()),
                percentiles_json(latencies, "reference_").c_str());
    return 0;
}

int mqtt_count(const args& a) {
    std::mutex lock;
    std::map<std::string, long long> by_kind;
    long long total = 0;
    mqtt_client sub(static_cast<int>(a.num("broker", 1883)), a.str("filter", "#"));
    sub.on_message = [&](const std::string& topic, const std::string&) {
        std::lock_guard<std::mutex> g(lock);
        ++total;
        ++by_kind[topic.substr(topic.rfind('/') + 1)];
    };
    std::printf("{\"subscribed\": true}\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(a.num("seconds", 10)));
    std::lock_guard<std::mutex> g(lock);
    std::printf("{\"total\": %lld", total);
    for (const auto& [kind, n] : by_kind) std::printf(", \"%s\": %lld", kind.c_str(), n);
    std::printf("}\n");
    return 0;
}

// ---- TLS ----------------------------------------------------------------------

// Keep-alive GET / over TLS on --conns connections, a thread each, for
// --seconds; with "--handshakes 1", new connections that each only finish
// the handshake.  The client offers one TLS 1.3 suite (--suites), so both
// servers speak the same cipher.  Prints {"per_s", "failed"}.
int tls_load(const args& a) {
    const int port = static_cast<int>(a.num("port", 0));
    const int conns = static_cast<int>(a.num("conns", 16));
    const double seconds = static_cast<double>(a.num("seconds", 3));
    const bool handshakes = a.num("handshakes", 0) != 0;
    const http_client::tls_options tls{a.str("ca"), "127.0.0.1", a.str("suites", "TLS_AES_128_GCM_SHA256")};
    std::atomic<bool> stop{false}, counting{false};
    std::atomic<long> done{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i) {
        threads.emplace_back([&] {
            if (handshakes) {
                while (!stop) {
                    http_client::connection c(port, tls);
                    if (!counting) continue;
                    (c.ok() ? done : failed)++;
                }
                return;
            }
            std::unique_ptr<http_client::connection> c;
            while (!stop) {
                if (!c || !c->ok()) c = std::make_unique<http_client::connection>(port, tls);
                auto r = c->request("GET", "/");
                const bool good = r && r->status == 200;
                if (!good) c.reset();
                if (counting) (good ? done : failed)++;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every connection up
    counting = true;
    const auto start = clock_type::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    counting = false;
    const double elapsed = ms_since(start) / 1000;
    stop = true;
    for (auto& t : threads) t.join();
    std::printf("{\"per_s\": %.1f, \"failed\": %ld}\n", static_cast<double>(done) / elapsed, failed.load());
    return 0;
}

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc < 2)
        die("usage: benchtool crowd|fresh|feed|poll-latency|startup|sse|settled|command|mqtt-latency|mqtt-count|tls-load "
            "[options]");
    const std::string cmd = argv[1];
    const args a = parse(argc, argv, 2);
    try {
        if (cmd == "crowd") return crowd(a);
        if (cmd == "fresh") return fresh(a);
        if (cmd == "feed") return feed(a);
        if (cmd == "poll-latency") return poll_latency(a);
        if (cmd == "startup") return startup(a);
        if (cmd == "sse") return sse(a);
        if (cmd == "settled") return settled(a);
        if (cmd == "command") return command(a);
        if (cmd == "mqtt-latency") return mqtt_latency(a);
        if (cmd == "mqtt-count") return mqtt_count(a);
        if (cmd == "tls-load") return tls_load(a);
    } catch (const std::exception& e) {
        die(e.what());
    }
    die("unknown subcommand " + cmd);
}
