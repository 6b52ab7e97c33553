// systemd's notifications from the real executable, received on a datagram
// socket named in $NOTIFY_SOCKET as the manager would: READY=1 once HTTP
// listens, STOPPING=1 on a stop, WATCHDOG=1 only while the reader turns.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "harness.hpp"
#include "pty_scale.hpp"

namespace {

using namespace harness;

// The manager's end: a datagram socket bound in a temp dir, named in the
// environment the service is started with.
struct notify_socket {
    temp_dir dir;
    int fd = -1;

    notify_socket() {
        const std::string path = (dir.path / "notify").string();
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << path;
        ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    }
    ~notify_socket() {
        ::unsetenv("NOTIFY_SOCKET");
        ::unsetenv("WATCHDOG_USEC");
        ::close(fd);
    }
    // Every message that arrives within the time, in order.
    std::vector<std::string> receive(std::chrono::milliseconds during) const {
        std::vector<std::string> got;
        const auto end = std::chrono::steady_clock::now() + during;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return got;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) got.emplace_back(buf, static_cast<std::size_t>(n));
        }
    }
    // Waits for the first message that starts with prefix.
    std::optional<std::string> wait_for(const std::string& prefix, std::chrono::milliseconds timeout = 10s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            for (auto& m : receive(100ms)) {
                if (m.rfind(prefix, 0) == 0) return m;
            }
        }
        return std::nullopt;
    }
};

std::size_t count(const std::vector<std::string>& messages, const std::string& what) {
    std::size_t n = 0;
    for (const auto& m : messages) n += m == what;
    return n;
}

TEST(Notify, ReadyOnceListeningKeepAlivesWhileTheReaderTurnsStoppingOnSigterm) {
    notify_socket manager;
    ::setenv("WATCHDOG_USEC", "400000", 1);  // a keep-alive every 200 ms
    temp_dir scale_dir;
    pty_scale scale(scale_dir.path / "scale");
    service_dir dir;
    dir.write_config(config().port(dir.port).com_port(scale.port()).alg("ALG3"));
    child service = dir.start();

    auto ready = manager.wait_for("READY=1");
    ASSERT_TRUE(ready) << service.err();
    EXPECT_EQ(*ready, "READY=1\nSTATUS=listening on http://127.0.0.1:" + std::to_string(dir.port) + "/");
    EXPECT_TRUE(http_client::get(dir.port));  // it did listen when it said so
    const auto during = manager.receive(1500ms);
    EXPECT_GE(count(during, "WATCHDOG=1"), 4u);
    EXPECT_LE(count(during, "WATCHDOG=1"), 9u);

    service.signal(SIGTERM);
    EXPECT_TRUE(manager.wait_for("STOPPING=1", 2s));
    EXPECT_TRUE(stopped_cleanly(service));
}

TEST(Notify, StatusFollowsThePortBesideWhereItListens) {
    notify_socket manager;
    temp_dir scale_dir;
    pty_scale scale(scale_dir.path / "scale", pty_scale::line::raw, false);
    service_dir dir;
    dir.write_config(config().port(dir.port).com_port(scale.port()).alg("ALG3"));
    child service = dir.start();
    // Every message kept, since one read may bring several.
    std::vector<std::string> got;
    auto next = [&](const std::string& prefix) -> std::optional<std::string> {
        const auto end = std::chrono::steady_clock::now() + 10s;
        for (std::size_t seen = 0; std::chrono::steady_clock::now() < end;) {
            for (; seen < got.size(); ++seen) {
                if (got[seen].rfind(prefix, 0) == 0) {
                    std::string m = got[seen];
                    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(seen) + 1);
                    return m;
                }
            }
            for (auto& m : manager.receive(100ms)) got.push_back(std::move(m));
        }
        return std::nullopt;
    };
    ASSERT_TRUE(next("READY=1")) << service.err();
    const std::string listening = "; listening on http://127.0.0.1:" + std::to_string(dir.port) + "/";

    // Whichever came first, the open's failure or the ready, both show.
    auto status = next("STATUS=serial port not open: " + scale.port() + ": cannot open: ");
    while (status && status->find(listening) == std::string::npos) {
        status = next("STATUS=serial port not open: ");
    }
    ASSERT_TRUE(status) << service.err();
    EXPECT_EQ(status->substr(status->size() - listening.size()), listening) << *status;
    scale.plug();
    EXPECT_EQ(next("STATUS=serial port open"), "STATUS=serial port open: " + scale.port() + " 9600 8N1" + listening);
    scale.unplug();
    status = next("STATUS=serial port closed: read error: ");
    ASSERT_TRUE(status) << service.err();
    EXPECT_EQ(status->substr(status->size() - listening.size()), listening) << *status;
    service.signal(SIGTERM);
    EXPECT_TRUE(stopped_cleanly(service));
}

// A silent scale lets the reader wait on its port between turns, as long
// as the watchdog allows: every keep-alive still comes.
TEST(Notify, ASilentScaleGetsEveryKeepAlive) {
    notify_socket manager;
    ::setenv("WATCHDOG_USEC", "2000000", 1);  // a keep-alive every second
    temp_dir scale_dir;
    pty_scale scale(scale_dir.path / "scale");
    service_dir dir;
    dir.write_config(config().port(dir.port).com_port(scale.port()).alg("ALG3"));
    child service = dir.start();
    ASSERT_TRUE(manager.wait_for("READY=1")) << service.err();
    EXPECT_GE(count(manager.receive(4800ms), "WATCHDOG=1"), 4u);
    service.signal(SIGTERM);
    EXPECT_TRUE(stopped_cleanly(service));
}

TEST(Notify, AHungReaderGetsNoKeepAlives) {
    notify_socket manager;
    ::setenv("WATCHDOG_USEC", "400000", 1);
    // The configuration is a FIFO: startup reads the text written into it,
    // then the reader, loading it again, waits for a writer that never
    // comes (for the 5 s such a read is given, longer than this test looks),
    // as a reader stuck in a system call would.
    service_dir dir;
    const fs::path fifo = dir.work / "config.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    child service = spawn({(dir.install / "weightd").string(), "--config", fifo.string()}, dir.work);
    { std::ofstream(fifo) << config().port(0).com_port("/dev/weightd-absent").alg("ALG3").text(); }
    ASSERT_TRUE(manager.wait_for("READY=1")) << service.err();
    const int port = listening_port(service);
    ASSERT_NE(port, 0) << service.err();
    EXPECT_TRUE(http_client::get(port));  // HTTP is fine; only the reader hangs
    EXPECT_EQ(count(manager.receive(1200ms), "WATCHDOG=1"), 0u);

    // Without the hang, the same service does send them: the reader ended
    // for good (no "ParserAlgorithm"), which no restart would mend.
    // Stopped in time although the reader never returns: it is left behind.
    service.signal(SIGTERM);
    EXPECT_TRUE(stopped_cleanly(service));
    dir.write_config(config().port(0));
    child plain = dir.start();
    ASSERT_TRUE(manager.wait_for("READY=1")) << plain.err();
    EXPECT_GE(count(manager.receive(1200ms), "WATCHDOG=1"), 3u);
}

// A reader that ends for want of a writable serial log: from the start, a
// restart would end the same way, so the keep-alives go on; after it had
// written entries the log went bad while the service ran, which a restart
// may mend, so they stop and the manager restarts the service.
TEST(Notify, AReaderWhoseLogWentBadGetsNoKeepAlivesOneWhoseLogNeverWorkedKeepsThem) {
    notify_socket manager;
    ::setenv("WATCHDOG_USEC", "400000", 1);
    temp_dir scale_dir;
    pty_scale scale(scale_dir.path / "scale");
    struct stop_case {
        const char* name;
        bool log_worked_first;
        std::size_t least, most;  // keep-alives in 1.2 s once stopped
    };
    for (const stop_case& c : {stop_case{"never writable", false, 3, 9}, stop_case{"went bad", true, 0, 0}}) {
        SCOPED_TRACE(c.name);
        service_dir dir;
        const fs::path log = dir.work / "serial_log.txt";
        if (!c.log_worked_first) fs::create_directory(log);
        dir.write_config(config().port(dir.port).com_port(scale.port()).alg("ALG3"));
        child service = dir.start();
        ASSERT_TRUE(manager.wait_for("READY=1")) << service.err();
        if (c.log_worked_first) {
            ASSERT_TRUE(wait_until([&] { return read_file(log) == "Serial port opened successfully\n"; }));
            fs::remove(log);
            fs::create_directory(log);  // not writable, even by root
            scale.unplug();             // the read error's entry finds it
        }
        ASSERT_TRUE(wait_until([&] { return service.err().find("serial reader stopped") != std::string::npos; }))
            << service.err();
        manager.receive(300ms);  // a keep-alive earned before the stop may still come
        const std::size_t got = count(manager.receive(1200ms), "WATCHDOG=1");
        EXPECT_GE(got, c.least);
        EXPECT_LE(got, c.most);
        EXPECT_TRUE(http_client::get(dir.port));
        service.signal(SIGTERM);
        EXPECT_TRUE(stopped_cleanly(service));
        scale.plug();
    }
}

}  // namespace
