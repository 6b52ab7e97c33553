// Unplugging and re-plugging the simulated scale, again and again, while
// clients poll: the weight resumes after every re-plug, the serial log
// tells each cycle exactly once, and the process holds no more descriptors
// or memory after the last cycle than after the first.
//
// The reader waits a second after a read error before it opens again, so
// one process manages about one cycle a second.  The 200 cycles therefore
// run in several services side by side.
//
// WEIGHTD_SOAK_SECONDS=N turns on a long run of one service (skipped
// otherwise) that reports its memory and descriptors as it goes.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "proc_probe.hpp"

namespace {

using namespace harness;

#if defined(__SANITIZE_ADDRESS__)
constexpr long rss_noise_kib = 4 * 1024;
#else
constexpr long rss_noise_kib = 1024;
#endif

void small_sanitizer_quarantine() {
#if defined(__SANITIZE_ADDRESS__)
    // Freed blocks parked in the quarantine would look like growth.
    std::string options = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (options + ":quarantine_size_mb=2:thread_local_quarantine_size_kb=64").c_str(), 1);
#endif
}

// The service on a simulated scale that sends a rising weight, polled by a
// client that checks every answer.
struct plugged_service {
    service_dir dir;
    fs::path link = dir.root.path / "scale";
    child scale, service;
    std::thread poller;
    std::atomic<bool> polling{true};
    std::atomic<unsigned long long> last_weight{0};
    std::atomic<int> bad_answers{0}, answers{0};
    std::mutex note_lock;
    std::string first_bad;

    explicit plugged_service(double unplug_for, double unplug_every = 0) {
        std::vector<std::string> sim = {SCALE_SIM_EXE,
                                        "--link",
                                        link.string(),
                                        "--rate",
                                        "50",
                                        "--pattern",
                                        "ramp",
                                        "--weight",
                                        "1",
                                        "--min",
                                        "0",
                                        "--max",
                                        "1000000000000",
                                        "--unplug-for",
                                        std::to_string(unplug_for)};
        if (unplug_every > 0) {
            sim.push_back("--unplug-every");
            sim.push_back(std::to_string(unplug_every));
        }
        scale = spawn(sim, dir.root.path);
        wait_until([&] { return fs::exists(link); });
        dir.write_config(config().port(dir.port).com_port(link.string()).set("BaudRate", 19200).alg("ALG3"));
        service = dir.start_ready();
        poller = std::thread([this] { poll_loop(); });
    }
    ~plugged_service() {
        polling = false;
        if (poller.joinable()) poller.join();
    }

    void poll_loop() {
        while (polling) {
            auto r = http_client::get(dir.port);
            std::string fault;
            if (!r || r->status != 200) {
                fault = "no 200 answer";
            } else if (r->body.rfind("{\"weight\":", 0) != 0 ||
                       r->body.find(",\"sensor1\":1,\"sensor2\":1}") == std::string::npos) {
                fault = "body " + r->body;
            } else {
                unsigned long long w = std::strtoull(r->body.c_str() + 10, nullptr, 10);
                // The weight only rises: nothing withdraws or resets it.
                if (w < last_weight) fault = "weight fell to " + r->body;
                last_weight = w;
            }
            ++answers;
            if (!fault.empty()) {
                std::lock_guard<std::mutex> g(note_lock);
                if (bad_answers++ == 0) first_bad = fault;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    std::string log() const { return read_file(dir.work / "serial_log.txt"); }
    // The fewest descriptors over a short while: the poller's connections
    // come and go.
    int quiet_fds() const {
        int least = probe::fd_count(service.pid);
        for (int i = 0; i < 30; ++i) {
            std::this_thread::sleep_for(10ms);
            least = std::min(least, probe::fd_count(service.pid));
        }
        return least;
    }
};

struct cycle_report {
    int cycles = 0;
    double unplug_for = 0;
    std::string failure;
    std::string log;
    int fds_first = 0, fds_last = 0;
    long rss_first = 0, rss_last = 0;
    int answers = 0, bad_answers = 0;
    std::string first_bad;
};

// Runs the cycles one after another, each unplug by signal once the weight
// has resumed after the previous re-plug.
cycle_report run_cycles(int cycles, double unplug_for) {
    cycle_report rep;
    rep.cycles = cycles;
    rep.unplug_for = unplug_for;
    plugged_service s(unplug_for);
    auto fail = [&](const std::string& what) {
        rep.failure = what;
        rep.log = s.log();
    };
    if (!wait_until([&] { return occurrences(s.log(), "Serial port opened successfully") == 1; })) {
        fail("never opened");
        return rep;
    }
    for (int i = 1; i <= cycles; ++i) {
        s.scale.signal(SIGUSR1);
        if (!wait_until([&] { return occurrences(s.log(), "Serial read error: ") >= static_cast<std::size_t>(i); },
                        5s)) {
            fail("cycle " + std::to_string(i) + ": the unplug was never noticed");
            return rep;
        }
        if (!wait_until(
                [&] {
                    return occurrences(s.log(), "Serial port opened successfully") >= static_cast<std::size_t>(i + 1);
                },
                10s)) {
            fail("cycle " + std::to_string(i) + ": never re-opened");
            return rep;
        }
        const unsigned long long before = current_weight(s.dir.port).value_or(0);
        if (!wait_until([&] { return current_weight(s.dir.port).value_or(0) > before; }, 5s)) {
            fail("cycle " + std::to_string(i) + ": the weight did not resume after the re-plug");
            return rep;
        }
        if (i == 1) {
            rep.fds_first = s.quiet_fds();
            rep.rss_first = probe::rss_kib(s.service.pid);
        }
    }
    // A leaked descriptor never comes back; a passing connection does.
    wait_until([&] { return s.quiet_fds() <= rep.fds_first; }, 3s);
    rep.fds_last = s.quiet_fds();
    rep.rss_last = probe::rss_kib(s.service.pid);
    rep.log = s.log();
    s.polling = false;
    s.poller.join();
    rep.answers = s.answers;
    rep.bad_answers = s.bad_answers;
    rep.first_bad = s.first_bad;
    if (!s.service.running()) rep.failure = "the service ended: " + s.service.err();
    return rep;
}

TEST(UnplugCycles, TwoHundredCyclesWhileClientsPoll) {
    small_sanitizer_quarantine();
    // Short unplugs: back before the reader tries again, so (but for a
    // re-plug held up by a busy machine) no open fails.  Long ones: absent
    // at the first try, so a failure every cycle.
    struct plan {
        int cycles;
        double unplug_for;
    };
    const std::vector<plan> plans = {{32, 0.3}, {32, 0.3}, {32, 0.3}, {32, 0.3}, {32, 0.3}, {20, 1.5}, {20, 1.5}};
    std::vector<cycle_report> reports(plans.size());
    std::vector<std::thread> runs;
    int total = 0;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        total += plans[i].cycles;
        runs.emplace_back([&, i] { reports[i] = run_cycles(plans[i].cycles, plans[i].unplug_for); });
    }
    for (auto& t : runs) t.join();
    EXPECT_EQ(total, 200);

    for (const auto& r : reports) {
        SCOPED_TRACE(std::to_string(r.cycles) + " cycles unplugged for " + std::to_string(r.unplug_for) + " s");
        ASSERT_EQ(r.failure, "") << r.log;
        const std::size_t n = static_cast<std::size_t>(r.cycles);
        EXPECT_EQ(occurrences(r.log, "Serial read error: "), n) << r.log;
        EXPECT_EQ(occurrences(r.log, "Serial port opened successfully"), n + 1) << r.log;
        // A re-plug the machine's load holds up past the reader's retry
        // fails one open more; a few, not one a cycle.
        const std::size_t failed = occurrences(r.log, "Serial open failed: ");
        if (r.unplug_for > 1)
            EXPECT_GE(failed, n) << r.log;
        else
            EXPECT_LE(failed, n / 8) << r.log;
        EXPECT_EQ(occurrences(r.log, "Unexpected error: "), 0u) << r.log;
        EXPECT_EQ(occurrences(r.log, "\n"), 2 * n + 1 + occurrences(r.log, "Serial open failed: ")) << r.log;
        EXPECT_EQ(r.fds_last, r.fds_first);
        EXPECT_LE(r.rss_last, r.rss_first + rss_noise_kib) << r.rss_first << " KiB after the first cycle";
        EXPECT_GT(r.answers, 100);
        EXPECT_EQ(r.bad_answers, 0) << r.first_bad;
    }
}

TEST(Soak, ReportsMemoryAndDescriptorsOverTime) {
    const char* seconds_text = getenv("WEIGHTD_SOAK_SECONDS");
    if (!seconds_text || std::atoi(seconds_text) <= 0) GTEST_SKIP() << "set WEIGHTD_SOAK_SECONDS to run";
    small_sanitizer_quarantine();
    probe::raise_fd_limit();
    const auto length = std::chrono::seconds(std::atoi(seconds_text));

    // An unplug every 7 s, and besides the poller a crowd of clients that
    // come, ask, misbehave and go.
    plugged_service s(1.5, 7);
    wait_until([&] { return occurrences(s.log(), "Serial port opened successfully") >= 1; });
    const int quiet_fds = s.quiet_fds();
    std::atomic<bool> crowding{true};
    std::thread crowd([&] {
        unsigned i = 0;
        while (crowding) {
            std::vector<probe::socket_conn> conns;
            for (int k = 0; k < 50; ++k) {
                conns.emplace_back(s.dir.port);
                const std::string request = (++i % 5 == 0) ? std::string("\x16\x03garbage\r\n\r\n")
                                            : (i % 5 == 1) ? std::string("GET / HTTP/1.1\r\nHost: x")
                                                           : std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
                conns.back().send_all(request, 1s);
            }
            std::this_thread::sleep_for(200ms);
        }
    });

    std::printf("%8s %10s %10s %6s %8s %8s %8s\n", "seconds", "rss_kib", "peak_kib", "fds", "opens", "errors",
                "answers");
    const auto start = std::chrono::steady_clock::now();
    long first_rss = 0;
    for (auto next = start;; next += 10s) {
        std::this_thread::sleep_until(next);
        const auto t = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        const std::string log = s.log();
        const long rss = probe::rss_kib(s.service.pid);
        const int fds = s.quiet_fds();
        std::printf("%8lld %10ld %10ld %6d %8zu %8zu %8d\n", static_cast<long long>(t.count()), rss,
                    probe::peak_rss_kib(s.service.pid), fds, occurrences(log, "Serial port opened successfully"),
                    occurrences(log, "Serial read error: "), s.answers.load());
        std::fflush(stdout);
        if (t >= 30s && first_rss == 0) first_rss = rss;
        if (t >= length) break;
        ASSERT_TRUE(s.service.running()) << s.service.err();
    }
    crowding = false;
    crowd.join();
    // The crowd's connections are gone once their deadlines pass; compare
    // at a moment the port is open, as it was at the start.
    auto port_open = [&] {
        const std::string log = s.log();
        return occurrences(log, "Serial port opened successfully") == occurrences(log, "Serial read error: ") + 1;
    };
    wait_until([&] { return port_open() && s.quiet_fds() == quiet_fds; }, 15s);
    EXPECT_TRUE(port_open());
    EXPECT_EQ(s.quiet_fds(), quiet_fds);
    if (first_rss > 0) {
        EXPECT_LE(probe::rss_kib(s.service.pid), first_rss + 2 * rss_noise_kib);
    }
    EXPECT_EQ(s.bad_answers, 0) << s.first_bad;
    EXPECT_EQ(occurrences(s.log(), "Unexpected error: "), 0u);
}

}  // namespace
