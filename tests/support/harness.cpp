#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace harness {

temp_dir::temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "weightd-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // Restore permissions that a test may have taken away, so removal works.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path, ec);
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

child::child(child&& o) noexcept
    : pid(o.pid),
      status(o.status),
      stdout_path(std::move(o.stdout_path)),
      stderr_path(std::move(o.stderr_path)),
      ends_gracefully(o.ends_gracefully) {
    o.pid = -1;
}

child& child::operator=(child&& o) noexcept {
    if (this != &o) {
        reap();
        pid = o.pid;
        status = o.status;
        stdout_path = std::move(o.stdout_path);
        stderr_path = std::move(o.stderr_path);
        ends_gracefully = o.ends_gracefully;
        o.pid = -1;
    }
    return *this;
}

void child::reap() noexcept {
    if (pid > 0 && !status) {
        int st;
        bool ended = false;
        if (ends_gracefully && ::kill(pid, SIGTERM) == 0) {
            for (int i = 0; i < 200 && !ended; ++i) {
                ended = ::waitpid(pid, &st, WNOHANG) == pid;
                if (!ended) std::this_thread::sleep_for(10ms);
            }
        }
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
        }
    }
    pid = -1;
}

child::~child() { reap(); }

void child::signal(int sig) const {
    if (pid > 0 && !status) ::kill(pid, sig);
}

std::optional<int> child::wait_exit(std::chrono::milliseconds timeout) {
    if (status || pid <= 0) return status;
    wait_until(
        [&] {
            int st;
            pid_t r = ::waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return true;
            }
            return false;
        },
        timeout);
    return status;
}

bool child::running() { return !wait_exit(0ms); }

std::string child::out() const { return read_file(stdout_path); }
std::string child::err() const { return read_file(stderr_path); }

namespace {

// Closes every descriptor from `from` up; only async-signal-safe calls.
void close_from(int from, int fallback_max) noexcept {
    if (::close_range(static_cast<unsigned>(from), ~0U, 0) == 0) return;
    for (int fd = from; fd < fallback_max; ++fd) ::close(fd);  // kernels before 5.9
}

}  // namespace

child spawn(const std::vector<std::string>& argv, const fs::path& cwd, const stdout_to& to) {
    child c;
    std::string name = fs::path(argv.at(0)).filename().string();
    c.stdout_path = cwd / (name + ".stdout");
    c.stderr_path = cwd / (name + ".stderr");
    c.ends_gracefully = argv.at(0) == SCALE_SIM_EXE;
    // The test process has threads, so the child of fork may make only
    // async-signal-safe calls until exec (another thread may have held the
    // allocator's lock at the fork): everything it needs is built here.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string dir = cwd.string(), err_path = c.stderr_path.string();
    const std::string out_path = to.how == stdout_to::path ? to.file : c.stdout_path.string();
    const int out_flags = to.how == stdout_to::path ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC;
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int fallback_max = open_max > 0 && open_max < (1 << 20) ? static_cast<int>(open_max) : (1 << 20);
    sigset_t none;
    sigemptyset(&none);
    // Emptied before the child exists: a file left by an earlier run must
    // not be read as this one's (its listening line above all).
    if (to.how != stdout_to::path) write_file(c.stdout_path, "");
    write_file(c.stderr_path, "");

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Start as from a shell: no blocked signals, SIGPIPE at its default.
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (::chdir(dir.c_str()) != 0) _exit(127);
        const int out = to.how == stdout_to::descriptor ? to.fd : ::open(out_path.c_str(), out_flags, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(127);
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(127);
        if (to.how == stdout_to::closed) ::close(1);
        // Descriptors of the test (a pty master above all) must not live on
        // in the child, or closing them would not unplug anything.
        close_from(3, fallback_max);
        ::execv(args[0], args.data());
        _exit(127);
    }
    c.pid = pid;
    return c;
}

namespace {

// The port of the first listening line in text, 0 if there is none yet.
int port_of_listening_line(const std::string& text) {
    // http:// or https://
    const std::string start = "weightd: listening on http";
    for (auto at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
        if (at > 0 && text[at - 1] != '\n') continue;
        const auto end = text.find('\n', at);
        if (end == std::string::npos) return 0;  // not whole yet
        const std::string line = text.substr(at, end - at);
        const auto colon = line.rfind(':');
        if (line.back() != '/' || colon == std::string::npos || colon + 2 >= line.size()) continue;
        const std::string digits = line.substr(colon + 1, line.size() - colon - 2);
        if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) continue;
        return std::stoi(digits);
    }
    return 0;
}

}  // namespace

int listening_port(child& c, std::chrono::milliseconds timeout) {
    int port = 0;
    // Read once more after an exit: the line may have come just before it.
    wait_until([&] { return (port = port_of_listening_line(c.err())) != 0 || !c.running(); }, timeout);
    if (port == 0) port = port_of_listening_line(c.err());
    return port;
}

testing::AssertionResult stopped_cleanly(child& c, std::chrono::milliseconds timeout) {
    const auto status = c.wait_exit(timeout);
    if (!status)
        return testing::AssertionFailure() << "still running " << timeout.count() << " ms after the stop request";
    const std::string err = c.err();
    if (err.find(forced_exit_line) != std::string::npos)
        return testing::AssertionFailure() << "the stop deadline ended it: " << err;
    if (*status != 0) return testing::AssertionFailure() << "exit status " << *status << ": " << err;
    return testing::AssertionSuccess();
}

service_dir::service_dir(const std::string& config_text) {
    install = root.path / "install";
    work = root.path / "work";
    fs::create_directories(install);
    fs::create_directories(work);
    fs::copy_file(WEIGHTD_EXE, install / "weightd");
    fs::permissions(install / "weightd", fs::perms::owner_all, fs::perm_options::add);
#ifdef WEIGHTD_TLS_MODULE
    // Installed beside the executable, where the service looks for it.
    fs::create_symlink(WEIGHTD_TLS_MODULE, install / "weightd-tls.so");
#endif
    if (!config_text.empty()) write_config(config_text);
}

void service_dir::write_config(const std::string& text) const { write_file(install / "config.txt", text); }

child service_dir::launch(const stdout_to& out) const { return spawn({(install / "weightd").string()}, work, out); }

child service_dir::start(const stdout_to& out) {
    port = 0;
    child c = launch(out);
    port = listening_port(c);
    return c;
}

child service_dir::start_ready() {
    child c = start();
    if (port == 0 || !c.running()) {
        const auto status = c.wait_exit(0ms);
        throw std::runtime_error("the service is not running and listening (" +
                                 (status ? "exit status " + std::to_string(*status) : std::string("still running")) +
                                 "); its standard error:\n" + c.err());
    }
    return c;
}

child start_sim(const fs::path& link, const std::vector<std::string>& options, const fs::path& cwd) {
    std::vector<std::string> argv = {SCALE_SIM_EXE, "--link", link.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    child sim = spawn(argv, cwd);
    if (!wait_until([&] { return sim.out().find("plugged") != std::string::npos || !sim.running(); }) ||
        !sim.running()) {
        throw std::runtime_error("the simulated scale did not start: " + sim.err());
    }
    return sim;
}

std::optional<unsigned long long> current_weight(int port) {
    auto r = http_client::get(port);
    if (!r || r->status != 200) return std::nullopt;
    const auto body = nlohmann::json::parse(r->body, nullptr, false);
    if (!body.is_object() || !body.contains("weight") || !body["weight"].is_number_unsigned()) return std::nullopt;
    return body["weight"].get<unsigned long long>();
}

bool wait_for_weight(int port, unsigned long long weight, std::chrono::milliseconds timeout) {
    return wait_until([&] { return current_weight(port) == weight; }, timeout);
}

}  // namespace harness
