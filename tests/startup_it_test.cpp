// The real executable, installed in a temp dir with its own config.txt and
// started from another working directory.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>

#include "harness.hpp"
#include "proc_probe.hpp"

namespace {

using namespace harness;

TEST(Startup, ServesTheWeightFromAnotherWorkingDirectory) {
    // No serial keys and no "ParserAlgorithm": the HTTP side needs neither.
    service_dir dir;
    dir.write_config(config().port(dir.port).set("Unknown", {1, 2}));
    child service = dir.start_ready();

    auto r = http_client::get(dir.port);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"weight":0,"sensor1":1,"sensor2":1})");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");

    auto q = http_client::get(dir.port, "/?ignored=1");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->body, r->body);

    struct {
        const char* method;
        const char* target;
        int status;
    } others[] = {
        {"GET", "/weight", 404}, {"GET", "/index.html", 404}, {"POST", "/", 405},
        {"PUT", "/", 405},       {"DELETE", "/", 405},        {"HEAD", "/", 200},
    };
    for (const auto& o : others) {
        SCOPED_TRACE(std::string(o.method) + " " + o.target);
        auto reply = http_client::get(dir.port, o.target, o.method);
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
    // The same text reaches a console or the journal.
    EXPECT_NE(service.err().find(log), std::string::npos) << service.err();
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
        failure_case{"HostIPEmpty", "{\"HostIP\": \"\", \"Port\": %PORT%}", "\"HostIP\""},
        failure_case{"PortNegative", "{\"HostIP\": \"127.0.0.1\", \"Port\": -1}", "\"Port\""},
        failure_case{"BadAddress", "{\"HostIP\": \"127.0.0.300\", \"Port\": %PORT%}", "127.0.0.300"},
        failure_case{"AllowOriginNumber", "{\"HostIP\": \"127.0.0.1\", \"Port\": %PORT%, \"AllowOrigin\": 5}",
                     "\"AllowOrigin\""},
        failure_case{"AllowOriginNull", "{\"HostIP\": \"127.0.0.1\", \"Port\": %PORT%, \"AllowOrigin\": null}",
                     "\"AllowOrigin\""},
        // Browsers take one origin in the header, and refuse two.
        failure_case{"AllowOriginTwoInAString",
                     "{\"HostIP\": \"127.0.0.1\", \"Port\": %PORT%, \"AllowOrigin\": \"https://a https://b\"}",
                     "https://a https://b"},
        failure_case{"AllowOriginArrayWithAPath",
                     "{\"HostIP\": \"127.0.0.1\", \"Port\": %PORT%, \"AllowOrigin\": [\"https://a.example\", "
                     "\"https://b.example/till\"]}",
                     "https://b.example/till"},
        failure_case{"AllowOriginEmpty", "{\"HostIP\": \"127.0.0.1\", \"Port\": %PORT%, \"AllowOrigin\": \"\"}",
                     "\"AllowOrigin\""},
        // It would end the header line and start another.
        failure_case{"AllowOriginLineBreak",
                     "{\"HostIP\": \"127.0.0.1\", \"Port\": %PORT%, \"AllowOrigin\": \"a\\r\\nSet-Cookie: x\"}",
                     "\"AllowOrigin\""},
        // TEST-NET-1 is never an address of this machine: bind must fail.
        failure_case{"AddressNotLocal", "{\"HostIP\": \"192.0.2.1\", \"Port\": %PORT%}", "192.0.2.1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartupFailureLog, PortInUse) {
    probe::loopback_listener taken;
    ASSERT_TRUE(taken.ok());
    const int busy = taken.port;

    service_dir dir(config().port(busy).text());
    child service = dir.start();
    EXPECT_EQ(service.wait_exit(), 1);
    std::string log = read_file(dir.work / "error_log.txt");
    EXPECT_NE(log.find(std::to_string(busy)), std::string::npos) << log;
    EXPECT_NE(log.find("in use"), std::string::npos) << log;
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

TEST(StartupFailureLog, UnwritableErrorLogGivesTheReasonOfTheFailedWrite) {
    struct {
        const char* name;
        void (*make)(const fs::path&);
        const char* reason;
    } cases[] = {
        // Neither can be written, even by root.
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
        {"full disk", [](const fs::path& p) { fs::create_symlink("/dev/full", p); }, "No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_dir dir;  // no config.txt: the lookup leaves "no such file" in errno
        c.make(dir.work / "error_log.txt");
        child service = dir.start();
        EXPECT_EQ(service.wait_exit(), 1);
        const std::string err = service.err();
        EXPECT_NE(err.find(std::string("weightd: cannot write error_log.txt: ") + c.reason + "\n"), std::string::npos)
            << err;
        EXPECT_NE(err.find("config.txt: no such file"), std::string::npos) << err;  // the failure itself
    }
}

TEST(StartupFailureLog, ASymlinkedConfigNamesBothFilesAndTheSystemsReason) {
    service_dir dir;
    const fs::path link = dir.install / "config.txt";
    const fs::path target = dir.root.path / "etc" / "weightd.json";
    fs::create_directories(target.parent_path());
    struct {
        const char* name;
        std::function<void()> make;
        std::string first_line;
    } cases[] = {
        {"link to a file without HostIP",
         [&] {
             write_file(target, "{\"Port\": 1}");
             fs::create_symlink(target, link);
         },
         link.string() + " -> " + target.string() + " has no \"HostIP\" key"},
        {"dangling link", [&] { fs::create_symlink(target, link); },
         "cannot read " + link.string() + " -> " + target.string() + ": no such file"},
        {"loop",
         [&] {
             fs::create_symlink("loop", link);
             fs::create_symlink("config.txt", dir.install / "loop");
         },
         "cannot read " + link.string() + " -> " + (dir.install / "loop").string() +
             ": Too many levels of symbolic links"},
        // Read to a bound, not until memory runs out.
        {"link to an endless device", [&] { fs::create_symlink("/dev/zero", link); },
         link.string() + " -> /dev/zero is larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(link);
        fs::remove(dir.install / "loop");
        fs::remove(target);
        c.make();
        child service = dir.start();
        EXPECT_EQ(service.wait_exit(), 1);
        const std::string log = read_file(dir.work / "error_log.txt");
        EXPECT_EQ(log.substr(0, log.find('\n')), c.first_line) << log;
    }
}

TEST(StartupFailureLog, HugeValuesAreShortenedInEveryErrorText) {
    const std::string huge(1 << 20, 'x');
    struct {
        const char* name;
        std::string config;  // %PORT% replaced
        const char* has;
    } cases[] = {
        {"HostIP", "{\"HostIP\": \"" + huge + "\", \"Port\": %PORT%}", "\"HostIP\""},
        {"Port", "{\"HostIP\": \"127.0.0.1\", \"Port\": \"" + huge + "\"}", "\"Port\""},
        {"unterminated string", "{\"HostIP\": \"127.0.0.1\", \"Port\": \"" + huge, "line 1, column"},
        {"number too large", "{\"HostIP\": \"127.0.0.1\", \"Port\": 1" + std::string(1 << 20, '0') + "}",
         "number overflow"},
        {"unresolvable host name", "{\"HostIP\": \"" + std::string(200, 'h') + ".invalid\", \"Port\": %PORT%}",
         ".invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_dir dir;
        std::string text = c.config;
        if (auto at = text.find("%PORT%"); at != std::string::npos) text.replace(at, 6, std::to_string(dir.port));
        dir.write_config(text);
        child service = dir.start();
        EXPECT_EQ(service.wait_exit(), 1);
        const std::string log = read_file(dir.work / "error_log.txt");
        EXPECT_LT(log.size(), 2000u) << log;
        EXPECT_LT(service.err().size(), 2000u);
        EXPECT_NE(log.find(c.has), std::string::npos) << log;
    }

    // The reader's entries, written once a second for as long as it runs.
    for (const char* key : {"ComPort", "Parity"}) {
        SCOPED_TRACE(key);
        service_dir dir;
        dir.write_config(config().port(dir.port).com_port("/dev/weightd-absent").alg("ALG3").set(key, "/dev/" + huge));
        child service = dir.start_ready();
        ASSERT_TRUE(wait_until([&] { return occurrences(read_file(dir.work / "serial_log.txt"), "\n") >= 2; }));
        const std::string log = read_file(dir.work / "serial_log.txt");
        EXPECT_NE(log.find(std::string("Serial open failed: ")), std::string::npos) << log.substr(0, 2000);
        EXPECT_LT(log.size(), 1000u) << log.substr(0, 2000);
    }
}

class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, EndsWithSuccess) {
    // The reader is kept busy retrying an absent device, so the process
    // ends while that thread is mid-turn.
    service_dir dir;
    dir.write_config(config().port(dir.port).com_port((dir.root.path / "absent").string()).alg("ALG3"));
    child service = dir.start_ready();
    ASSERT_TRUE(http_client::get(dir.port));
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir.work / "serial_log.txt"); }));
    service.signal(GetParam());
    EXPECT_TRUE(stopped_cleanly(service));
    // The absent device is said once, however often the open was retried.
    const std::string err = service.err();
    EXPECT_EQ(occurrences(err, "\n"), 2u) << err;
    EXPECT_NE(err.find("weightd: listening on http://127.0.0.1:" + std::to_string(dir.port) + "/\n"), std::string::npos)
        << err;
    EXPECT_EQ(occurrences(err, "weightd: serial port open failed: "), 1u) << err;
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

}  // namespace
