// Port events on standard error, one line each, as the service says them:
// an absent device once and then once a period with its count (the hour
// shortened by the test-only WEIGHTD_TEST_REPEAT_MS), the open that ends
// the run with the repeats not said yet, and the close of an unplug.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "harness.hpp"

namespace {

using namespace harness;

TEST(PortEvents, AnAbsentScaleIsSaidOnceThenOncePerPeriodWithACount) {
    ::setenv("WEIGHTD_TEST_REPEAT_MS", "1000", 1);
    service_dir dir;
    pty_scale scale(dir.root.path / "scale", pty_scale::line::raw, false);
    dir.write_config(config().port(dir.port).com_port(scale.port()).alg("ALG3"));
    child service = dir.start_ready();
    ::unsetenv("WEIGHTD_TEST_REPEAT_MS");

    const std::string failed =
        "weightd: serial port open failed: " + scale.port() + ": cannot open: No such file or directory; retrying";
    ASSERT_TRUE(wait_until([&] { return occurrences(service.err(), " in the last hour)\n") >= 1; }, 5s))
        << service.err();
    std::string err = service.err();
    EXPECT_EQ(occurrences(err, failed + "\n"), 1u) << err;
    EXPECT_NE(err.find(failed + " (repeated "), std::string::npos) << err;

    scale.plug();
    const std::string opened = "weightd: serial port opened: " + scale.port() + " 9600 8N1\n";
    ASSERT_TRUE(wait_until([&] { return service.err().find(opened) != std::string::npos; })) << service.err();
    err = service.err();
    // The repeats since the last count, if any, just before the open.
    const std::size_t at = err.find(opened);
    const std::size_t line = err.rfind('\n', at - 2) + 1;
    const std::string before = err.substr(line, at - line);
    EXPECT_TRUE(before.rfind(failed, 0) == 0) << err;

    scale.unplug();
    ASSERT_TRUE(wait_until([&] { return occurrences(service.err(), failed + "\n") == 2; })) << service.err();
    err = service.err();
    const std::size_t closed = err.find("weightd: serial port closed: read error: ", at);
    ASSERT_NE(closed, std::string::npos) << err;
    EXPECT_LT(closed, err.rfind(failed + "\n")) << err;
    const std::string closed_line = err.substr(closed, err.find('\n', closed) - closed);
    EXPECT_EQ(closed_line.substr(closed_line.size() - 11), "; reopening") << err;
    // Whole lines only.
    for (std::size_t from = 0, nl; (nl = err.find('\n', from)) != std::string::npos; from = nl + 1) {
        EXPECT_EQ(err.compare(from, 9, "weightd: "), 0) << err.substr(from, nl - from);
    }
    service.signal(SIGTERM);
    EXPECT_TRUE(stopped_cleanly(service));
}

}  // namespace
