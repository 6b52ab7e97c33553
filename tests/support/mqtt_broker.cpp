#include "mqtt_broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <mosquitto.h>

namespace harness {

namespace {

std::string program(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
        std::string p = dir + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    throw std::runtime_error(name + " not found: install the mosquitto and mosquitto-clients packages");
}

// A socket on 127.0.0.1: listening on port (0: any free one), or connected
// to it; -1 on failure.
int loopback_socket(int port, bool listening) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok =
        fd >= 0 && (listening ? ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 64) == 0
                              : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    if (!ok && fd >= 0) ::close(fd);
    return ok ? fd : -1;
}

bool accepts(int port) {
    const int s = loopback_socket(port, false);
    if (s >= 0) ::close(s);
    return s >= 0;
}

struct lib_init {
    lib_init() { mosquitto_lib_init(); }
};

bool bindable(int fd, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// A port free now can still be handed to two tests that run side by side
// before either broker binds it (ctest runs each test as a process of its
// own).  Each pick is claimed with a file that only one process can create,
// and the claim is given up when the process ends.
struct port_claims {
    fs::path dir = fs::temp_directory_path() / "weightd-test-ports";
    std::mutex mutex;
    std::vector<fs::path> held;

    bool create(const fs::path& p) {
        const int fd = ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        ::close(fd);
        held.push_back(p);
        return true;
    }
    bool claim(int port) {
        std::lock_guard<std::mutex> lock(mutex);
        std::error_code ec;
        fs::create_directories(dir, ec);
        const fs::path p = dir / std::to_string(port);
        if (create(p)) return true;
        // Left by a test that died an hour ago: nobody uses it now.
        const auto age = fs::file_time_type::clock::now() - fs::last_write_time(p, ec);
        if (ec || age < std::chrono::hours(1)) return false;
        fs::remove(p, ec);
        return create(p);
    }
    ~port_claims() {
        std::error_code ec;
        for (const auto& p : held) fs::remove(p, ec);
    }
};

port_claims& claims() {
    static port_claims c;
    return c;
}

// mosquitto cannot be asked to choose its port (its port 0 is a unix
// socket), and a restarted broker must come back on the same one, so the
// test picks it: below the kernel's ephemeral range where there is room (a
// port from that range can be taken by any outgoing connection before the
// broker binds it), and claimed.
int broker_port() {
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    thread_local std::mt19937 pick{std::random_device{}()};
    for (int attempt = 0; low > 11000 && attempt < 100; ++attempt) {
        const int port = std::uniform_int_distribution<int>(10000, low - 1)(pick);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool ok = bindable(fd, port);
        ::close(fd);
        if (ok && claims().claim(port)) return port;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bindable(fd, 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

// A test running beside this one may take the port between broker_port()
// and mosquitto's bind; mosquitto then exits, and another port is tried.
mqtt_broker::mqtt_broker(std::string extra, std::optional<tls_listener> tls) : port(0) {
    for (auto at = extra.find("%DIR%"); at != std::string::npos; at = extra.find("%DIR%")) {
        extra.replace(at, 5, dir_.path.string());
    }
    for (int attempt = 0;; ++attempt) {
        port = broker_port();
        std::string tls_lines;
        if (tls) {
            // Last: the listener's own settings follow its line.
            tls_port = broker_port();
            tls_lines = "\nlistener " + std::to_string(tls_port) + " 127.0.0.1\ncafile " + tls->cafile.string() +
                        "\ncertfile " + tls->certfile.string() + "\nkeyfile " + tls->keyfile.string() +
                        "\nrequire_certificate " + (tls->require_certificate ? "true" : "false") + "\n";
        }
        write_file(dir_.path / "mosquitto.conf",
                   "listener " + std::to_string(port) +
                       " 127.0.0.1\n"
                       "persistence false\n"
                       "log_dest stderr\n" +
                       // As root it would switch to the mosquitto user,
                       // who cannot read the test's files.
                       std::string(::geteuid() == 0 ? "user root\n" : "") +
                       "log_type error\nlog_type warning\nlog_type notice\n" +
                       (extra.find("allow_anonymous") == std::string::npos ? "allow_anonymous true\n" : "") + extra +
                       "\n" + tls_lines);
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            if (attempt == 4) throw;
        }
    }
}

mqtt_broker::~mqtt_broker() { kill(); }

void mqtt_broker::start() {
    proc_ = spawn({program("mosquitto"), "-c", (dir_.path / "mosquitto.conf").string()}, dir_.path);
    if (!wait_until([&] { return (accepts(port) && (!tls_port || accepts(tls_port))) || !proc_.running(); }) ||
        !proc_.running()) {
        throw std::runtime_error("mosquitto did not start: " + log());
    }
}

void mqtt_broker::stop() {
    if (!proc_.running()) return;
    proc_.signal(SIGTERM);
    proc_.wait_exit();
}

void mqtt_broker::kill() {
    if (!proc_.running()) return;
    proc_.signal(SIGKILL);
    proc_.wait_exit();
}

std::string mqtt_broker::log() const { return proc_.err(); }

namespace {

// All of it, or false (the peer is gone).
bool write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

tcp_relay::tcp_relay(int target_port) : target_(target_port) {
    listen_fd_ = loopback_socket(0, true);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::pipe2(stop_, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make the relay's listener");
    }
    port = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

tcp_relay::~tcp_relay() {
    const char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
    thread_.join();
    for (int fd : {listen_fd_, stop_[0], stop_[1]}) ::close(fd);
}

std::size_t tcp_relay::accepted() const {
    std::lock_guard<std::mutex> lock(m_);
    return sent_.size();
}

std::string tcp_relay::sent(std::size_t connection) const {
    std::lock_guard<std::mutex> lock(m_);
    return connection < sent_.size() ? sent_[connection] : std::string();
}

// One poll over the listener, the stop pipe and both ends of every
// connection; a connection ends (both ends closed) when either end does.
void tcp_relay::run() {
    struct pair {
        int client, server;
        std::size_t index;
    };
    std::vector<pair> pairs;
    for (;;) {
        std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
        for (const auto& p : pairs) {
            fds.push_back({p.client, POLLIN, 0});
            fds.push_back({p.server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents) break;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            for (int side = 0; side < 2; ++side) {
                if (!fds[2 + 2 * i + side].revents || pairs[i].client < 0) continue;
                const int from = side == 0 ? pairs[i].client : pairs[i].server;
                const int to = side == 0 ? pairs[i].server : pairs[i].client;
                char buf[16384];
                const ssize_t n = ::recv(from, buf, sizeof buf, 0);
                if (n > 0 && side == 0) {
                    std::lock_guard<std::mutex> lock(m_);
                    sent_[pairs[i].index].append(buf, static_cast<std::size_t>(n));
                }
                if (n <= 0 || !write_all(to, buf, static_cast<std::size_t>(n))) {
                    ::close(pairs[i].client);
                    ::close(pairs[i].server);
                    pairs[i].client = pairs[i].server = -1;
                }
            }
        }
        pairs.erase(std::remove_if(pairs.begin(), pairs.end(), [](const pair& p) { return p.client < 0; }),
                    pairs.end());
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::size_t index = 0;
            {
                std::lock_guard<std::mutex> lock(m_);
                index = sent_.size();
                sent_.emplace_back();
            }
            const int server = loopback_socket(target_, false);
            if (server < 0) {
                ::close(client);  // nobody behind: refused, as the port would be
                continue;
            }
            pairs.push_back({client, server, index});
        }
    }
    for (const auto& p : pairs) {
        ::close(p.client);
        ::close(p.server);
    }
}

namespace {

void run_openssl(const std::vector<std::string>& args, const fs::path& dir) {
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    child c = spawn(argv, dir);
    auto status = c.wait_exit();
    if (!status || *status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + c.err());
}

}  // namespace

// EC keys: made in milliseconds, where RSA ones take a while.
test_ca::test_ca(const fs::path& d) : dir(d), cert(d / "ca.crt"), key(d / "ca.key") {
    fs::create_directories(dir);
    run_openssl(
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key.string(),
         "-out", cert.string(), "-days", "2", "-subj", "/CN=weightd test CA " + dir.filename().string(), "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        dir);
}

test_ca::issued test_ca::issue(const std::string& name, const std::string& san) const {
    issued out{dir / (name + ".crt"), dir / (name + ".key")};
    const fs::path request = dir / (name + ".csr"), extensions = dir / (name + ".ext");
    write_file(extensions,
               "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n");
    run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                 out.key.string(), "-out", request.string(), "-subj", "/CN=" + name},
                dir);
    run_openssl({"x509", "-req", "-in", request.string(), "-CA", cert.string(), "-CAkey", key.string(),
                 "-CAcreateserial", "-out", out.cert.string(), "-days", "2", "-extfile", extensions.string()},
                dir);
    return out;
}

fs::path mqtt_password_file(const fs::path& dir, const std::string& user, const std::string& password) {
    fs::path file = dir / "passwords";
    child c = spawn({program("mosquitto_passwd"), "-b", "-c", file.string(), user, password}, dir);
    auto status = c.wait_exit();
    if (!status || *status != 0) throw std::runtime_error("mosquitto_passwd failed: " + c.err());
    return file;
}

mqtt_subscriber::mqtt_subscriber(int port, const std::string& filter, const std::string& user,
                                 const std::string& password) {
    static lib_init init;
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_) throw std::runtime_error("mosquitto_new failed");
    if (!user.empty()) mosquitto_username_pw_set(mosq_, user.c_str(), password.c_str());
    mosquitto_message_callback_set(mosq_, &mqtt_subscriber::on_message);
    mosquitto_subscribe_callback_set(mosq_, [](mosquitto*, void* self, int, int, const int*) {
        auto* s = static_cast<mqtt_subscriber*>(self);
        std::lock_guard<std::mutex> lock(s->m_);
        s->subscribed_ = true;
    });
    mosquitto_publish_callback_set(mosq_, [](mosquitto*, void* self, int mid) {
        auto* s = static_cast<mqtt_subscriber*>(self);
        std::lock_guard<std::mutex> lock(s->m_);
        s->acked_.push_back(mid);
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(mosq_, nullptr, filter.c_str(), 1) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mosq_);
        throw std::runtime_error("cannot subscribe on port " + std::to_string(port));
    }
    if (!wait_until([&] {
            std::lock_guard<std::mutex> lock(m_);
            return subscribed_;
        })) {
        throw std::runtime_error("no subscription acknowledgement on port " + std::to_string(port));
    }
}

mqtt_subscriber::~mqtt_subscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
}

void mqtt_subscriber::on_message(mosquitto*, void* self, const mosquitto_message* msg) {
    auto* s = static_cast<mqtt_subscriber*>(self);
    mqtt_message m;
    m.at = std::chrono::steady_clock::now();
    m.topic = msg->topic;
    m.payload.assign(static_cast<const char*>(msg->payload), static_cast<std::size_t>(msg->payloadlen));
    m.retained = msg->retain;
    std::lock_guard<std::mutex> lock(s->m_);
    s->messages_.push_back(std::move(m));
}

std::vector<mqtt_message> mqtt_subscriber::messages() const {
    std::lock_guard<std::mutex> lock(m_);
    return messages_;
}

std::vector<mqtt_message> mqtt_subscriber::on(const std::string& topic) const {
    std::vector<mqtt_message> out;
    for (auto& m : messages()) {
        if (m.topic == topic) out.push_back(m);
    }
    return out;
}

std::optional<std::string> mqtt_subscriber::last(const std::string& topic) const {
    auto all = on(topic);
    if (all.empty()) return std::nullopt;
    return all.back().payload;
}

bool mqtt_subscriber::wait(const std::function<bool(const std::vector<mqtt_message>&)>& pred,
                           std::chrono::milliseconds timeout) const {
    return wait_until([&] { return pred(messages()); }, timeout);
}

bool mqtt_subscriber::wait_last(const std::string& topic, const std::string& payload,
                                std::chrono::milliseconds timeout) const {
    return wait_until([&] { return last(topic) == payload; }, timeout);
}

void mqtt_subscriber::clear() {
    std::lock_guard<std::mutex> lock(m_);
    messages_.clear();
}

void mqtt_subscriber::publish(const std::string& topic, const std::string& payload, bool retain) {
    int mid = 0;
    if (mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain) !=
            MOSQ_ERR_SUCCESS ||
        !wait_until([&] {
            std::lock_guard<std::mutex> lock(m_);
            return std::find(acked_.begin(), acked_.end(), mid) != acked_.end();
        })) {
        throw std::runtime_error("cannot publish " + topic);
    }
}

}  // namespace harness
