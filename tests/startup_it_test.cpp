// The real executable, installed in a temp dir with its own config.txt and
// started from another working directory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "harness.hpp"

namespace {

using namespace harness;

TEST(Startup, ServesTheWeightFromAnotherWorkingDirectory) {
    // No serial keys and no "ParserAlgorithm": the HTTP side needs neither.
    service_dir dir;
    dir.write_config(config().port(dir.port).set("Unknown", {1, 2}));
    child service = dir.start_ready();

    auto r = http::get(dir.port);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"weight":0,"sensor1":1,"sensor2":1})");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");

    auto q = http::get(dir.port, "/?ignored=1");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->body, r->body);

    struct { const char* method; const char* target; int status; } others[] = {
        {"GET", "/weight", 404}, {"GET", "/index.html", 404}, {"POST", "/", 405},
        {"PUT", "/", 405},       {"DELETE", "/", 405},        {"HEAD", "/", 405},
    };
    for (const auto& o : others) {
        SCOPED_TRACE(std::string(o.method) + " " + o.target);
        auto reply = http::get(dir.port, o.target, o.method);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, o.status);
        EXPECT_LT(reply->body.size(), 100u);
        EXPECT_EQ(reply->header("Access-Control-Allow-Origin"), "*");
    }

    EXPECT_TRUE(service.running());
    EXPECT_FALSE(fs::exists(dir.work / "error_log.txt"));
    EXPECT_FALSE(fs::exists(dir.install / "error_log.txt"));
    EXPECT_EQ(service.out(), "");  // no access log, no startup chatter
}

struct failure_case {
    const char* name;
    const char* config;  // nullptr: no config.txt at all; "%PORT%" is replaced
    const char* first_line_has;
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class StartupFailure : public testing::TestWithParam<failure_case> {};

TEST_P(StartupFailure, WritesTheErrorLogAndExitsWithFailure) {
    const failure_case& c = GetParam();
    service_dir dir;
    if (c.config) {
        std::string text = c.config;
        auto at = text.find("%PORT%");
        if (at != std::string::npos) text.replace(at, 6, std::to_string(dir.port));
        dir.write_config(text);
    }
    child service = dir.start();
    auto status = service.wait_exit();
    ASSERT_TRUE(status) << "still running";
    EXPECT_EQ(*status, 1);

    std::string log = read_file(dir.work / "error_log.txt");
    std::string first = log.substr(0, log.find('\n'));
    EXPECT_NE(first.find(c.first_line_has), std::string::npos) << log;
    EXPECT_GE(std::count(log.begin(), log.end(), '\n'), 3) << log;
    EXPECT_EQ(log.back(), '\n');
    EXPECT_EQ(service.out(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Classes, StartupFailure,
    testing::Values(
        failure_case{"MissingFile", nullptr, "config.txt"},
        failure_case{"InvalidJson", "{\"HostIP\": \"127.0.0.1\",\n \"Port\": }", "line 2, column"},
        failure_case{"EmptyFile", "", "config.txt"},
        failure_case{"TopLevelArray", "[{\"HostIP\": \"127.0.0.1\"}]", "JSON object"},
        failure_case{"MissingHostIP", "{\"Port\": %PORT%}", "\"HostIP\""},
        failure_case{"MissingPort", "{\"HostIP\": \"127.0.0.1\"}", "\"Port\""},
        failure_case{"HostIPNotString", "{\"HostIP\": 127, \"Port\": %PORT%}", "\"HostIP\""},
        failure_case{"PortTooLarge", "{\"HostIP\": \"127.0.0.1\", \"Port\": 70000}", "70000"},
        failure_case{"PortFraction", "{\"HostIP\": \"127.0.0.1\", \"Port\": 80.5}", "80.5"},
        failure_case{"PortString", "{\"HostIP\": \"127.0.0.1\", \"Port\": \"8080\"}", "\"Port\""},
        failure_case{"PortNegative", "{\"HostIP\": \"127.0.0.1\", \"Port\": -1}", "\"Port\""},
        failure_case{"BadAddress", "{\"HostIP\": \"127.0.0.300\", \"Port\": %PORT%}", "127.0.0.300"},
        // TEST-NET-1 is never an address of this machine: bind must fail.
        failure_case{"AddressNotLocal", "{\"HostIP\": \"192.0.2.1\", \"Port\": %PORT%}", "192.0.2.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupFailureLog, PortInUse) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int busy = ntohs(a.sin_port);

    service_dir dir(config().port(busy).text());
    child service = dir.start();
    EXPECT_EQ(service.wait_exit(), 1);
    std::string log = read_file(dir.work / "error_log.txt");
    EXPECT_NE(log.find(std::to_string(busy)), std::string::npos) << log;
    EXPECT_NE(log.find("in use"), std::string::npos) << log;
    ::close(fd);
}

TEST(StartupFailureLog, SecondFailureReplacesTheFirstAndSuccessKeepsIt) {
    service_dir dir;
    EXPECT_EQ(dir.start().wait_exit(), 1);  // no config.txt
    dir.write_config("{\"Port\": 1}");
    EXPECT_EQ(dir.start().wait_exit(), 1);
    std::string log = read_file(dir.work / "error_log.txt");
    EXPECT_NE(log.find("\"HostIP\""), std::string::npos) << log;
    EXPECT_EQ(log.find("no such file"), std::string::npos) << log;

    dir.write_config(config().port(dir.port));
    child service = dir.start_ready();
    ASSERT_TRUE(service.running());
    EXPECT_EQ(read_file(dir.work / "error_log.txt"), log);
}

TEST(StartupFailureLog, UnwritableErrorLogIsReportedOnStandardError) {
    service_dir dir;  // no config.txt
    fs::create_directory(dir.work / "error_log.txt");  // cannot be opened for writing, even by root
    child service = dir.start();
    auto status = service.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    std::string err = service.err();
    EXPECT_NE(err.find("error_log.txt"), std::string::npos) << err;
    EXPECT_NE(err.find("config.txt"), std::string::npos) << err;  // the original failure is not lost
}

class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsWithSuccess) {
    // The reader is kept busy retrying an absent device, so the process
    // ends while that thread is mid-turn.
    service_dir dir;
    dir.write_config(config().port(dir.port).com_port((dir.root.path / "absent").string()).alg("ALG3"));
    child service = dir.start_ready();
    ASSERT_TRUE(http::get(dir.port));
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir.work / "serial_log.txt"); }));
    service.signal(GetParam());
    EXPECT_EQ(service.wait_exit(5s), 0);
    EXPECT_EQ(service.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

}  // namespace
