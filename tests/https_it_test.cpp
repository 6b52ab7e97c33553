// HTTPS on the service's port ("TlsCertificate", "TlsKey"): a CA made here
// with openssl signs the server's certificate (for 127.0.0.1 and
// localhost), and clients trust that CA alone.  Routes, the event stream and
// the page over TLS, pairs refused at start (FIFOs and devices among
// them), renewals taken without a restart (by content) or kept out (a
// FIFO), plain HTTP told to use HTTPS, a ClientHello a byte at a time, a
// client stalling in the handshake, a browser on an https
// page reading the service from another https origin, and the HTTPS
// module: loaded only with the keys, its failures, and no core of its own.
#include <gtest/gtest.h>

#include <netinet/tcp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "browser.hpp"
#include "harness.hpp"

namespace {

using namespace harness;
using namespace std::chrono_literals;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs a shell command (openssl), its output kept in dir/openssl.log.
void sh(const fs::path& dir, const std::string& command) {
    const std::string line = "(" + command + ") >>" + quoted(dir / "openssl.log") + " 2>&1";
    if (std::system(line.c_str()) != 0)
        throw std::runtime_error("failed: " + command + "\n" + read_file(dir / "openssl.log"));
}

// A CA of the test's own, and server certificates it signs.
struct test_ca {
    temp_dir dir;
    fs::path ca = dir.path / "ca.pem";

    test_ca() {
        sh(dir.path, "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                         quoted(dir.path / "ca.key") + " -out " + quoted(ca) + " -days 2 -subj /CN=weightd-test-ca");
    }

    // A certificate for 127.0.0.1 and localhost with that serial (hex) and
    // a key of its own, as name.pem and name.key.
    void issue(const std::string& name, const std::string& serial) const {
        const fs::path key = dir.path / (name + ".key"), csr = dir.path / (name + ".csr"), ext = dir.path / "san.ext";
        write_file(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
        sh(dir.path, "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + quoted(key) +
                         " -out " + quoted(csr) + " -subj /CN=localhost");
        sh(dir.path, "openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(ca) + " -CAkey " +
                         quoted(dir.path / "ca.key") + " -set_serial 0x" + serial + " -days 2 -extfile " + quoted(ext) +
                         " -out " + quoted(dir.path / (name + ".pem")));
    }
    fs::path pem(const std::string& name) const { return dir.path / (name + ".pem"); }
    fs::path key(const std::string& name) const { return dir.path / (name + ".key"); }

    // The base64 SHA-256 of the certificate's public key, as Chromium's
    // --ignore-certificate-errors-spki-list takes it.
    std::string spki_hash(const std::string& name) const {
        const fs::path out = dir.path / (name + ".spki");
        sh(dir.path, "openssl x509 -in " + quoted(pem(name)) +
                         " -pubkey -noout | openssl pkey -pubin -outform der | "
                         "openssl dgst -sha256 -binary | openssl base64 -A > " +
                         quoted(out));
        return read_file(out);
    }

    http_client::tls_options client() const { return {ca.string(), "127.0.0.1", {}}; }
};

config tls_config(const service_dir& d, const fs::path& certificate, const fs::path& key) {
    return config()
        .port(d.port)
        .com_port("/dev/null-no-scale")
        .alg("ALG3")
        .set("TlsCertificate", certificate.string())
        .set("TlsKey", key.string());
}

class Https : public testing::Test {
protected:
    void SetUp() override {
        if (!WEIGHTD_TLS) GTEST_SKIP() << "built without TLS";
        ca.issue("server", "1001");
        dir.write_config(tls_config(dir, ca.pem("server"), ca.key("server")).com_port(scale.port()));
    }
    void start() {
        service = dir.start_ready();
        ASSERT_TRUE(scale.wait_listener(5s));
    }
    test_ca ca;
    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    child service;
};

TEST_F(Https, RoutesAndTheEventStreamOverTls) {
    start();
    EXPECT_NE(service.err().find("listening on https://127.0.0.1:"), std::string::npos) << service.err();
    scale.send("\x02+00400kg\x03");

    // Keep-alive: several requests on one connection, as a till polls.
    http_client::connection c(dir.port, ca.client());
    ASSERT_TRUE(c.ok()) << c.tls_error();
    ASSERT_TRUE(wait_until([&] {
        auto r = c.request("GET", "/");
        return r && r->body == R"({"weight":400,"sensor1":1,"sensor2":1})";
    }));
    auto status = c.request("GET", "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(nlohmann::json::parse(status->body)["weight"], 400);
    auto head = c.request("HEAD", "/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(c.request("GET", "/nowhere")->status, 404);
    // A cached answer and a rendered one, larger than one TLS record.
    auto page = c.request("GET", "/ui");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("</html>"), std::string::npos);

    // The stream: the current weight, then each new one.
    http_client::event_stream events(dir.port, ca.client());
    ASSERT_TRUE(events.ok()) << events.conn().tls_error();
    EXPECT_EQ(events.head().status, 200);
    EXPECT_EQ(events.head().header("Content-Type"), "text/event-stream");
    auto weight_is = [](int w) {
        return [w](const http_client::event& e) {
            return e.name == "weight" && e.data.find("\"weight\":" + std::to_string(w) + ",") != std::string::npos;
        };
    };
    EXPECT_FALSE(events.until(weight_is(400), 3s).empty());
    for (int w : {401, 402}) {
        scale.send("\x02+00" + std::to_string(w) + "kg\x03");
        auto got = events.until(weight_is(w), 3s);
        ASSERT_FALSE(got.empty() || !weight_is(w)(got.back())) << "no weight " << w << " on the stream";
    }

    // A client that does not trust the CA (the system's store only) refuses.
    http_client::connection stranger(dir.port, {"/dev/null", "127.0.0.1", {}});
    EXPECT_FALSE(stranger.ok());

    // The TLS connection served through all this.
    EXPECT_EQ(c.request("GET", "/")->status, 200);
    // A clean stop with a TLS stream and a TLS keep-alive connection open.
    service.signal(SIGTERM);
    EXPECT_TRUE(stopped_cleanly(service));
}

TEST_F(Https, AWaitForASettledReadingIsAnsweredAndFreedOverTls) {
    start();
    scale.send("\x02US,GS,+0025.50kg\x03");
    {
        http_client::connection c(dir.port, ca.client());
        ASSERT_TRUE(c.ok()) << c.tls_error();
        ASSERT_TRUE(
            wait_until([&] { return nlohmann::json::parse(c.request("GET", "/reading")->body)["stable"] == false; }));
    }
    // One that goes away: its wait ends with its close, long before its timeout.
    int with = 0;
    {
        http_client::connection gone(dir.port, ca.client());
        ASSERT_TRUE(gone.ok()) << gone.tls_error();
        ASSERT_TRUE(gone.send_request("GET", "/reading?stable=true&timeout_ms=30000"));
        EXPECT_FALSE(gone.read(300ms));
        with = probe::fd_count(service.pid);
    }
    EXPECT_TRUE(wait_until([&] { return probe::fd_count(service.pid) < with; }, 5s));
    http_client::connection c(dir.port, ca.client());
    ASSERT_TRUE(c.ok()) << c.tls_error();
    ASSERT_TRUE(c.send_request("GET", "/reading?stable=true&timeout_ms=20000"));
    EXPECT_FALSE(c.read(300ms));
    scale.send("\x02ST,GS,+0026.00kg\x03");
    auto r = c.read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(nlohmann::json::parse(r->body)["display"], "26.00") << r->body;
    // The connection goes on.
    auto weight = c.request("GET", "/");
    ASSERT_TRUE(weight);
    EXPECT_EQ(weight->body, R"({"weight":26,"sensor1":1,"sensor2":1})");
}

// A command over TLS: answered when the scale's readings show it, and its
// line names the connection's peer as over plain HTTP.
TEST_F(Https, ACommandOverTlsIsAnsweredAndNamesItsClient) {
    const std::string token = "tls-token-0123456789abcdef";
    dir.write_config(tls_config(dir, ca.pem("server"), ca.key("server"))
                         .com_port(scale.port())
                         .set("ZeroCommand", "Z")
                         .set("CommandToken", token));
    start();
    scale.send("\x02+00012kg\x03");
    http_client::connection c(dir.port, ca.client());
    ASSERT_TRUE(c.ok()) << c.tls_error();
    ASSERT_TRUE(wait_until([&] { return c.request("GET", "/")->body == R"({"weight":12,"sensor1":1,"sensor2":1})"; }));
    ASSERT_TRUE(c.send_request("POST", "/zero", {{"Authorization", "Bearer " + token}}));
    EXPECT_EQ(scale.receive(1), "Z");
    scale.send("\x02+00000kg\x03");
    const auto r = c.read(5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(nlohmann::json::parse(r->body)["reading"]["value"], 0) << r->body;
    EXPECT_TRUE(wait_until([&] {
        return service.err().find("weightd: command zero from 127.0.0.1: done\n") != std::string::npos;
    })) << service.err();
}

// Carries one connection from a client of the test to the service: the
// client's bytes one at a time, a TCP segment each, the service's as they
// come.
class trickling_relay {
public:
    explicit trickling_relay(int service_port) : thread_([this, service_port] { carry(service_port); }) {}
    ~trickling_relay() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return listener_.port; }

private:
    void carry(int service_port) {
        pollfd waiting{listener_.fd, POLLIN, 0};
        while (!stop_ && ::poll(&waiting, 1, 50) == 0) {}
        if (stop_) return;
        probe::socket_conn client;
        client.fd = listener_.accept();
        probe::socket_conn service(service_port);
        const int one = 1;
        ::setsockopt(service.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[4096];
        while (!stop_) {
            pollfd p[2] = {{client.fd, POLLIN, 0}, {service.fd, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            if (p[0].revents) {
                const ssize_t n = ::recv(client.fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                for (ssize_t i = 0; i < n; ++i) {
                    if (!service.send_all(std::string(1, buf[i]))) return;
                    std::this_thread::sleep_for(1ms);
                }
            }
            if (p[1].revents) {
                const ssize_t n = ::recv(service.fd, buf, sizeof buf, 0);
                if (n <= 0 || ::send(client.fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
            }
        }
    }

    probe::loopback_listener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: it uses the rest
};

// Plain HTTP on the HTTPS port is told to use HTTPS, then closed; TLS
// clients are served beside it, one that sends its ClientHello a byte at a
// time among them (a first byte alone must not pass for plain HTTP or be
// lost to the engine).
TEST_F(Https, PlainHttpIsToldToUseHttpsWhileTlsClientsAreServed) {
    start();
    http_client::connection plain(dir.port);
    ASSERT_TRUE(plain.ok());
    auto r = plain.request("GET", "/", {}, {}, 3s);
    ASSERT_TRUE(r) << plain.parser().error();
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Content-Type"), "text/plain");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, "This port speaks HTTPS: use https:// for port " + std::to_string(dir.port) + "\n");
    EXPECT_TRUE(plain.wait_closed(3s));

    trickling_relay relay(dir.port);
    http_client::connection slow(relay.port(), ca.client());
    ASSERT_TRUE(slow.ok()) << slow.tls_error();
    auto answer = slow.request("GET", "/status");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    answer = http_client::get(dir.port, ca.client(), "/status");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST_F(Https, AClientStallingInTheHandshakeIsDroppedWhileOthersAreServed) {
    start();
    // A TLS record header that announces a ClientHello, and nothing more.
    probe::socket_conn staller(dir.port);
    ASSERT_TRUE(staller.ok());
    ASSERT_TRUE(staller.send_all(std::string("\x16\x03\x01\x01\x00", 5)));
    probe::socket_conn silent(dir.port);
    ASSERT_TRUE(silent.ok());
    const auto since = std::chrono::steady_clock::now();

    for (int i = 0; i < 3; ++i) {
        auto r = http_client::get(dir.port, ca.client(), "/status");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    // The request deadline (5 s) covers the handshake.
    EXPECT_TRUE(staller.wait_closed(10s));
    EXPECT_TRUE(silent.wait_closed(1s));
    EXPECT_GE(std::chrono::steady_clock::now() - since, 4s) << "dropped before its deadline";
    EXPECT_EQ(silent.received, "") << "a connection that sent nothing got an answer";
    auto r = http_client::get(dir.port, ca.client(), "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// Where the service ends a TLS connection it says so (close_notify), so that
// a client can tell the end from a cut: after an answer with
// "Connection: close", for a connection idle past its deadline, and for an
// event stream (which has no length) when the service stops.
TEST_F(Https, TheServiceEndsTlsConnectionsWithCloseNotify) {
    start();
    http_client::event_stream events(dir.port, ca.client());
    ASSERT_TRUE(events.ok()) << events.conn().tls_error();
    http_client::connection idle(dir.port, ca.client());
    ASSERT_TRUE(idle.ok()) << idle.tls_error();
    ASSERT_TRUE(idle.request("GET", "/"));

    http_client::connection once(dir.port, ca.client());
    ASSERT_TRUE(once.ok()) << once.tls_error();
    auto r = once.request("GET", "/status", {{"Connection", "close"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(once.wait_closed(5s));
    EXPECT_TRUE(once.close_notify()) << "closed without close_notify after Connection: close";

    EXPECT_TRUE(idle.wait_closed(10s));
    EXPECT_TRUE(idle.close_notify()) << "an idle connection closed without close_notify";

    EXPECT_FALSE(events.ended());
    service.signal(SIGTERM);
    EXPECT_TRUE(events.conn().wait_closed(5s));
    EXPECT_TRUE(events.conn().close_notify()) << "the event stream ended without close_notify";
    EXPECT_TRUE(stopped_cleanly(service));
}

// Connections that send nothing, or stall in the handshake, by the
// thousand: they cost the service little while open, a real client is
// served beside them, and their memory goes back once they have gone.
TEST_F(Https, CrowdsOfIdleAndStallingConnectionsCostLittleAndLeaveNothing) {
    start();
    ASSERT_TRUE(http_client::get(dir.port, ca.client(), "/status"));
    const pid_t pid = service.pid;
    const long before = probe::rss_kib(pid);
    const int descriptors = probe::fd_count(pid);
    // Taken in by the service, each holding a descriptor there: nearly all
    // of them (the warm-up's connection may still have been closing when
    // the descriptors were counted, and on a loaded machine the first may
    // meet their deadline before the last are open); how many it holds.
    auto accepted = [&](int n) {
        wait_until([&] { return probe::fd_count(pid) >= descriptors + n * 19 / 20; }, 10s);
        return probe::fd_count(pid) - descriptors;
    };
    std::vector<probe::socket_conn> crowd;
    for (int i = 0; i < 2000; ++i) {
        crowd.emplace_back(dir.port);
        ASSERT_TRUE(crowd.back().ok()) << "connection " << i;
    }
    const int held_idle = accepted(2000);
    ASSERT_GT(held_idle, 1000) << "descriptors " << descriptors << ", now " << probe::fd_count(pid) << ", rss "
                               << probe::rss_kib(pid) << "\n"
                               << service.err();
    const long idle = probe::rss_kib(pid);
    auto r = http_client::get(dir.port, ca.client(), "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // A ClientHello's record header and nothing more: a handshake begun.
    for (int i = 0; i < 600; ++i) {
        crowd.emplace_back(dir.port);
        ASSERT_TRUE(crowd.back().send_all(std::string("\x16\x03\x01\x01\x00", 5))) << "staller " << i;
    }
    std::this_thread::sleep_for(300ms);  // their bytes read and their handshakes begun
    const int held_stalling = accepted(2600) - held_idle;
    const long stalling = probe::rss_kib(pid);
    crowd.clear();
    ASSERT_TRUE(wait_until([&] { return probe::fd_count(pid) <= descriptors + 2; }, 10s));
    std::this_thread::sleep_for(300ms);
    const long after = probe::rss_kib(pid);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // their shadow and quarantine grow
    // Generous: a silent connection costs a few KiB (an SSL engine made at
    // once cost some 100), and only a few dozen handshakes are under way
    // at once, however many clients begin one.
    EXPECT_LT(idle - before, held_idle * 20)
        << "RSS " << before << " KiB, with " << held_idle << " idle " << idle << " KiB";
    EXPECT_LT(stalling - idle, std::max(held_stalling, 300) * 40)
        << "RSS with " << held_stalling << " stalling handshakes more " << stalling << " KiB";
    EXPECT_LT(after - before, 16 * 1024) << "RSS " << before << " KiB before, " << after << " KiB after";
#else
    (void)held_stalling;
    (void)idle;
    (void)stalling;
    (void)after;
    (void)before;
#endif
    r = http_client::get(dir.port, ca.client(), "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(Https, ARenewedCertificateIsTakenWithoutRestart) {
    ::setenv("WEIGHTD_TEST_TLS_RECHECK_MS", "200", 1);
    start();
    ::unsetenv("WEIGHTD_TEST_TLS_RECHECK_MS");
    http_client::connection before(dir.port, ca.client());
    ASSERT_TRUE(before.ok()) << before.tls_error();
    EXPECT_EQ(before.peer_serial(), "1001");

    // Renewed as a tool does: the new files written beside and renamed over.
    ca.issue("renewed", "2002");
    fs::rename(ca.key("renewed"), ca.key("server"));
    fs::rename(ca.pem("renewed"), ca.pem("server"));
    std::string seen;
    EXPECT_TRUE(wait_until(
        [&] {
            http_client::connection c(dir.port, ca.client());
            seen = c.peer_serial();
            return seen == "2002";
        },
        5s))
        << "new connections still see " << seen;
    // A connection from before keeps its session.
    auto r = before.request("GET", "/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);

    // A renewal that does not load (a key of another pair) keeps the pair
    // in use, and says so once.
    ca.issue("other", "3003");
    fs::rename(ca.key("other"), ca.key("server"));
    EXPECT_TRUE(
        wait_until([&] { return service.err().find("keeping the TLS certificate in use") != std::string::npos; }, 5s))
        << service.err();
    std::this_thread::sleep_for(600ms);  // three more looks
    EXPECT_EQ(occurrences(service.err(), "keeping the TLS certificate in use"), 1u) << service.err();
    EXPECT_NE(service.err().find(ca.key("server").string()), std::string::npos) << service.err();
    http_client::connection after(dir.port, ca.client());
    ASSERT_TRUE(after.ok()) << after.tls_error();
    EXPECT_EQ(after.peer_serial(), "2002");

    // The right pair again: taken.
    fs::rename(ca.pem("other"), ca.pem("server"));
    EXPECT_TRUE(wait_until([&] { return http_client::connection(dir.port, ca.client()).peer_serial() == "3003"; }, 5s));
}

// A renewal that leaves both files' size and time as they were (cp -p,
// rsync -t; P-256 pairs are often of one size) is taken by their content.
TEST_F(Https, ARenewalOfTheSameSizeAndTimeIsTaken) {
    ::setenv("WEIGHTD_TEST_TLS_RECHECK_MS", "200", 1);
    start();
    ::unsetenv("WEIGHTD_TEST_TLS_RECHECK_MS");
    EXPECT_EQ(http_client::connection(dir.port, ca.client()).peer_serial(), "1001");

    // A signature's length varies by a byte or two: issued until the
    // certificate is as long as the one in use (the keys always are).
    int tries = 0;
    do {
        ca.issue("renewed", "2002");
    } while (fs::file_size(ca.pem("renewed")) != fs::file_size(ca.pem("server")) && ++tries < 50);
    ASSERT_EQ(fs::file_size(ca.pem("renewed")), fs::file_size(ca.pem("server")));
    ASSERT_EQ(fs::file_size(ca.key("renewed")), fs::file_size(ca.key("server")));
    // Each given the time of the file it replaces, as cp -p would.
    for (const auto& [from, to] :
         {std::pair{ca.key("renewed"), ca.key("server")}, std::pair{ca.pem("renewed"), ca.pem("server")}}) {
        fs::last_write_time(from, fs::last_write_time(to));
        fs::rename(from, to);
    }
    std::string seen;
    EXPECT_TRUE(wait_until(
        [&] {
            seen = http_client::connection(dir.port, ca.client()).peer_serial();
            return seen == "2002";
        },
        5s))
        << "new connections still see " << seen;
}

// A TLS file replaced by a FIFO while serving: the renewal keeps the pair
// in use and says so once, and the service goes on accepting and
// handshaking (no look at the files holds up a loop).
TEST_F(Https, ATlsFileReplacedByAFifoKeepsThePairAndTheServiceAnswering) {
    ::setenv("WEIGHTD_TEST_TLS_RECHECK_MS", "200", 1);
    start();
    ::unsetenv("WEIGHTD_TEST_TLS_RECHECK_MS");
    EXPECT_EQ(http_client::connection(dir.port, ca.client()).peer_serial(), "1001");

    const fs::path fifo = ca.dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::copy_file(ca.key("server"), ca.dir.path / "server.key.kept");
    fs::rename(fifo, ca.key("server"));
    EXPECT_TRUE(wait_until([&] { return service.err().find("FIFO") != std::string::npos; }, 5s)) << service.err();
    std::this_thread::sleep_for(600ms);  // three more looks
    EXPECT_EQ(occurrences(service.err(), "keeping the TLS certificate in use"), 1u) << service.err();
    EXPECT_NE(service.err().find("\"" + ca.key("server").string() + "\""), std::string::npos) << service.err();
    for (int i = 0; i < 3; ++i) {
        http_client::connection c(dir.port, ca.client());
        ASSERT_TRUE(c.ok()) << c.tls_error();
        EXPECT_EQ(c.peer_serial(), "1001");
        auto r = c.request("GET", "/status");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }

    // The key back: in use again, and said.
    fs::rename(ca.dir.path / "server.key.kept", ca.key("server"));
    EXPECT_TRUE(wait_until(
        [&] { return service.err().find("the renewed TLS certificate and key are in use") != std::string::npos; }, 5s))
        << service.err();
    EXPECT_EQ(http_client::connection(dir.port, ca.client()).peer_serial(), "1001");
    service.signal(SIGTERM);
    EXPECT_TRUE(stopped_cleanly(service));
}

// Each pair refused by --check-config and at start, naming the file.
TEST(HttpsPairs, BadPairsAreRefusedNamingTheFile) {
    if (!WEIGHTD_TLS) GTEST_SKIP() << "built without TLS";
    test_ca ca;
    ca.issue("server", "1001");
    ca.issue("other", "1002");
    const fs::path missing = ca.dir.path / "missing.pem", garbage = ca.dir.path / "garbage.pem",
                   fifo = ca.dir.path / "fifo.pem";
    write_file(garbage, "not a PEM file\n");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct pair_case {
        const char* what;
        fs::path certificate, key;
        fs::path named;
        const char* reason;
        const char* key_name;  // the key named beside the file
        bool openssl;          // the reason is OpenSSL's, not the system's
    };
    const pair_case cases[] = {
        {"missing certificate", missing, ca.key("server"), missing, "No such file", "TlsCertificate", false},
        {"certificate not PEM", garbage, ca.key("server"), garbage, "no start line", "TlsCertificate", true},
        {"key not PEM", ca.pem("server"), garbage, garbage, "", "TlsKey", true},
        {"key of another certificate", ca.pem("server"), ca.key("other"), ca.key("other"), "mismatch", "", true},
        {"certificate a directory", ca.dir.path, ca.key("server"), ca.dir.path, "a directory", "TlsCertificate", false},
        // Never opened for reading: it would wait for a writer for good.
        {"certificate a FIFO", fifo, ca.key("server"), fifo, "a FIFO, not a regular file", "TlsCertificate", false},
        {"key a FIFO", ca.pem("server"), fifo, fifo, "a FIFO, not a regular file", "TlsKey", false},
        {"key a device", ca.pem("server"), "/dev/zero", "/dev/zero", "a character device", "TlsKey", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service_dir dir;
        dir.write_config(tls_config(dir, c.certificate, c.key));
        child check = spawn({(dir.install / "weightd").string(), "--check-config"}, dir.work);
        EXPECT_EQ(check.wait_exit(), 1);
        EXPECT_NE(check.err().find("\"" + c.named.string() + "\""), std::string::npos) << check.err();
        EXPECT_NE(check.err().find(c.reason), std::string::npos) << check.err();
        EXPECT_NE(check.err().find(std::string("\"") + c.key_name), std::string::npos) << check.err();
        if (c.openssl) {
            EXPECT_NE(check.err().find("error:"), std::string::npos) << "no OpenSSL reason: " << check.err();
        }

        child service = dir.launch();
        EXPECT_EQ(service.wait_exit(), 1);
        EXPECT_NE(service.err().find("\"" + c.named.string() + "\""), std::string::npos) << service.err();
        EXPECT_NE(service.err().find(c.reason), std::string::npos) << service.err();
        EXPECT_EQ(service.err().find("listening"), std::string::npos) << service.err();
    }

    // One key without the other.
    service_dir dir;
    dir.write_config(
        config().port(0).com_port("/dev/null").alg("ALG3").set("TlsCertificate", ca.pem("server").string()));
    child check = spawn({(dir.install / "weightd").string(), "--check-config"}, dir.work);
    EXPECT_EQ(check.wait_exit(), 1);
    EXPECT_NE(check.err().find("\"TlsCertificate\" is set without \"TlsKey\""), std::string::npos) << check.err();
}

// OpenSSL and the HTTPS module as mapped into pid.
std::vector<std::string> tls_libraries_mapped(pid_t pid) {
    const std::string maps = read_file("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> found;
    for (const char* lib : {"weightd-tls.so", "libssl.so", "libcrypto.so"}) {
        if (maps.find(lib) != std::string::npos) found.push_back(lib);
    }
    return found;
}

// The module, and OpenSSL with it, is mapped only into a service with the
// TLS keys: the others keep their memory.
TEST(HttpsModule, IsLoadedOnlyWhenTheTlsKeysAreSet) {
    if (!WEIGHTD_TLS) GTEST_SKIP() << "built without TLS";
    test_ca ca;
    ca.issue("server", "1001");
    service_dir plain, secure;
    plain.write_config(config().port(plain.port).com_port("/dev/null-no-scale").alg("ALG3"));
    secure.write_config(tls_config(secure, ca.pem("server"), ca.key("server")));
    child without = plain.start_ready(), with = secure.start_ready();
    ASSERT_TRUE(without.running()) << without.err();
    ASSERT_TRUE(with.running()) << with.err();
    EXPECT_EQ(tls_libraries_mapped(without.pid), std::vector<std::string>{}) << without.err();
    EXPECT_EQ(tls_libraries_mapped(with.pid),
              (std::vector<std::string>{"weightd-tls.so", "libssl.so", "libcrypto.so"}));
}

// With the keys set, a module that is missing or not a library stops the
// start (and fails --check-config) naming its path and the loader's reason.
TEST(HttpsModule, AMissingOrBrokenModuleStopsTheStartNamingIt) {
    if (!WEIGHTD_TLS) GTEST_SKIP() << "built without TLS";
    test_ca ca;
    ca.issue("server", "1001");
    struct module_case {
        const char* what;
        const char* content;  // nullptr: no file
        const char* reason;   // the loader's
    };
    const module_case cases[] = {
        {"missing", nullptr, "No such file"},
        {"not a library", "not a library\n", "file too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        service_dir dir;
        dir.write_config(tls_config(dir, ca.pem("server"), ca.key("server")));
        const fs::path module = dir.install / "weightd-tls.so";
        fs::remove(module);
        if (c.content) write_file(module, c.content);
        // Missing beside the executable, the installed one is named.
        const std::string named = c.content ? module.string() : "/weightd-tls.so";
        child check = spawn({(dir.install / "weightd").string(), "--check-config"}, dir.work);
        EXPECT_EQ(check.wait_exit(), 1);
        EXPECT_NE(check.err().find("cannot load the HTTPS module "), std::string::npos) << check.err();
        EXPECT_NE(check.err().find(named), std::string::npos) << check.err();
        EXPECT_NE(check.err().find(c.reason), std::string::npos) << check.err();

        child service = dir.launch();
        EXPECT_EQ(service.wait_exit(), 1);
        EXPECT_NE(service.err().find("cannot load the HTTPS module "), std::string::npos) << service.err();
        EXPECT_NE(service.err().find(named), std::string::npos) << service.err();
        EXPECT_EQ(service.err().find("listening"), std::string::npos) << service.err();
    }
}

#ifdef WEIGHTD_TLS_MODULE
// The names nm lists for file, by the symbol types given ("BDuV": global
// data; "-D": from the dynamic table only).
std::set<std::string> defined_names(const std::string& file, const std::string& types, bool dynamic) {
    const std::string command = std::string(WEIGHTD_NM) + (dynamic ? " -D" : "") + " --defined-only '" + file + "'";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) throw std::runtime_error("cannot run " + command);
    std::set<std::string> names;
    char line[4096];
    while (std::fgets(line, sizeof line, out)) {
        std::istringstream fields(line);
        std::string value, type, name;
        if (fields >> value >> type >> name && types.find(type) != std::string::npos) names.insert(name);
    }
    if (::pclose(out) != 0) throw std::runtime_error("failed: " + command);
    return names;
}
#endif

// The module holds no copy of the core's statics: every global datum of the
// executable (Asio's per-thread call stack, its service ids, inline
// functions' static locals) that the module defines too is in both dynamic
// tables, so the loader binds the module's to the executable's.  A copy
// the module keeps to itself would give its TLS sessions an Asio state of
// their own: on the loop's thread, Asio would not know it runs there.
TEST(HttpsModule, HoldsNoStaticOfTheCoreOfItsOwn) {
#ifndef WEIGHTD_TLS_MODULE
    GTEST_SKIP() << "built without the HTTPS module";
#else
    const std::string all_data = "bBdDuVgGsS";
    const std::set<std::string> core = defined_names(WEIGHTD_EXE, "BDuVGS", false);
    const std::set<std::string> core_exported = defined_names(WEIGHTD_EXE, all_data, true);
    const std::set<std::string> module_exported = defined_names(WEIGHTD_TLS_MODULE, all_data, true);
    std::vector<std::string> own;
    std::size_t shared = 0;
    for (const std::string& name : defined_names(WEIGHTD_TLS_MODULE, all_data, false)) {
        // C++ names only: the start files' own (__TMC_END__) are in each.
        if (name.rfind("_Z", 0) != 0 || !core.count(name)) continue;
        if (core_exported.count(name) && module_exported.count(name))
            ++shared;
        else
            own.push_back(name);
    }
    EXPECT_EQ(own, std::vector<std::string>{});
    // Nor does it define Asio's loop statics (call stacks, the thread's
    // context, service ids, their guards) at all: it uses the executable's.
    std::vector<std::string> asio_statics;
    for (const std::string& name : defined_names(WEIGHTD_TLS_MODULE, all_data, false)) {
        if (name.rfind("_ZN5boost4asio6detail", 0) == 0 || name.rfind("_ZGVN5boost4asio6detail", 0) == 0)
            asio_statics.push_back(name);
    }
    EXPECT_EQ(asio_statics, std::vector<std::string>{});
    // The thread-local top of the call stack the loop's thread is found by
    // (call_stack's top_ is an empty wrapper of it), as one instance.
    EXPECT_TRUE(
        core_exported.count("_ZN5boost4asio6detail15keyword_tss_ptrINS1_10call_stackINS1_14thread_contextENS1_16thread_"
                            "info_baseEE7contextEE6value_E"));
    EXPECT_GT(shared, 0u);
#endif
}

// A page served over https (the service's own, and a shop's from another
// https origin) reads the service over https in a real browser, which
// trusts the test's certificate by its key.
const char shop_page[] = R"(<!doctype html>
<meta charset="utf-8"><title>till</title>
<script>
const service = new URLSearchParams(location.search).get('service');
window.got = { weights: [], fetched: null, fetch_error: null, stream_errors: 0 };
const stream = new EventSource(service + '/events');
stream.addEventListener('weight', e => { got.weights.push(JSON.parse(e.data).weight); });
stream.onerror = () => { got.stream_errors++; };
fetch(service + '/', { headers: { 'X-Till': 'lane 3' } })
  .then(r => r.json()).then(j => { got.fetched = j; }, e => { got.fetch_error = String(e); });
</script>
)";

// python's http.server wrapped in TLS with the same certificate, on a port
// it chose; it prints the port once listening.
const char https_site[] = R"(
import http.server, ssl, sys, functools
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.HTTPServer(('127.0.0.1', 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
server.socket = context.wrap_socket(server.socket, server_side=True)
print('port', server.server_address[1], flush=True)
server.serve_forever()
)";

TEST_F(Https, APageOverHttpsReadsTheServiceInABrowser) {
    start();
    scale.send("\x02+00400kg\x03");
    ASSERT_TRUE(wait_until([&] {
        auto r = http_client::get(dir.port, ca.client(), "/");
        return r && r->body.find("\"weight\":400,") != std::string::npos;
    }));

    temp_dir site_dir;
    write_file(site_dir.path / "till.html", shop_page);
    write_file(site_dir.path / "site.py", https_site);
    child site = spawn({"/usr/bin/env", "python3", "-u", (site_dir.path / "site.py").string(), site_dir.path.string(),
                        ca.pem("server").string(), ca.key("server").string()},
                       site_dir.path);
    std::smatch m;
    const std::regex said("port ([0-9]+)\n");
    std::string out;
    ASSERT_TRUE(wait_until([&] { return std::regex_search(out = site.out(), m, said) || !site.running(); }) &&
                site.running())
        << out << site.err();
    const std::string site_origin = "https://localhost:" + m[1].str();
    const std::string service_origin = "https://127.0.0.1:" + std::to_string(dir.port);

    browser b(chromium_executable(), {"--ignore-certificate-errors-spki-list=" + ca.spki_hash("server")});
    {
        // The service's own page, over https, follows the scale.
        tab t(b, 800, 600);
        t.open(service_origin + "/ui");
        EXPECT_TRUE(t.wait_for("document.getElementById('weight').textContent.includes('400')", 5s))
            << t.eval("document.body.innerText");
        scale.send("\x02+00401kg\x03");
        EXPECT_TRUE(t.wait_for("document.getElementById('weight').textContent.includes('401')", 5s))
            << t.eval("document.body.innerText");
        EXPECT_TRUE(t.errors().empty()) << testing::PrintToString(t.errors());
    }
    {
        // Another https origin: a preflighted fetch and the stream, no mixed content.
        tab t(b, 800, 600);
        t.open(site_origin + "/till.html?service=" + service_origin);
        ASSERT_TRUE(t.wait_for("got.fetched || got.fetch_error", 5s));
        EXPECT_EQ(t.eval("got.fetch_error"), nullptr);
        EXPECT_EQ(t.eval("got.fetched.weight"), 401);
        ASSERT_TRUE(t.wait_for("got.weights.includes(401)", 5s)) << t.eval("JSON.stringify(got)");
        scale.send("\x02+00402kg\x03");
        EXPECT_TRUE(t.wait_for("got.weights.includes(402)", 5s)) << t.eval("JSON.stringify(got)");
        EXPECT_EQ(t.eval("got.stream_errors"), 0);
        EXPECT_EQ(t.eval("location.protocol"), "https:");
    }
}

}  // namespace
