// The service against a careless administrator: a console nobody reads, a
// full disk, a closed descriptor; and stopping cleanly in every phase, so
// the next start finds the port free.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "frames.hpp"
#include "harness.hpp"
#include "proc_probe.hpp"

namespace {

using namespace harness;
using namespace std::chrono_literals;

// Enough weights that their console lines overflow a pipe and the
// service's own buffer several times over.
std::string many_frames(int n) {
    std::string bytes;
    for (int i = 1; i <= n; ++i) bytes += frame(1000 + i);
    return bytes;
}

// Whether the process has blocked SIGTERM, i.e. installed its stop handling.
bool blocks_sigterm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("SigBlk:", 0) == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return mask & (1ull << (SIGTERM - 1));
        }
    }
    return false;
}

// Ends the child with sig and expects exit status 0 within a second, by
// the stop itself: the deadline's forced exit would end it in time too.
// by_deadline: only the deadline can end it, and must.
void expect_clean_stop(child& service, int sig = SIGTERM, bool by_deadline = false) {
    const auto asked = std::chrono::steady_clock::now();
    service.signal(sig);
    if (by_deadline) {
        ASSERT_EQ(service.wait_exit(3s), 0) << service.err();
        EXPECT_NE(service.err().find(forced_exit_line), std::string::npos) << service.err();
    } else {
        ASSERT_TRUE(stopped_cleanly(service, 3s)) << "signal " << sig;
    }
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

class Lifecycle : public testing::Test {
protected:
    // Port 0 at every start: the tests below start the service again.
    void configure(const std::string& algorithm = "ALG3") {
        dir.write_config(config().port(0).com_port(scale.port()).alg(algorithm));
    }
    std::string serial_log() const { return read_file(dir.work / "serial_log.txt"); }
    bool wait_opened() {
        return wait_until([&] { return occurrences(serial_log(), "Serial port opened successfully") >= 1; });
    }

    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
};

struct console_case {
    const char* name;
    bool pipe_nobody_reads;  // else /dev/full
};

class ConsoleFault : public Lifecycle, public testing::WithParamInterface<console_case> {};

TEST_P(ConsoleFault, NeverStallsOrDisturbsReading) {
    int fds[2] = {-1, -1};
    stdout_to out{stdout_to::path, "/dev/full", -1};
    if (GetParam().pipe_nobody_reads) {
        ASSERT_EQ(::pipe(fds), 0);
        out = {stdout_to::descriptor, "", fds[1]};
    }
    configure();
    child service = dir.start(out);
    if (fds[1] >= 0) ::close(fds[1]);  // the read end stays open, unread
    ASSERT_TRUE(wait_opened()) << serial_log();

    scale.send(many_frames(30000), 30s);
    scale.send(frame(424242));  // the sentinel: everything before it was read
    EXPECT_TRUE(wait_for_weight(dir.port, 424242)) << service.err();

    const std::string log = serial_log();
    EXPECT_EQ(occurrences(log, "Serial port opened successfully"), 1u) << log;
    EXPECT_EQ(occurrences(log, "Unexpected error"), 0u) << log;
    EXPECT_EQ(occurrences(log, "Serial open failed"), 0u) << log;
    EXPECT_EQ(occurrences(service.err(), "console output is being dropped"), 1u) << service.err();
    // Counted where an administrator can see it.
    auto status = http_client::get(dir.port, "/status");
    ASSERT_TRUE(status);
    EXPECT_GT(nlohmann::json::parse(status->body).at("dropped").at("console_lines").get<std::uint64_t>(), 0u)
        << status->body;
    expect_clean_stop(service);
    if (fds[0] >= 0) ::close(fds[0]);
}

INSTANTIATE_TEST_SUITE_P(Outputs, ConsoleFault,
                         testing::Values(console_case{"pipe_nobody_reads", true}, console_case{"dev_full", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Lifecycle, ClosedStandardOutputNeverLeadsLinesToTheScale) {
    configure();
    child service = dir.start({stdout_to::closed, "", -1});
    ASSERT_TRUE(wait_opened()) << serial_log();
    char target[256] = {};
    const auto n = ::readlink(("/proc/" + std::to_string(service.pid) + "/fd/1").c_str(), target, sizeof target - 1);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(target, "/dev/null");

    scale.send(frame(17));
    ASSERT_TRUE(wait_for_weight(dir.port, 17));
    // The service never writes to the scale; any byte here is a console line.
    char byte;
    EXPECT_EQ(::read(scale.master(), &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    expect_clean_stop(service);
}

TEST_F(Lifecycle, EachStopSignalEndsWithStatusZero) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        configure();
        child service = dir.start_ready();
        ASSERT_TRUE(wait_opened());
        expect_clean_stop(service, sig);
    }
}

TEST_F(Lifecycle, StopsWithinASecondInEveryPhase) {
    struct phase {
        const char* name;
        std::function<void()> prepare;      // before the start
        std::function<void(child&)> reach;  // after the start, until the phase is under way
        bool by_deadline = false;           // stuck where no stop reaches: the deadline ends it
    };
    const fs::path config_path = dir.install / "config.txt";
    auto replace_config = [&](const std::function<void()>& make) {
        fs::remove(config_path);
        make();
    };
    const phase phases[] = {
        {"as soon as signals are handled", [&] { configure(); },
         [](child& c) { ASSERT_TRUE(wait_until([&] { return blocks_sigterm(c.pid); }, 5s)); }},
        {"configuration is a FIFO nobody writes",
         [&] { replace_config([&] { ASSERT_EQ(::mkfifo(config_path.c_str(), 0644), 0); }); },
         [](child& c) {
             ASSERT_TRUE(wait_until([&] { return blocks_sigterm(c.pid); }, 5s));
             std::this_thread::sleep_for(100ms);  // into the open that never returns
         },
         true},
        {"opens keep failing",
         [&] {
             replace_config([&] {});
             dir.write_config(config().port(0).com_port((dir.root.path / "absent").string()).alg("ALG3"));
         },
         [&](child&) {
             ASSERT_TRUE(wait_until([&] { return occurrences(serial_log(), "Serial open failed") >= 2; }));
         }},
        {"under load",
         [&] {
             replace_config([&] {});
             configure();
         },
         [&](child& c) {
             ASSERT_TRUE(wait_opened());
             dir.port = listening_port(c);
             ASSERT_NE(dir.port, 0) << c.err();
             std::thread clients([&] {
                 for (int i = 0; i < 200; ++i) http_client::get(dir.port);
             });
             scale.send(many_frames(3000), 30s);
             clients.join();
         }},
    };
    for (const auto& p : phases) {
        SCOPED_TRACE(p.name);
        fs::remove(dir.work / "serial_log.txt");
        p.prepare();
        // Not waiting for the listening line: some phases come before it.
        child service = dir.launch();
        p.reach(service);
        expect_clean_stop(service, SIGTERM, p.by_deadline);
    }
}

// A silent scale leaves the reader waiting on the port with no end; the
// stop must wake it, not leave it to the process's grace of 300 ms for a
// reader that does not stop.
TEST_F(Lifecycle, ASilentScaleDoesNotHoldUpTheStop) {
    configure("ALG4");
    child service = dir.start_ready();
    ASSERT_TRUE(wait_opened());
    scale.send("the scale now says: weight 12");
    ASSERT_TRUE(wait_for_weight(dir.port, 12));  // taken after the silence
    std::this_thread::sleep_for(500ms);          // well into the wait
    const auto asked = std::chrono::steady_clock::now();
    service.signal(SIGTERM);
    ASSERT_TRUE(stopped_cleanly(service, 3s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_LT(took, 1s) << took.count() << " ms";
    // Woken, the reader closes the port and says so; one left waiting is
    // abandoned after its grace and says nothing.
    EXPECT_NE(service.err().find("serial port closed: service stopping"), std::string::npos) << service.err();
}

TEST_F(Lifecycle, ALargeUnusedKeyIsNotKeptResident) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
    // 20 MB that no part of the service reads; kept by each reader of the
    // configuration it would cost several times that, for months.
    dir.write_config(
        config().port(dir.port).com_port(scale.port()).alg("ALG3").set("Notes", std::string(20 << 20, 'n')));
    child service = dir.start_ready();
    ASSERT_TRUE(wait_opened()) << serial_log();
    scale.send(frame(5));
    ASSERT_TRUE(wait_for_weight(dir.port, 5));
    EXPECT_LT(probe::rss_kib(service.pid), 16 * 1024);
}

TEST_F(Lifecycle, AFullSerialLogIsSetAsideWholeBeforeTheNextEntry) {
    const std::string old_entry = "Serial open failed: an entry from last month\n";
    std::string full;
    while (full.size() < (10u << 20)) full += old_entry;
    write_file(dir.work / "serial_log.txt", full);
    write_file(dir.work / "serial_log.1.txt", "an older generation, replaced\n");
    configure();
    child service = dir.start_ready();
    ASSERT_TRUE(wait_opened()) << serial_log();

    EXPECT_EQ(read_file(dir.work / "serial_log.1.txt"), full);
    EXPECT_EQ(serial_log(), "Serial port opened successfully\n");
    // Below the size nothing moves.
    scale.unplug();
    ASSERT_TRUE(wait_until([&] { return occurrences(serial_log(), "Serial open failed") >= 1; }));
    EXPECT_EQ(read_file(dir.work / "serial_log.1.txt"), full);
}

// Opens path as an unprivileged user, whom the exclusive flag refuses
// (root ignores it).  True if the open succeeded.
bool opens_as_nobody(const std::string& path) {
    const std::string p = path;  // built before fork: the child only calls system calls
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
        int fd = ::open(p.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Lifecycle, AStoppedServiceLeavesThePortFreeForTheNext) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to probe as another user";
    ::chmod(scale.device().c_str(), 0666);
    configure();
    {
        child first = dir.start_ready();
        ASSERT_TRUE(wait_opened());
        EXPECT_FALSE(opens_as_nobody(scale.device())) << "the running service holds the port exclusively";
        expect_clean_stop(first);
    }
    EXPECT_TRUE(opens_as_nobody(scale.device())) << "the exclusive flag outlived the service";
    fs::remove(dir.work / "serial_log.txt");
    child second = dir.start_ready();
    ASSERT_TRUE(wait_opened()) << serial_log();
    scale.send(frame(33));
    EXPECT_TRUE(wait_for_weight(dir.port, 33));
}

}  // namespace
