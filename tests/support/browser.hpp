// A real browser for the tests: headless Chromium (Debian's chromium), started
// with a profile directory of its own and driven over the DevTools protocol
// on a pipe (--remote-debugging-pipe: JSON messages ended by a NUL byte on
// descriptors 3 and 4), so no debugging port is opened and none can clash.
// Everything it receives is kept: command answers are matched by id, events
// (network requests, script exceptions, load) stay in a list to inspect.
// Every wait is bounded; failures throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "harness.hpp"

namespace harness {

// The Chromium to run: the setting WEIGHTD_CHROMIUM if set, else "chromium"
// (then "chromium-browser") found on PATH; "" if there is none.
std::string chromium_executable();

class browser {
public:
    struct event {
        std::string method;
        nlohmann::json params;
        std::string session;  // "" for the browser's own events
    };

    // Starts Chromium headless (--no-sandbox only when running as root, where
    // its sandbox refuses to start) and waits until it answers.  extra_args
    // go on its command line (e.g. a certificate to trust).
    explicit browser(const std::string& executable = chromium_executable(),
                     const std::vector<std::string>& extra_args = {});
    ~browser();  // closes the browser, kills what is left of it, removes the profile
    browser(const browser&) = delete;
    browser& operator=(const browser&) = delete;

    // Sends a command and waits for its answer's "result"; throws on an
    // error answer, on timeout, or when the browser went away.
    nlohmann::json call(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                        const std::string& session = {}, std::chrono::milliseconds timeout = 10s);
    // Reads what arrives within the timeout into events().
    void pump(std::chrono::milliseconds timeout);
    const std::vector<event>& events() const { return events_; }
    // From now on, requests of that session whose URL matches the pattern
    // ("*" any text) fail as if the connection were refused.
    void fail_requests(const std::string& session, const std::string& url_pattern);
    // Chromium's own output (its log file), for failure messages.
    std::string log() const;

private:
    bool receive(std::chrono::steady_clock::time_point deadline);
    void stop() noexcept;

    temp_dir profile_;
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;  // our ends of its descriptors 3 and 4
    std::string in_;           // received bytes not yet cut into messages
    std::vector<nlohmann::json> answers_;
    std::vector<event> events_;
    std::vector<std::string> failing_;  // sessions whose matching requests fail
    long next_id_ = 1;
};

// One tab, attached to its own session, with the Page, Runtime and Network
// domains on: its requests and script exceptions are recorded from the start.
class tab {
public:
    // A tab whose viewport is width x height CSS pixels (mobile: touch and a
    // phone's meta viewport handling).
    tab(browser& b, int width, int height, double scale = 1, bool mobile = false);
    ~tab();

    // Loads url and waits for its load event.
    void open(const std::string& url, std::chrono::milliseconds timeout = 10s);
    void resize(int width, int height, double scale = 1, bool mobile = false);
    // Runs script in every document this tab loads from now on, before the
    // page's own scripts (to take a feature away from the page, say).
    void before_scripts(const std::string& script);
    // The value of a script expression (promises awaited); throws if it threw.
    nlohmann::json eval(const std::string& expression);
    // Evaluates a condition every 20 ms until it is true; false on timeout.
    bool wait_for(const std::string& condition, std::chrono::milliseconds timeout = 5s);
    // A PNG of the whole page (also beyond the viewport).
    std::string screenshot_png();
    // URLs of every request the tab made so far (documents, scripts, fetch,
    // EventSource, preflights where the browser reports them).
    std::vector<std::string> requests();
    // Requests whose URL matches the pattern fail from now on, as if refused.
    void fail_requests(const std::string& url_pattern) { b_.fail_requests(session_, url_pattern); }
    // Uncaught script exceptions and console errors so far, as text.
    std::vector<std::string> errors();

private:
    browser& b_;
    std::string target_, session_;
};

}  // namespace harness
