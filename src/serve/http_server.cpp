#include "serve/http_server.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "platform/process.hpp"
#include "serve/answer_cache.hpp"
#include "serve/event_loops.hpp"
#include "serve/http_listener.hpp"

namespace http {
namespace {

namespace asio = boost::asio;

// How long the server waits for the application's goodbyes as it stops.
constexpr auto goodbye_time = std::chrono::milliseconds(500);

// Runs one loop, keeping what escapes it for serve() to report, and stops
// the first loop so that serve() winds everything down.
void run_loop(asio::io_context& loop, asio::io_context& first, std::exception_ptr& failure) {
    try {
        loop.run();
    } catch (...) {
        failure = std::current_exception();
        first.stop();
    }
}

// The application's goodbyes on every loop (close_notify on TLS streams),
// a moment at most: the first loop runs again meanwhile, the others are
// still running.
void say_goodbye(const application& app, const event_loops& loops, std::exception_ptr& failure) {
    auto left = std::make_shared<std::atomic<std::size_t>>(loops.size());
    for (std::size_t i = 0; i < loops.size(); ++i) {
        asio::io_context& loop = loops[i];
        asio::post(loop, [&app, &loop, left] { app.on_stopping(loop, [left] { --*left; }); });
    }
    asio::io_context& first = loops.first();
    const auto work = asio::make_work_guard(first);
    first.restart();
    const auto until = std::chrono::steady_clock::now() + goodbye_time;
    try {
        // A second stop() ends the wait.
        while (*left > 0 && !first.stopped() && std::chrono::steady_clock::now() < until)
            first.run_for(std::chrono::milliseconds(10));
    } catch (...) {
        failure = std::current_exception();
    }
}

}  // namespace

server::server(const application& app) : app_(app) {}

void server::stop() noexcept {
    stop_requested_ = true;
    std::lock_guard<std::mutex> lock(loops_mutex_);
    if (loops_) loops_->first().stop();
}

bool server::loops_progressing() noexcept {
    std::lock_guard<std::mutex> lock(loops_mutex_);
    return loops_ && loops_->progressing();
}

void server::serve(const std::string& host, std::uint16_t port, const listening_handler& listening,
                   const tls_files* tls) {
    std::shared_ptr<tls_certificates> certificates;
    if (tls) {
        try {
            certificates = load_tls(*tls);
        } catch (...) {
            std::throw_with_nested(std::runtime_error("http::serve: loading the TLS certificate and key"));
        }
    }
    platform::raise_open_file_limit();
    // The build sets WEIGHTD_HTTP_THREADS (a CMake cache option, 2 by default).
    constexpr int threads = WEIGHTD_HTTP_THREADS > 0 ? WEIGHTD_HTTP_THREADS : 1;
    // Declared before the loops: sessions count themselves out when the
    // loops are destroyed.
    std::atomic<std::size_t> open_sessions{0};
    // Declared before the loops, whose sessions use them.
    std::vector<answer_cache> caches(threads);
    event_loops loops(threads);
    asio::io_context& ioc = loops.first();

    std::optional<tcp::acceptor> acceptor;
    try {
        acceptor.emplace(open_acceptor(ioc, host, port));
    } catch (...) {
        std::throw_with_nested(std::runtime_error("http::serve: opening the listening socket"));
    }
    const tcp::endpoint bound = acceptor->local_endpoint();
    start_listener(loops, caches, std::move(*acceptor), app_, open_sessions, std::move(certificates));

    // A stop asked for before this point is seen here; one asked for later
    // finds the loops.
    {
        std::lock_guard<std::mutex> lock(loops_mutex_);
        loops_ = &loops;
    }
    struct forget {
        server& s;
        ~forget() {
            std::lock_guard<std::mutex> lock(s.loops_mutex_);
            s.loops_ = nullptr;
        }
    } forget_loops{*this};
    if (stop_requested_) ioc.stop();
    if (listening) listening(bound.address().to_string(), bound.port());

    // The other loops run until the first one stops, with or without
    // connections of their own.  A failure in any loop stops the first one,
    // then all are stopped and joined before it is reported.
    std::vector<std::exception_ptr> failures(threads);
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
    std::vector<std::thread> helpers;
    try {
        for (int i = 1; i < threads; ++i) {
            keep.push_back(asio::make_work_guard(loops[i]));
            helpers.emplace_back([&loop = loops[i], &ioc, &failure = failures[i], i] {
                platform::name_this_thread(("http " + std::to_string(i)).c_str());
                run_loop(loop, ioc, failure);
            });
        }
    } catch (...) {
        failures[0] = std::current_exception();  // no thread for a loop
        ioc.stop();
    }
    run_loop(ioc, ioc, failures[0]);
    if (!failures[0] && app_.on_stopping) say_goodbye(app_, loops, failures[0]);
    for (int i = 1; i < threads; ++i) loops[i].stop();
    for (auto& t : helpers) t.join();
    for (int i = 0; i < threads; ++i) {
        if (!failures[i]) continue;
        try {
            std::rethrow_exception(failures[i]);
        } catch (...) {
            std::throw_with_nested(
                std::runtime_error("http::serve: an exception escaped event loop " + std::to_string(i)));
        }
    }
}

}  // namespace http
