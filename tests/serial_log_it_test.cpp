// The serial log under faults that pass or that are the file's own: a full
// disk, a file size limit, a full log that cannot be set aside, a FIFO or a
// device at its name.  The service on a pseudo-terminal scale goes on
// reading through each; the entries it cannot write are skipped, counted in
// /status and said once on standard error, and the log never grows past its
// size.  Writing resumes once the fault is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "frames.hpp"
#include "harness.hpp"

namespace {

using namespace harness;
using json = nlohmann::json;

constexpr std::size_t log_size = 10u << 20;  // where the service sets the log aside

class SerialLog : public testing::Test {
protected:
    json status() const {
        const auto r = http_client::get(dir.port, "/status");
        return r ? json::parse(r->body, nullptr, false) : json();
    }
    // A count in /status ("/dropped/log_entries"), 0 if it has none.
    std::uint64_t number(const std::string& pointer) const {
        const json s = status();
        const json::json_pointer at(pointer);
        return s.is_object() && s.contains(at) && s[at].is_number_unsigned() ? s[at].get<std::uint64_t>() : 0;
    }
    std::uint64_t dropped(const std::string& what) const { return number("/dropped/" + what); }
    bool reader_running() const {
        const json s = status();
        return s.is_object() && s["reader"] == "running";
    }
    // The service's working directory as the service sees it (its own
    // mount of a small file system, where it has one).
    fs::path work() const { return "/proc/" + std::to_string(service.pid) + "/cwd"; }
    std::string serial_log() const { return read_file(work() / "serial_log.txt"); }
    void start_with_scale() {
        dir.write_config(config().port(dir.port).com_port(scale.port()).alg("ALG3"));
        service = dir.start_ready();
    }
    // The scale goes away and comes back, which the reader logs as a read
    // error, open failures and an open; then a weight comes through.
    void unplug_and_replug(unsigned long long weight) {
        scale.unplug();
        ASSERT_TRUE(wait_until([&] { return number("/counts/open_failures") >= 1; })) << service.err();
        scale.plug();
        scale.send(frame(weight));
        ASSERT_TRUE(wait_for_weight(dir.port, weight)) << service.err();
    }
    // Every line of the log is the start of an entry: none was cut short.
    static void expect_whole_entries(const std::string& log) {
        std::size_t at = 0;
        while (at < log.size()) {
            EXPECT_EQ(log.compare(at, 7, "Serial "), 0) << log.substr(at, 80);
            at = log.find('\n', at);
            if (at == std::string::npos) break;
            ++at;
        }
        if (!log.empty()) {
            EXPECT_EQ(log.back(), '\n');
        }
    }

    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    child service;
};

// A write that fails for want of space passes once space is made: the
// entry is skipped, said once, counted, and the weight keeps coming.  Each
// case starts the service its own way and can fill and free its space.
TEST_F(SerialLog, AnEntryThatFindsNoSpaceIsSkippedAndReadingGoesOn) {
    struct space_case {
        const char* name;
        const char* reason;  // the system's words on standard error
        std::function<child(const service_dir&)> start;
        std::function<void(const fs::path&)> fill, make_room;
    };
    const std::string weightd = (dir.install / "weightd").string();
    const space_case cases[] = {
        // A limit on file sizes: writes past it fail with EFBIG (and, unless
        // ignored, a signal that ends the process).
        {"a file size limit", "File too large",
         [&](const service_dir& d) {
             return spawn({"/usr/bin/prlimit", "--fsize=65536", weightd}, d.work);
         },
         [](const fs::path& work) { write_file(work / "serial_log.txt", std::string(65535, 'x') + "\n"); },
         [](const fs::path& work) { fs::remove(work / "serial_log.txt"); }},
        // A file system of its own, 1 MiB, mounted over the working
        // directory in a mount namespace of the service's own (a user
        // namespace too where the test is not root).
        {"a full file system", "No space left on device",
         [&](const service_dir& d) {
             std::vector<std::string> argv = {"/usr/bin/unshare", "--mount"};
             if (::geteuid() != 0) argv.push_back("--map-root-user");
             for (const char* a : {"/bin/sh", "-c",
                                   "mount -t tmpfs -o size=1m,mode=0777 weightd-log \"$1\" || exit 77; "
                                   "cd \"$1\" && exec \"$2\"",
                                   "sh"}) {
                 argv.emplace_back(a);
             }
             argv.push_back(d.work.string());
             argv.push_back(weightd);
             return spawn(argv, d.work);
         },
         [](const fs::path& work) {
             // Freed first, so the next entry needs a page the filler takes.
             fs::remove(work / "serial_log.txt");
             const int fd = ::open((work / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
             ASSERT_GE(fd, 0);
             const std::string chunk(64 * 1024, 'f');
             ssize_t n = 0;
             while ((n = ::write(fd, chunk.data(), chunk.size())) > 0) {}
             EXPECT_EQ(errno, ENOSPC);
             ::close(fd);
         },
         [](const fs::path& work) { fs::remove(work / "filler"); }},
    };
    const int configured_port = dir.port;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = child();
        fs::remove(dir.work / "serial_log.txt");
        scale.plug();
        dir.write_config(config().port(configured_port).com_port(scale.port()).alg("ALG3"));
        service = c.start(dir);
        // The port as the service says it listens (the one configured, or
        // the system's choice for "Port": 0).
        const std::string listening = "listening on http://127.0.0.1:";
        ASSERT_TRUE(
            wait_until([&] { return service.err().find(listening) != std::string::npos || !service.running(); }));
        if (!service.running() && service.status == 77) {
            GTEST_SKIP() << "no mount namespace for a file system of the service's own: " << service.err();
        }
        ASSERT_TRUE(service.running()) << service.err();
        dir.port = std::stoi(service.err().substr(service.err().find(listening) + listening.size()));
        ASSERT_TRUE(wait_until([&] { return serial_log() == "Serial port opened successfully\n"; })) << service.err();

        ASSERT_NO_FATAL_FAILURE(c.fill(work()));
        ASSERT_NO_FATAL_FAILURE(unplug_and_replug(2));
        ASSERT_TRUE(wait_until([&] { return dropped("log_entries") >= 3; }))
            << "read error, open failure and open, skipped: " << status().dump();
        EXPECT_TRUE(reader_running()) << service.err();
        scale.send(frame(3));
        EXPECT_TRUE(wait_for_weight(dir.port, 3));

        c.make_room(work());
        scale.unplug();
        ASSERT_TRUE(wait_until([&] { return serial_log().find("Serial read error: ") != std::string::npos; }))
            << service.err();
        expect_whole_entries(serial_log());
        const std::string said = std::string("serial log entry skipped: ") + c.reason;
        EXPECT_EQ(occurrences(service.err(), said), 1u) << service.err();
        EXPECT_EQ(service.err().find("reader stopped"), std::string::npos) << service.err();
        EXPECT_TRUE(service.running());
    }
}

// A full log that cannot be set aside takes no more entries (so it stays
// at its size, its content kept), says so once and counts each failed
// attempt; once the obstacle is gone it is set aside whole as usual.
TEST_F(SerialLog, AFullLogThatCannotBeSetAsideStopsGrowing) {
    struct obstacle {
        const char* name;
        const char* reason;
        std::function<bool()> place;  // false: cannot be made here
        std::function<void()> remove;
    };
    const fs::path log = dir.work / "serial_log.txt", old_log = dir.work / "serial_log.1.txt";
    auto append_only = [&](bool on) {
        const int fd = ::open(log.c_str(), O_RDONLY);
        int flags = 0;
        bool done = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0) ::close(fd);
        return done;
    };
    const obstacle cases[] = {
        {"a directory at serial_log.1.txt", "Is a directory",
         [&] {
             fs::create_directory(old_log);
             write_file(old_log / "kept", "someone's file\n");
             return true;
         },
         [&] { fs::remove_all(old_log); }},
        // Needs the right to set the flag (root) and a file system that keeps it.
        {"an append-only log", "Operation not permitted", [&] { return append_only(true); },
         [&] { append_only(false); }},
    };
    std::string full;
    while (full.size() < log_size) full += "Serial open failed: an entry from last month\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = child();
        scale.plug();
        fs::remove_all(old_log);
        write_file(log, full);
        if (!c.place()) {
            std::cout << "skipped: " << c.name << " cannot be made here\n";
            continue;
        }
        struct removed_at_end {
            const std::function<void()>& remove;
            ~removed_at_end() { remove(); }
        } cleanup{c.remove};
        start_with_scale();
        ASSERT_TRUE(wait_until([&] { return dropped("log_rotation_failures") >= 1; })) << status().dump();
        scale.send(frame(4));
        EXPECT_TRUE(wait_for_weight(dir.port, 4));
        ASSERT_NO_FATAL_FAILURE(unplug_and_replug(5));
        EXPECT_TRUE(wait_until([&] { return dropped("log_rotation_failures") >= 4; })) << status().dump();
        const std::uint64_t failures = dropped("log_rotation_failures");
        EXPECT_GE(dropped("log_entries"), failures);
        const auto metrics = http_client::get(dir.port, "/metrics");
        ASSERT_TRUE(metrics);
        EXPECT_NE(metrics->body.find("\nweightd_log_rotation_failures_total " + std::to_string(failures) + "\n"),
                  std::string::npos)
            << metrics->body;
        EXPECT_EQ(fs::file_size(log), full.size());
        EXPECT_TRUE(reader_running()) << service.err();
        EXPECT_EQ(occurrences(service.err(), "cannot be set aside"), 1u) << service.err();
        EXPECT_NE(service.err().find(std::string("serial_log.1.txt: ") + c.reason), std::string::npos) << service.err();

        c.remove();
        scale.unplug();
        ASSERT_TRUE(wait_until([&] { return read_file(log).find("Serial read error: ") == 0; })) << service.err();
        EXPECT_EQ(read_file(old_log), full);
    }
}

// What is no regular file at the log's name is never opened to wait on nor
// written to: a FIFO nobody reads (an open for writing would wait for a
// reader), a FIFO someone reads, a device.  Each entry is skipped and
// counted, the refusal said once, and reading goes on; a regular file at
// the name is written again.
TEST_F(SerialLog, ANameThatIsNoRegularFileIsRefusedAndReadingGoesOn) {
    const fs::path log = dir.work / "serial_log.txt";
    int fifo_reader = -1;
    struct refusal {
        const char* name;
        const char* kind;
        std::function<void()> make;
    };
    const refusal cases[] = {
        {"a FIFO nobody reads", "a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
        {"a FIFO someone reads", "a FIFO",
         [&] {
             ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
             fifo_reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
             ASSERT_GE(fifo_reader, 0);
         }},
        // Writes to /dev/full fail for want of space, but it is a device:
        // refused as one, like /dev/null or a terminal.
        {"a link to /dev/full", "a character device", [&] { fs::create_symlink("/dev/full", log); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = child();
        fs::remove(log);
        scale.plug();
        c.make();
        start_with_scale();
        ASSERT_TRUE(wait_until([&] { return dropped("log_entries") >= 1; })) << status().dump();
        scale.send(frame(6));
        EXPECT_TRUE(wait_for_weight(dir.port, 6)) << status().dump();
        ASSERT_NO_FATAL_FAILURE(unplug_and_replug(7));
        EXPECT_GE(dropped("log_entries"), 3u);
        EXPECT_EQ(occurrences(service.err(), std::string("serial_log.txt is ") + c.kind + ", not a regular file"), 1u)
            << service.err();
        if (fifo_reader >= 0) {
            char got[64];
            EXPECT_LE(::read(fifo_reader, got, sizeof got), 0) << "the service wrote into the FIFO";
            ::close(fifo_reader);
            fifo_reader = -1;
        }

        fs::remove(log);
        scale.unplug();
        EXPECT_TRUE(wait_until([&] { return read_file(log).find("Serial read error: ") == 0; })) << service.err();
        EXPECT_TRUE(reader_running());
    }
}

}  // namespace
