#include "browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace harness {

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("browser: " + what); }

bool executable_file(const fs::path& p) { return ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p); }

std::string decode_base64(const std::string& in) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : in) {
        const int v = value(c);
        if (v < 0) continue;  // padding, line breaks
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

}  // namespace

std::string chromium_executable() {
    if (const char* set = std::getenv("WEIGHTD_CHROMIUM"); set && *set) return set;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        for (const char* name : {"chromium", "chromium-browser"}) {
            const fs::path p = fs::path(dir.empty() ? "." : dir) / name;
            if (executable_file(p)) return p.string();
        }
    }
    return {};
}

browser::browser(const std::string& executable, const std::vector<std::string>& extra_args) {
    if (executable.empty()) fail("no chromium on PATH (install the Debian package chromium, or set WEIGHTD_CHROMIUM)");
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0)
        fail(std::string("pipe: ") + std::strerror(errno));

    std::vector<std::string> args = {
        executable,
        "--headless",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--no-default-browser-check",
        // Without these it reaches for update and sync servers; on a closed
        // network the refusals come many at a time.
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-extensions",
        "--mute-audio",
        "--hide-scrollbars",
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile_.path.string(),
    };
    // Its sandbox refuses to run as root; any other user keeps it.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    args.push_back("about:blank");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log_path = (profile_.path / "chromium.log").string();

    pid_ = ::fork();
    if (pid_ < 0) fail(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        // A process group of its own, so every helper process it forks can
        // be ended with it.
        ::setpgid(0, 0);
        // Out of the way of 3 and 4 first: the pipes may sit there already.
        const int r = ::fcntl(to[0], F_DUPFD, 10), w = ::fcntl(from[1], F_DUPFD, 10);
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (r < 0 || w < 0 || log < 0 || null < 0 || ::dup2(r, 3) < 0 || ::dup2(w, 4) < 0 || ::dup2(null, 0) < 0 ||
            ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0)
            ::_exit(126);
        ::close_range(5, ~0U, 0);  // nothing of the test's own reaches it
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // also here, so a kill of the group never races the child's own call
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
    try {
        call("Browser.getVersion", nlohmann::json::object(), {}, 20s);
    } catch (const std::exception& e) {
        const std::string output = log();
        stop();
        fail(std::string(e.what()) + "\n--- chromium output:\n" + output);
    }
}

browser::~browser() { stop(); }

void browser::stop() noexcept {
    if (pid_ <= 0) return;
    try {
        if (to_ >= 0) {
            // Asks it to close its windows and end; then ends what is left.
            const std::string close = R"({"id":0,"method":"Browser.close"})";
            (void)!::write(to_, (close + '\0').data(), close.size() + 1);
        }
    } catch (...) {}
    // Waits (without reaping, so the group id stays ours) for it to end,
    // then ends its helper processes with it.
    for (int i = 0; i < 300; ++i) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid_)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
}

std::string browser::log() const {
    std::error_code ec;
    if (!fs::exists(profile_.path / "chromium.log", ec)) return {};
    return read_file(profile_.path / "chromium.log");
}

bool browser::receive(clock_type::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    pollfd p{from_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) return false;
    char buf[65536];
    const ssize_t got = ::read(from_, buf, sizeof buf);
    if (got <= 0) fail("chromium closed its end of the pipe\n--- chromium output:\n" + log());
    in_.append(buf, static_cast<std::size_t>(got));
    for (std::size_t end; (end = in_.find('\0')) != std::string::npos;) {
        nlohmann::json message = nlohmann::json::parse(in_.substr(0, end), nullptr, false);
        in_.erase(0, end + 1);
        if (message.is_discarded()) continue;
        if (message.contains("id")) {
            if (message["id"] != -1) answers_.push_back(std::move(message));
        } else if (message.value("method", "") == "Fetch.requestPaused" &&
                   std::find(failing_.begin(), failing_.end(), message.value("sessionId", "")) != failing_.end()) {
            // Answered at once, with an id whose answer is dropped.
            const nlohmann::json refuse = {
                {"id", -1},
                {"method", "Fetch.failRequest"},
                {"sessionId", message["sessionId"]},
                {"params", {{"requestId", message["params"]["requestId"]}, {"errorReason", "ConnectionRefused"}}}};
            const std::string text = refuse.dump() + '\0';
            if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                fail("cannot answer a paused request");
        } else {
            events_.push_back({message.value("method", ""), message.value("params", nlohmann::json::object()),
                               message.value("sessionId", "")});
        }
    }
    return true;
}

void browser::pump(std::chrono::milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    while (receive(deadline)) {}
}

nlohmann::json browser::call(const std::string& method, const nlohmann::json& params, const std::string& session,
                             std::chrono::milliseconds timeout) {
    if (pid_ <= 0) fail("not running");
    const long id = next_id_++;
    nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    const std::string text = message.dump() + '\0';
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(method + ": write to chromium failed: " + std::strerror(errno));
        done += static_cast<std::size_t>(n);
    }
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        for (auto it = answers_.begin(); it != answers_.end(); ++it) {
            if ((*it)["id"] != id) continue;
            nlohmann::json answer = std::move(*it);
            answers_.erase(it);
            if (answer.contains("error")) fail(method + ": " + answer["error"].dump());
            return answer.value("result", nlohmann::json::object());
        }
        if (clock_type::now() >= deadline)
            fail(method + ": no answer within " + std::to_string(timeout.count()) + " ms");
        receive(deadline);
    }
}

void browser::fail_requests(const std::string& session, const std::string& url_pattern) {
    failing_.push_back(session);
    call("Fetch.enable", {{"patterns", nlohmann::json::array({{{"urlPattern", url_pattern}}})}}, session);
}

tab::tab(browser& b, int width, int height, double scale, bool mobile) : b_(b) {
    target_ = b_.call("Target.createTarget", {{"url", "about:blank"}})["targetId"];
    session_ = b_.call("Target.attachToTarget", {{"targetId", target_}, {"flatten", true}})["sessionId"];
    b_.call("Page.enable", nlohmann::json::object(), session_);
    b_.call("Runtime.enable", nlohmann::json::object(), session_);
    b_.call("Network.enable", nlohmann::json::object(), session_);
    resize(width, height, scale, mobile);
}

tab::~tab() {
    try {
        b_.call("Target.closeTarget", {{"targetId", target_}}, {}, 2s);
    } catch (...) {
        // The browser is ending anyway.
    }
}

void tab::resize(int width, int height, double scale, bool mobile) {
    b_.call("Emulation.setDeviceMetricsOverride",
            {{"width", width}, {"height", height}, {"deviceScaleFactor", scale}, {"mobile", mobile}}, session_);
}

void tab::before_scripts(const std::string& script) {
    b_.call("Page.addScriptToEvaluateOnNewDocument", {{"source", script}}, session_);
}

void tab::open(const std::string& url, std::chrono::milliseconds timeout) {
    const std::size_t seen = b_.events().size();
    nlohmann::json nav = b_.call("Page.navigate", {{"url", url}}, session_, timeout);
    if (nav.contains("errorText")) fail("loading " + url + ": " + nav["errorText"].get<std::string>());
    const auto deadline = clock_type::now() + timeout;
    for (std::size_t i = seen;; ++i) {
        while (i >= b_.events().size()) {
            if (clock_type::now() >= deadline) fail("loading " + url + ": no load event");
            b_.pump(20ms);
        }
        const auto& e = b_.events()[i];
        if (e.session == session_ && e.method == "Page.loadEventFired") return;
    }
}

nlohmann::json tab::eval(const std::string& expression) {
    nlohmann::json r = b_.call("Runtime.evaluate",
                               {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, session_);
    if (r.contains("exceptionDetails")) fail("script " + expression + " threw: " + r["exceptionDetails"].dump());
    return r["result"].value("value", nlohmann::json());
}

bool tab::wait_for(const std::string& condition, std::chrono::milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    for (;;) {
        if (eval("!!(" + condition + ")") == true) return true;
        if (clock_type::now() >= deadline) return false;
        b_.pump(20ms);
    }
}

std::string tab::screenshot_png() {
    nlohmann::json r =
        b_.call("Page.captureScreenshot", {{"format", "png"}, {"captureBeyondViewport", true}}, session_, 20s);
    return decode_base64(r["data"].get<std::string>());
}

std::vector<std::string> tab::requests() {
    b_.pump(0ms);
    std::vector<std::string> urls;
    for (const auto& e : b_.events())
        if (e.session == session_ && e.method == "Network.requestWillBeSent")
            urls.push_back(e.params["request"].value("url", ""));
    return urls;
}

std::vector<std::string> tab::errors() {
    b_.pump(0ms);
    std::vector<std::string> out;
    for (const auto& e : b_.events()) {
        if (e.session != session_) continue;
        if (e.method == "Runtime.exceptionThrown") out.push_back(e.params["exceptionDetails"].dump());
        if (e.method == "Runtime.consoleAPICalled" && e.params.value("type", "") == "error")
            out.push_back(e.params["args"].dump());
    }
    return out;
}

}  // namespace harness
