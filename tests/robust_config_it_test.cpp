// Every class of rejected configuration value against the real executable,
// with its documented outcome: a bad HostIP/Port ends startup with the
// error log; a bad serial value only makes the open attempts fail, once a
// second, while HTTP answers; whole numbers written with ".0" are accepted.
// The classes the startup and reader suites already cover are not repeated.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using namespace harness;

struct startup_case {
    const char* name;
    std::string config;  // "%PORT%" is replaced
    const char* first_line_has;
};

// Rejected values of "HostIP" and "Port" and of the file as a whole.
const startup_case startup_cases[] = {
    // clang-format off
    {"top-level string", R"("HostIP")", "JSON object"},
    {"top-level number", "8080", "JSON object"},
    {"top-level null", "null", "JSON object"},
    {"HostIP null", R"({"HostIP": null, "Port": %PORT%})", "\"HostIP\""},
    {"HostIP array", R"({"HostIP": ["127.0.0.1"], "Port": %PORT%})", "\"HostIP\""},
    {"HostIP object", R"({"HostIP": {}, "Port": %PORT%})", "\"HostIP\""},
    {"HostIP bool", R"({"HostIP": true, "Port": %PORT%})", "\"HostIP\""},
    {"HostIP empty", R"({"HostIP": "", "Port": %PORT%})", "\"HostIP\""},
    {"HostIP lower-case key", R"({"hostip": "127.0.0.1", "Port": %PORT%})", "\"HostIP\""},
    {"HostIP with a NUL", R"({"HostIP": "127.0.0.1\u0000x", "Port": %PORT%})", "\"HostIP\" cannot hold U+0000"},
    {"Port bool", R"({"HostIP": "127.0.0.1", "Port": true})", "\"Port\""},
    {"Port null", R"({"HostIP": "127.0.0.1", "Port": null})", "\"Port\""},
    {"Port array", R"({"HostIP": "127.0.0.1", "Port": [8080]})", "\"Port\""},
    {"Port 8.5", R"({"HostIP": "127.0.0.1", "Port": 8.5})", "8.5"},
    {"Port \"8\"", R"({"HostIP": "127.0.0.1", "Port": "8"})", "\"Port\""},
    {"Port huge", R"({"HostIP": "127.0.0.1", "Port": 1e300})", "\"Port\""},
};
// clang-format on

TEST(ConfigMatrix, EveryRejectedHostOrPortClassEndsStartupWithTheErrorLog) {
    const auto& cases = startup_cases;
    struct run {
        std::unique_ptr<service_dir> dir;
        child service;
    };
    std::vector<run> runs;
    for (const auto& c : cases) {
        auto dir = std::make_unique<service_dir>();
        std::string text = c.config;
        if (auto at = text.find("%PORT%"); at != std::string::npos) text.replace(at, 6, std::to_string(dir->port));
        dir->write_config(text);
        child service = dir->launch();  // all at once: none is meant to listen
        runs.push_back({std::move(dir), std::move(service)});
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(runs[i].service.wait_exit(), 1);
        std::string log = read_file(runs[i].dir->work / "error_log.txt");
        EXPECT_NE(log.substr(0, log.find('\n')).find(cases[i].first_line_has), std::string::npos) << log;
        EXPECT_GE(occurrences(log, "\n"), 3u) << log;
        EXPECT_EQ(log.find('\0'), std::string::npos) << "a raw NUL in the log";
        EXPECT_FALSE(fs::exists(runs[i].dir->work / "serial_log.txt"));
    }
}

struct serial_case {
    const char* key;
    const char* value;  // JSON text, "" removes the key; %DEVICE% is the valid "ComPort"
    const char* log_has;
};

// Valid settings for the device, with the case's member replaced or removed.
config with_case(const config& valid, const serial_case& c) {
    config s = valid;
    std::string value = c.value;
    if (auto at = value.find("%DEVICE%"); at != std::string::npos) {
        value.replace(at, 8, valid.json()["ComPort"].get<std::string>());
    }
    if (!value.empty())
        s.set(c.key, nlohmann::json::parse(value));
    else
        s.erase(c.key);
    return s;
}

// One byte more than a command may hold.
const std::string command_too_long = "\"" + std::string(65, 'x') + "\"";

// Rejected serial values: each only fails the opens.
const serial_case serial_cases[] = {
    // clang-format off
    {"ComPort", "", "\"ComPort\""},
    {"ComPort", "3", "\"ComPort\""},
    {"ComPort", "null", "\"ComPort\""},
    {"ComPort", R"(["/dev/ttyS0"])", "\"ComPort\""},
    {"ComPort", R"("/dev/no-such-scale")", "/dev/no-such-scale"},
    // Cut short at the NUL it would be the scale.
    {"ComPort", R"("%DEVICE%\u0000x")", "\"ComPort\" cannot hold U+0000"},
    {"BaudRate", "", "\"BaudRate\""},
    {"BaudRate", R"("9600")", "\"BaudRate\""},
    {"BaudRate", "9600.5", "\"BaudRate\""},
    {"BaudRate", "true", "\"BaudRate\""},
    {"BaudRate", "0", "\"BaudRate\""},
    {"BaudRate", "-9600", "\"BaudRate\""},
    {"DataBits", "", "\"DataBits\""},
    {"DataBits", "8.5", "\"DataBits\""},
    {"DataBits", R"("8")", "\"DataBits\""},
    {"DataBits", "4", "\"DataBits\""},
    {"DataBits", "null", "\"DataBits\""},
    {"Parity", "", "\"Parity\""},
    {"Parity", R"("e")", "\"Parity\""},
    {"Parity", R"("o")", "\"Parity\""},
    {"Parity", R"("M")", "\"Parity\""},
    {"Parity", R"("")", "\"Parity\""},
    {"Parity", R"("None")", "\"Parity\""},
    {"Parity", "0", "\"Parity\""},
    {"StopBits", "", "\"StopBits\""},
    {"StopBits", "1.5", "\"StopBits\""},
    {"StopBits", "3", "\"StopBits\""},
    {"StopBits", "0", "\"StopBits\""},
    {"StopBits", "true", "\"StopBits\""},
    {"FlowControl", R"("RTSCTS")", "\"FlowControl\""},
    {"FlowControl", "true", "\"FlowControl\""},
    {"PollCommand", R"("")", "\"PollCommand\""},
    {"PollCommand", "5", "\"PollCommand\""},
    {"PollCommand", command_too_long.c_str(), "\"PollCommand\" must be at most 64 bytes, not 65"},
    {"PollCommand", R"("SI\u20ac")", "\"PollCommand\" can hold only U+0000-U+00FF"},
    {"PollIntervalMs", "49", "\"PollIntervalMs\""},
    {"PollIntervalMs", "60001", "\"PollIntervalMs\""},
    {"PollIntervalMs", R"("200")", "\"PollIntervalMs\""},
    {"ZeroCommand", R"("")", "\"ZeroCommand\""},
    {"TareCommand", "true", "\"TareCommand\""},
    {"ClearTareCommand", R"("C\u20ac")", "\"ClearTareCommand\" can hold only U+0000-U+00FF"},
    {"CommandTimeoutMs", "99", "\"CommandTimeoutMs\""},
    {"CommandTimeoutMs", "60001", "\"CommandTimeoutMs\""},
};
// clang-format on

TEST(ConfigMatrix, EveryRejectedSerialClassFailsEachOpenOnceASecondWhileHttpAnswers) {
    // One scale that is present and sending: only the bad value can stop
    // the open.  Nothing opens it, so all services may point at it.
    temp_dir scale_dir;
    const fs::path link = scale_dir.path / "scale";
    child scale = spawn({SCALE_SIM_EXE, "--link", link.string(), "--rate", "20", "--weight", "4242"}, scale_dir.path);
    ASSERT_TRUE(wait_until([&] { return fs::exists(link); }));

    const auto& cases = serial_cases;
    const config valid = config().com_port(link.string()).alg("ALG3");
    struct run {
        std::unique_ptr<service_dir> dir;
        child service;
    };
    std::vector<run> runs;
    // From before the first start: starting them all takes seconds in a
    // sanitizer build, and the first ones are retrying meanwhile.
    const auto started = std::chrono::steady_clock::now();
    for (const auto& c : cases) {
        auto dir = std::make_unique<service_dir>();
        dir->write_config(with_case(valid, c).port(dir->port));
        child service = dir->start();
        runs.push_back({std::move(dir), std::move(service)});
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].key) + " = " + (*cases[i].value ? cases[i].value : "(missing)"));
        const fs::path log_path = runs[i].dir->work / "serial_log.txt";
        EXPECT_TRUE(wait_until([&] { return occurrences(read_file(log_path), "Serial open failed: ") >= 3; }, 10s))
            << read_file(log_path);
        auto r = http_client::get(runs[i].dir->port);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, R"({"weight":0,"sensor1":1,"sensor2":1})");
        EXPECT_TRUE(runs[i].service.running());
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(std::string(cases[i].key) + " = " + (*cases[i].value ? cases[i].value : "(missing)"));
        const std::string log = read_file(runs[i].dir->work / "serial_log.txt");
        EXPECT_NE(log.find(cases[i].log_has), std::string::npos) << log;
        // Every entry is an open failure, none reports an open, and the
        // attempts are paced, not a retry storm.
        EXPECT_EQ(occurrences(log, "\n"), occurrences(log, "Serial open failed: ")) << log;
        EXPECT_EQ(log.find('\0'), std::string::npos) << "a raw NUL in the log";
        EXPECT_LE(occurrences(log, "Serial open failed: "), static_cast<std::size_t>(elapsed) + 3) << log;
        EXPECT_EQ(runs[i].service.out(), "");
    }
}

TEST(ConfigMatrix, WholeNumbersWrittenWithAFractionAreAccepted) {
    temp_dir scale_dir;
    const fs::path link = scale_dir.path / "scale";
    child scale = spawn({SCALE_SIM_EXE, "--link", link.string(), "--rate", "20", "--weight", "4242"}, scale_dir.path);
    ASSERT_TRUE(wait_until([&] { return fs::exists(link); }));
    service_dir dir;
    dir.write_config(config()
                         .set("Port", static_cast<double>(dir.port))
                         .com_port(link.string())
                         .set("BaudRate", 9600.0)
                         .set("DataBits", 8.0)
                         .set("Parity", "E")
                         .set("StopBits", 2.0)
                         .alg("ALG3"));
    child service = dir.start_ready();
    ASSERT_TRUE(service.running()) << read_file(dir.work / "error_log.txt");
    EXPECT_TRUE(wait_for_weight(dir.port, 4242)) << read_file(dir.work / "serial_log.txt");
    EXPECT_EQ(read_file(dir.work / "serial_log.txt"), "Serial port opened successfully\n");
}

TEST(ConfigMatrix, CheckConfigReportsEveryRejectedClassAndTouchesNothing) {
    auto check = [](const std::string& text, int status, const std::string& err_has) {
        service_dir dir;
        std::string t = text;
        if (auto at = t.find("%PORT%"); at != std::string::npos) t.replace(at, 6, std::to_string(dir.port));
        dir.write_config(t);
        child p = spawn({(dir.install / "weightd").string(), "--check-config"}, dir.work);
        EXPECT_EQ(p.wait_exit(), status);
        EXPECT_NE(p.err().find(err_has), std::string::npos) << p.err();
        EXPECT_EQ(p.err().find('\0'), std::string::npos) << "a raw NUL on standard error";
        EXPECT_EQ(p.out(), "");
        for (const auto& e : fs::directory_iterator(dir.work)) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "weightd.stdout" || name == "weightd.stderr") << name << " written";
        }
    };
    for (const auto& c : startup_cases) {
        SCOPED_TRACE(c.name);
        check(c.config, 1, c.first_line_has);
    }

    // The device need not exist: whether it opens is the reader's business.
    const config valid = config().port(0).com_port("/dev/weightd-check-absent").alg("ALG3");
    check(valid.text(), 0, "configuration OK\n");
    for (const auto& c : serial_cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + (*c.value ? c.value : "(missing)"));
        const bool opens_only = std::string(c.value).find("no-such-scale") != std::string::npos;
        check(with_case(valid, c).text(), opens_only ? 0 : 1, opens_only ? "configuration OK" : c.log_has);
    }
    // A command is bytes: U+0000-U+00FF are one each, up to 64.
    for (const std::string& command : {std::string("\\u00ff\\u0000\\r"), std::string(64, 'x')}) {
        SCOPED_TRACE("PollCommand = " + command);
        check(with_case(valid, {"PollCommand", ("\"" + command + "\"").c_str(), ""}).text(), 0, "configuration OK\n");
    }
    for (const char* algorithm : {"", R"("alg3")", R"("ALG5")", "3", "null"}) {
        SCOPED_TRACE(std::string("ParserAlgorithm = ") + algorithm);
        check(with_case(valid, {"ParserAlgorithm", algorithm, ""}).text(), 1, "\"ParserAlgorithm\"");
    }

    // Refused at start, so refused here: a browser would refuse the header.
    for (const char* origin :
         {R"("https://a https://b")", R"("https://a.example/")", R"(["https://a.example", "null"])"}) {
        SCOPED_TRACE(std::string("AllowOrigin = ") + origin);
        check(config(valid).set("AllowOrigin", nlohmann::json::parse(origin)).text(), 1, "\"AllowOrigin\"");
    }
    check(
        config(valid).set("AllowOrigin", nlohmann::json::array({"https://a.example", "http://b.example:8080"})).text(),
        0, "configuration OK\n");

    // Each problem on a line of its own, not only the first; the Mqtt* keys too.
    check(config(valid).host("").set("Port", "80").set("Parity", "M").set("StopBits", 3).erase("ComPort").text(), 1,
          "5 problems\n");
    check(config(valid)
              .set("MqttBroker", "a:b:c")
              .set("MqttTopic", "#")
              .set("MqttClientId", "")
              .set("MqttUsername", "\x01")
              .set("MqttPassword", 7)
              .text(),
          1, "5 problems\n");
}

// The bytes the scale receives are the command's characters one each.
TEST(ConfigCommand, CharactersUpToU00ffAreSentAsSingleBytes) {
    service_dir dir;
    pty_scale scale(dir.root.path / "scale");
    dir.write_config(config()
                         .port(dir.port)
                         .com_port(scale.port())
                         .alg("ALG3")
                         .set("PollCommand", "\u00ff\r")
                         .set("PollIntervalMs", 50));
    child service = dir.start_ready();
    std::string got;
    ASSERT_TRUE(wait_until([&] {
        char buf[64];
        const ssize_t n = ::read(scale.master(), buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
        return got.size() >= 6;
    })) << read_file(dir.work / "serial_log.txt");
    EXPECT_EQ(got.substr(0, 6), "\xff\r\xff\r\xff\r");
}

// What "FlowControl" says is what the port is set to, as the scale's end of
// the line sees it while the service holds it.  A pty keeps IXON, IXOFF
// and CRTSCTS as set (it carries no signals, but the flags stay).
TEST(ConfigCommand, FlowControlReachesThePort) {
    struct row {
        const char* flow;  // nullptr: the key left out
        tcflag_t iflag, cflag;
    };
    const row rows[] = {{nullptr, 0, 0}, {"none", 0, 0}, {"xonxoff", IXON | IXOFF, 0}, {"rtscts", 0, CRTSCTS}};
    struct run {
        std::unique_ptr<service_dir> dir;
        std::unique_ptr<pty_scale> scale;
        child service;
    };
    std::vector<run> runs;
    for (const row& r : rows) {
        auto dir = std::make_unique<service_dir>();
        // The kernel's own line has IXON: leaving it so would pass for "xonxoff".
        auto scale = std::make_unique<pty_scale>(dir->root.path / "scale", pty_scale::line::as_opened);
        config c = config().port(dir->port).com_port(scale->port()).alg("ALG3");
        if (r.flow) c.set("FlowControl", r.flow);
        dir->write_config(c);
        child service = dir->start();
        runs.push_back({std::move(dir), std::move(scale), std::move(service)});
    }
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(rows[i].flow ? rows[i].flow : "(left out)");
        const fs::path log = runs[i].dir->work / "serial_log.txt";
        ASSERT_TRUE(wait_until([&] {
            return read_file(log).find("Serial port opened successfully") != std::string::npos;
        })) << read_file(log);
        ASSERT_TRUE(runs[i].scale->listened_to());
        const termios t = runs[i].scale->line_settings();
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), rows[i].iflag);
        EXPECT_EQ(t.c_cflag & CRTSCTS, rows[i].cflag);
    }
}

// A string that reaches a system call (a device, an address, a file) or a
// log would be cut short at a NUL, or write one: every string key refuses
// it, by name.  The start refuses it alike (the HostIP and ComPort cases of
// the tables above).
TEST(ConfigMatrix, NoStringKeyTakesANul) {
    const std::pair<const char*, const char*> cases[] = {
        {"ComPort", "/dev/weightd-check-absent"},
        {"HostIP", "127.0.0.1"},
        {"Parity", "N"},
        {"FlowControl", "none"},
        {"TlsCertificate", "x.pem"},
        {"TlsKey", "x.pem"},
        {"MqttBroker", "localhost"},
        {"MqttTopic", "scales"},
        {"MqttClientId", "till"},
        {"MqttUsername", "till"},
        {"MqttPassword", "secret"},
        {"MqttCaFile", "ca.pem"},
        {"MqttCertificate", "client.pem"},
        {"MqttKey", "client.key"},
        {"MqttDiscovery", "homeassistant"},
    };
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key);
        service_dir dir;
        config c = config().port(0).com_port("/dev/weightd-check-absent").alg("ALG3");
        if (std::string(key).rfind("Tls", 0) == 0) c.set("TlsCertificate", "x.pem").set("TlsKey", "x.pem");
        dir.write_config(c.set(key, std::string(value) + '\0' + "x"));
        child p = spawn({(dir.install / "weightd").string(), "--check-config"}, dir.work);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_NE(p.err().find("\"" + std::string(key) + "\" cannot hold U+0000 (NUL)"), std::string::npos) << p.err();
        EXPECT_EQ(p.err().find('\0'), std::string::npos) << "a raw NUL on standard error";
    }
}

// A configuration that is a FIFO or a device has no size to look at first,
// and its end may never come: the service and the check give up on it alike.
TEST(ConfigFile, AFifoWhoseEndNeverComesFailsWithinFiveSeconds) {
    service_dir dir;
    const std::string weightd = (dir.install / "weightd").string();
    auto fifo = [&](const char* name) {
        const fs::path p = dir.work / name;
        EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
        return p.string();
    };
    const std::string silent = fifo("silent.fifo"), unfinished = fifo("unfinished.fifo"),
                      written = fifo("written.fifo"), for_service = fifo("service.fifo");
    // A writer that never closes, with half a configuration in the pipe.
    const int writer = ::open(unfinished.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "{\"HostIP\": ", 12), 12);
    // One that writes a whole configuration and closes.
    std::thread whole([&] { std::ofstream(written) << config().port(0).com_port("/dev/absent").alg("ALG3").text(); });

    const auto started = std::chrono::steady_clock::now();
    // Each in a directory of its own: the outputs are named after the program.
    temp_dir cwd[4];
    std::vector<child> checks;
    for (const auto& path : {silent, unfinished, written}) {
        checks.push_back(spawn({weightd, "--check-config", "--config", path}, cwd[checks.size()].path));
    }
    child service = spawn({weightd, "--config", for_service}, cwd[3].path);

    EXPECT_EQ(checks[2].wait_exit(2s), 0) << checks[2].err();
    // A reader, should the check not have come: the writer's open returns.
    if (int unblock = ::open(written.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); unblock >= 0) ::close(unblock);
    whole.join();
    for (child* c : {&checks[0], &checks[1], &service}) {
        EXPECT_EQ(c->wait_exit(8s), 1) << c->err();
        EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_NE(c->err().find("no end of file within 5 s"), std::string::npos) << c->err();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    EXPECT_NE(read_file(cwd[3].path / "error_log.txt").find("no end of file within 5 s"), std::string::npos);
    ::close(writer);
}

}  // namespace
