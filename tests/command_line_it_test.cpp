// The command line of the real executable: every argument form with its exit
// status and output, --config with a relative path (startup and the reader
// both read it), and the listening line on standard error, whole beside the
// reader's lines.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>
#include <sstream>

#include "harness.hpp"

namespace {

using namespace harness;

child run_with(const service_dir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), (dir.install / "weightd").string());
    return spawn(args, dir.work);
}

// Whatever the service would write in its working directory, besides the
// outputs the harness keeps there.
std::vector<std::string> written(const service_dir& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.work)) {
        const std::string name = e.path().filename().string();
        if (name != "weightd.stdout" && name != "weightd.stderr") names.push_back(name);
    }
    return names;
}

struct argument_case {
    std::vector<std::string> args;
    int status;
    const char* out_has;  // "" : standard output stays empty
    const char* err_has;  // "" : standard error stays empty
};

TEST(CommandLine, EveryFormHasItsStatusAndOutputAndStartsNothing) {
    const argument_case cases[] = {
        {{"--version"}, 0, "weightd ", ""},
        {{"--help"}, 0, "--check-config", ""},
        {{"--bogus"}, 2, "", "unknown argument --bogus"},
        {{""}, 2, "", "unknown argument \"\""},
        {{"-h"}, 2, "", "unknown argument -h"},
        {{"extra"}, 2, "", "unknown argument extra"},
        {{"--config"}, 2, "", "--config needs a path"},
        {{"--config="}, 2, "", "--config needs a path"},
        {{"--config", "a.json", "--config", "b.json"}, 2, "", "--config given twice"},
        {{"--check-config", "--check-config"}, 2, "", "--check-config given twice"},
        {{"--help", "--version"}, 2, "", "--help takes no other argument"},
        {{"--version", "--config", "a.json"}, 2, "", "--version takes no other argument"},
        {{"--check-config", "--bogus"}, 2, "", "unknown argument --bogus"},
        // The configuration names no "ComPort" for --detect to take.
        {{"--detect"}, 2, "", "--detect needs a DEVICE, or a \"ComPort\" string in"},
        {{"--detect", "COM9", "--detect"}, 2, "", "--detect given twice"},
        {{"--detect", "COM9", "--check-config"}, 2, "", "--detect and --check-config exclude each other"},
        {{"--listen-only"}, 2, "", "--listen-only goes with --detect"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += "[" + a + "] ";
        SCOPED_TRACE(shown);
        // A valid configuration: a usage error must not start the service.
        service_dir dir;
        dir.write_config(config().port(dir.port));
        child p = run_with(dir, c.args);
        EXPECT_EQ(p.wait_exit(), c.status);
        const std::string out = p.out(), err = p.err();
        if (*c.out_has) {
            EXPECT_NE(out.find(c.out_has), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
        if (*c.err_has) {
            EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        if (c.status == 2) {
            EXPECT_NE(err.find("Usage: weightd"), std::string::npos) << err;
        }
        EXPECT_EQ(written(dir), std::vector<std::string>{});
        EXPECT_EQ(err.find("weightd: listening on"), std::string::npos) << err;
    }
}

TEST(CommandLine, VersionIsOneLine) {
    service_dir dir;
    child p = run_with(dir, {"--version"});
    ASSERT_EQ(p.wait_exit(), 0);
    EXPECT_TRUE(std::regex_match(p.out(), std::regex("weightd [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << p.out();
}

TEST(CommandLine, HelpNamesEveryArgument) {
    service_dir dir;
    child p = run_with(dir, {"--help"});
    ASSERT_EQ(p.wait_exit(), 0);
    for (const char* a : {"--config PATH", "--check-config", "--version", "--help"}) {
        EXPECT_NE(p.out().find(a), std::string::npos) << a;
    }
}

TEST(CommandLine, RelativeConfigIsReadFromTheWorkingDirectoryByStartupAndReader) {
    // No config.txt beside the executable: only the given file can work.
    service_dir dir;
    const fs::path absent_device = dir.root.path / "no-scale-here";
    fs::create_directories(dir.work / "conf");
    write_file(dir.work / "conf" / "scale.json",
               config().port(dir.port).com_port(absent_device.string()).alg("ALG3").text());
    for (const auto& form :
         std::vector<std::vector<std::string>>{{"--config", "conf/scale.json"}, {"--config=conf/scale.json"}}) {
        SCOPED_TRACE(form.front());
        fs::remove(dir.work / "serial_log.txt");
        child service = run_with(dir, form);
        ASSERT_NE(listening_port(service), 0) << service.err();
        ASSERT_TRUE(service.running()) << service.err();
        // The reader read the same file: it tries the device named there.
        EXPECT_TRUE(wait_until([&] {
            return read_file(dir.work / "serial_log.txt").find(absent_device.string()) != std::string::npos;
        })) << read_file(dir.work / "serial_log.txt");
        service.signal(SIGTERM);
        EXPECT_TRUE(stopped_cleanly(service));
    }

    // A relative path that does not exist names the file it looked for.
    child missing = run_with(dir, {"--config", "conf/other.json"});
    EXPECT_EQ(missing.wait_exit(), 1);
    EXPECT_NE(missing.err().find((dir.work / "conf" / "other.json").string() + ": no such file"), std::string::npos)
        << missing.err();
}

TEST(CommandLine, ListeningLineNamesThePortTheSystemChose) {
    service_dir dir;
    dir.write_config(R"({"HostIP": "127.0.0.1", "Port": 0})");
    child service = dir.start();
    std::smatch m;
    const std::regex line("weightd: listening on http://127\\.0\\.0\\.1:([0-9]+)/\n");
    std::string err;
    ASSERT_TRUE(wait_until([&] {
        err = service.err();
        return std::regex_search(err, m, line);
    })) << err;
    EXPECT_EQ(occurrences(err, "listening"), 1u) << err;
    const int port = std::stoi(m[1]);
    EXPECT_NE(port, 0);
    auto r = http_client::get(port);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"weight":0,"sensor1":1,"sensor2":1})");
}

// The reader says why it publishes nothing (no "ParserAlgorithm", or one it
// does not know) at the moment the main thread writes the listening line:
// over many quick starts, a few side by side, every line of standard error
// is whole, never two run together or one cut by another.
TEST(CommandLine, ReaderLinesAndTheListeningLineNeverTearEachOther) {
    const std::regex whole(
        "weightd: listening on http://127\\.0\\.0\\.1:[0-9]+/|"
        "weightd: serial reader stopped: no \"ParserAlgorithm\" in the configuration|"
        "weightd: \"ParserAlgorithm\" \"ALG9\" is none of [A-Z0-9]+(, [A-Z0-9]+)*: no weight will be published|"
        "weightd: serial port open failed: .* has no \"ComPort\" key; retrying");
    constexpr int rounds = 10, side_by_side = 4;
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<service_dir>> dirs;
        std::vector<child> services;
        for (int i = 0; i < side_by_side; ++i) {
            dirs.push_back(std::make_unique<service_dir>());
            config c = config().port(0);
            if (i % 2 == 1) c.alg("ALG9");
            dirs.back()->write_config(c);
            services.push_back(dirs.back()->launch());
        }
        for (auto& service : services) {
            SCOPED_TRACE("round " + std::to_string(round) + ", service " + std::to_string(&service - &services[0]));
            // Every line (the unknown algorithm's reader also fails its
            // opens), then the stop.
            const std::size_t want = (&service - &services[0]) % 2 == 1 ? 3 : 2;
            EXPECT_TRUE(wait_until([&] { return occurrences(service.err(), "\n") >= want || !service.running(); }))
                << service.err();
            service.signal(SIGTERM);
            EXPECT_TRUE(stopped_cleanly(service));
            const std::string err = service.err();
            std::istringstream in(err);
            int lines = 0;
            for (std::string line; std::getline(in, line); ++lines) {
                EXPECT_EQ(line.rfind("weightd: ", 0), 0u) << err;
                EXPECT_TRUE(std::regex_match(line, whole)) << err;
            }
            EXPECT_EQ(static_cast<std::size_t>(lines), want) << err;
            EXPECT_EQ(occurrences(err, "weightd: listening on "), 1u) << err;
        }
    }
}

}  // namespace

namespace {

// Warnings of --check-config: a key no part reads, with the known key it
// most likely meant, and a device that is not there now.  The outcome is
// the same with them (0 here; the service ignores such keys).
TEST(CommandLine, CheckConfigWarnsOfUnknownKeysAndAnAbsentDeviceAndStillPasses) {
    struct warning_case {
        const char* key;
        const char* warning;  // "": none
    };
    const warning_case cases[] = {
        {"MQTTBroker", "warning: MQTTBroker: unknown key; did you mean MqttBroker?"},
        {"comport", "warning: comport: unknown key; did you mean ComPort?"},
        {"BaudRat", "warning: BaudRat: unknown key; did you mean BaudRate?"},
        {"PollIntervalMS", "warning: PollIntervalMS: unknown key; did you mean PollIntervalMs?"},
        {"Prity", "warning: Prity: unknown key; did you mean Parity?"},
        {"Colour", "warning: Colour: unknown key, ignored"},
        {"X", "warning: X: unknown key, ignored"},
        {"MqttTopic", ""},
    };
    temp_dir scale_dir;
    pty_scale scale(scale_dir.path / "scale");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        service_dir dir;
        dir.write_config(config().port(0).com_port(scale.port()).alg("ALG3").set(c.key, "scale/1"));
        child p = run_with(dir, {"--check-config"});
        EXPECT_EQ(p.wait_exit(), 0) << p.err();
        EXPECT_EQ(p.err(), std::string(c.warning) + (*c.warning ? "\n" : "") + "configuration OK\n");
    }

    // An absent device, and a problem beside a warning: the problem decides.
    service_dir dir;
    const std::string absent = (dir.root.path / "absent").string();
    dir.write_config(config().port(0).com_port(absent).alg("ALG3"));
    child p = run_with(dir, {"--check-config"});
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_EQ(p.err(), "warning: ComPort: " + absent +
                           " does not exist now (the service retries it every second)\nconfiguration OK\n");
    dir.write_config(config().port(0).com_port(scale.port()).alg("ALG5").set("Partiy", "N"));
    p = run_with(dir, {"--check-config"});
    EXPECT_EQ(p.wait_exit(), 1) << p.err();
    EXPECT_EQ(p.err().rfind("warning: Partiy: unknown key; did you mean Parity?\nweightd: ", 0), 0u) << p.err();
}

// A poll command without the framing its protocol's commands have: the
// scale would not take it.  A warning, the outcome unchanged.
TEST(CommandLine, CheckConfigWarnsOfAPollCommandWithoutItsProtocolsFraming) {
    struct poll_case {
        const char* algorithm;
        const char* poll;
        const char* warning;  // "": none
    };
    const poll_case cases[] = {
        {"SICS", "SI",
         "warning: \"PollCommand\" \"SI\" lacks the CR LF that ends SICS commands; the scale "
         "would not take it"},
        {"SICS", "SI\r",
         "warning: \"PollCommand\" \"SI\\r\" lacks the CR LF that ends SICS commands; the scale "
         "would not take it"},
        {"SICS", "SIR\r\nSI\r\n", ""},
        {"SMA", "W",
         "warning: \"PollCommand\" \"W\" lacks the LF that starts and the CR that ends SMA commands; the "
         "scale would not take it"},
        {"SMA", "\nW",
         "warning: \"PollCommand\" \"\\nW\" lacks the CR that ends SMA commands; the scale "
         "would not take it"},
        {"SMA", "\nW\r", ""},
        {"TOLEDO", "P", ""},
        {"ALG3", "P", ""},
    };
    temp_dir scale_dir;
    pty_scale scale(scale_dir.path / "scale");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " " + c.poll);
        service_dir dir;
        dir.write_config(config().port(0).com_port(scale.port()).alg(c.algorithm).set("PollCommand", c.poll));
        child p = run_with(dir, {"--check-config"});
        EXPECT_EQ(p.wait_exit(), 0) << p.err();
        EXPECT_EQ(p.err(), std::string(c.warning) + (*c.warning ? "\n" : "") + "configuration OK\n");
    }
}

// "CommandToken" on plain HTTP: warned of where other machines would see
// it, never shown, whatever --check-config says.
TEST(CommandLine, CheckConfigWarnsOfACommandTokenOnPlainHttpOffLoopbackAndNeverShowsIt) {
    const std::string token = "Zq7-never.shown_anywhere";
    const std::string warning =
        "warning: \"CommandToken\" is set, and \"HostIP\" \"0.0.0.0\" serves plain HTTP to "
        "other machines: the token would cross the network in clear; set "
        "\"TlsCertificate\" and \"TlsKey\" for HTTPS, or listen on 127.0.0.1\n";
    struct token_case {
        const char* host;
        std::string token;
        int status;
        std::string err;
    };
    const token_case cases[] = {
        {"0.0.0.0", token, 0, warning + "configuration OK\n"},
        {"127.0.0.1", token, 0, "configuration OK\n"},
        {"127.0.0.1", token.substr(0, 15), 1, "  \"CommandToken\" must be 16 to 1024 characters long\n"},
        {"127.0.0.1", token + " ", 1,
         "  \"CommandToken\" may hold only letters, digits and - . _ ~ + / = (a Bearer token sends nothing else)\n"},
    };
    temp_dir scale_dir;
    pty_scale scale(scale_dir.path / "scale");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.token);
        service_dir dir;
        dir.write_config(config().host(c.host).port(0).com_port(scale.port()).alg("ALG3").set("CommandToken", c.token));
        child p = run_with(dir, {"--check-config"});
        EXPECT_EQ(p.wait_exit(), c.status) << p.err();
        const std::string err = p.err();
        EXPECT_EQ(err.substr(err.size() - std::min(err.size(), c.err.size())), c.err);
        EXPECT_EQ(err.find(token.substr(0, 12)), std::string::npos) << err;
        EXPECT_EQ(p.out(), "");
    }
}

// Every key README.md's table of config.txt documents is one the check
// knows, so a key added to the service and its manual but not to the list
// of known keys is caught here rather than warned of in the field.
TEST(CommandLine, CheckConfigKnowsEveryDocumentedKey) {
    const fs::path readme = fs::path(METRICS_CHECK).parent_path().parent_path() / "README.md";
    const std::string text = read_file(readme);
    // The table of keys: from its head to the first line that is no row.
    const std::size_t from = text.find("\n| Key | Type | Meaning |");
    ASSERT_NE(from, std::string::npos) << readme;
    const std::size_t to = text.find("\n\n", from);
    config c = config();
    std::istringstream in(text.substr(from, to - from));
    std::size_t keys = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        const std::string cell = line.substr(1, line.find('|', 1) - 1);
        for (std::size_t at = cell.find('`'); at != std::string::npos;
             at = cell.find('`', cell.find('`', at + 1) + 1)) {
            c.set(cell.substr(at + 1, cell.find('`', at + 1) - at - 1), 1);
            ++keys;
        }
    }
    EXPECT_GE(keys, 17u);
    service_dir dir;
    dir.write_config(c);
    child p = run_with(dir, {"--check-config"});
    p.wait_exit();
    EXPECT_EQ(p.err().find("unknown key"), std::string::npos) << p.err();
}

}  // namespace
