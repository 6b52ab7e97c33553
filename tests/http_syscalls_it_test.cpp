// System calls of a keep-alive request, counted with strace.  The epoll
// reactor's read (src/platform/platform_socket_linux.cpp) costs each request a
// wait, a read and a write; the portable read, like Asio's own, also tries
// a recv that finds the socket empty, one call more.  Calls are counted,
// nothing is timed.  Skipped without strace, where ptrace is refused, and
// in a build with the portable read (cmake/socket-read.cmake).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "proc_probe.hpp"

namespace {

using namespace harness;

// On PATH, "" if absent.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const fs::path p = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return {};
}

// The service's pid: strace's only child.
pid_t traced_child(pid_t tracer) {
    pid_t pid = 0;
    wait_until([&] {
        std::ifstream("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children") >> pid;
        return pid > 0;
    });
    return pid;
}

struct count {
    long calls = 0;
    std::map<std::string, long> by_name;
    bool window_found = false;
};

// The calls that the HTTP loops (the main thread runs the first, the others
// name themselves "http N") made after reading the request with `begin`
// up to and including reading the one with `end`.  The other threads'
// calls follow the clock, not the requests.
count loop_calls(const fs::path& trace, pid_t main_thread, const std::string& begin, const std::string& end) {
    std::vector<std::string> lines;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    const std::regex call(R"(^(\d+) +([a-z_0-9]+)\()");
    std::set<std::string> loops{std::to_string(main_thread)};
    for (const auto& line : lines) {
        std::smatch m;
        if (line.find("prctl(PR_SET_NAME, \"http ") != std::string::npos && std::regex_search(line, m, call)) {
            loops.insert(m[1]);
        }
    }
    count c;
    bool inside = false;
    for (const auto& line : lines) {
        std::smatch m;
        if (!std::regex_search(line, m, call) || !loops.count(m[1])) continue;  // resumed, signals, exits
        if (!inside) {
            inside = line.find(begin) != std::string::npos;
            continue;
        }
        ++c.calls;
        ++c.by_name[m[2]];
        if (line.find(end) != std::string::npos) {
            c.window_found = true;
            break;
        }
    }
    return c;
}

TEST(HttpSyscalls, AKeepAliveRequestCostsAWaitAReadAndAWrite) {
    const std::string strace = find_program("strace");
    if (strace.empty()) GTEST_SKIP() << "strace is not installed";
    service_dir dir;
    dir.write_config(config().port(0));
    const std::string exe = (dir.install / "weightd").string();
    {
        child check = spawn({strace, "-qq", "-o", "/dev/null", exe, "--version"}, dir.work);
        if (check.wait_exit() != 0) GTEST_SKIP() << "strace cannot trace here: " << check.err();
    }

    const fs::path trace = dir.work / "trace";
    child tracer = spawn({strace, "-f", "-qq", "-o", trace.string(), exe}, dir.work);
    // The service writes to the tracer's standard error.
    const int port = listening_port(tracer, 30s);
    ASSERT_NE(port, 0) << tracer.err();
    const pid_t service = traced_child(tracer.pid);
    ASSERT_GT(service, 0);
    // A tracer killed on a failure leaves its tracee running, detached.
    struct stop_untraced {
        const child& tracer;
        pid_t service;
        ~stop_untraced() {
            if (!tracer.status) ::kill(service, SIGKILL);
        }
    } stop{tracer, service};

    // The first request sets up what a loop sets up once; the count starts after it.
    constexpr int requests = 2000;
    http_client::connection c(port);
    const auto get = [&](const std::string& target) {
        auto r = c.request("GET", target, {}, {}, 30s);
        // Each next request goes out once the service sleeps, so it finds
        // the loop waiting on an empty socket, as a client's next poll does
        // outside the tracer.  Sent at once instead, it would be there
        // before a read that tries the socket first, which then costs
        // nothing extra: under strace the service is far slower than the
        // client.
        return r && r->status == 200 && probe::wait_all_asleep(service);
    };
    ASSERT_TRUE(get("/"));
    ASSERT_TRUE(get("/?syscalls=begin"));
    for (int i = 0; i < requests; ++i) ASSERT_TRUE(get("/")) << "request " << i;
    ASSERT_TRUE(get("/?syscalls=end"));
    ::kill(service, SIGTERM);
    ASSERT_TRUE(stopped_cleanly(tracer, 30s));

    // From the answer to "begin" to reading "end": requests + 1 rounds of
    // answer, wait, read.
    const count n = loop_calls(trace, service, "GET /?syscalls=begin", "GET /?syscalls=end");
    ASSERT_TRUE(n.window_found) << "no marked requests in " << trace;
    const double rounds = requests + 1, per_request = static_cast<double>(n.calls) / rounds;
    std::ostringstream shown;
    shown << per_request << " system calls per keep-alive request (" << n.calls << " in " << rounds << ":";
    for (const auto& [name, calls] : n.by_name) shown << ' ' << name << ' ' << calls;
    shown << ')';
    // A trace that missed the requests would pass any bound.
    ASSERT_GE(per_request, 2.0) << shown.str();
    if (std::string(WEIGHTD_SOCKET_READ) != "epoll") GTEST_SKIP() << "portable read: " << shown.str();
    // The epoll read measures 3.0, the portable read 4.0.  The slack is for
    // the deadline timer, which costs a few calls every 5 s, not per request.
    std::cout << shown.str() << '\n';
    EXPECT_LE(per_request, 3.1) << shown.str();
}

}  // namespace
