// The service's own routes served in this process, each reader of the
// weight paused right after its read while a new weight is published:
// GET "/" (kept per loop under the count it shows), the event streams,
// /status and /metrics must each show the weight and count of one moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "record/status.hpp"
#include "serve/http_server.hpp"
#include "serve/routes.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The record's count as the test's publications bring it; each weight is
// the count it brings, so a weight shown under another count, or an
// older weight after a newer one, is seen as such.
std::atomic<std::uint64_t> published{0};

void publish(std::uint64_t weights) {
    const std::uint64_t count = published += weights;
    status::weight_published(count, "w", std::nullopt, weights);
}

// The pause: armed with a number of weights, the next read of the weight
// by any reader publishes them before that reader goes on with what it
// read.  busy while publishing, 0 once done.
constexpr std::uint64_t busy = ~std::uint64_t(0);
std::atomic<std::uint64_t> armed{0};

void publish_when_read() {
    std::uint64_t n = armed.load();
    if (n == 0 || n == busy || !armed.compare_exchange_strong(n, busy)) return;
    publish(n);
    armed = 0;
}

bool wait_published() {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (armed.load() != 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50us);
    }
    return true;
}

std::uint64_t weight_in(const std::string& body) { return json::parse(body).at("weight").get<std::uint64_t>(); }

// A sample's value in a Prometheus text.
std::uint64_t sample(const std::string& text, const std::string& name) {
    const auto at = text.find("\n" + name + " ");
    if (at == std::string::npos) throw std::runtime_error("no " + name);
    return std::stoull(text.substr(at + name.size() + 2));
}

TEST(WeightViews, AReaderPausedAfterReadingTheWeightShowsItWithItsOwnCount) {
    status::reset_for_tests();
    published = 0;
    status::reader_started("ALG3", true, "x");
    publish(1);
    status::set_weight_read_hook_for_tests(publish_when_read);

    http::server server(app);
    std::promise<std::uint16_t> bound;
    std::thread serving(
        [&] { server.serve("127.0.0.1", 0, [&](const std::string&, std::uint16_t p) { bound.set_value(p); }); });
    const int port = bound.get_future().get();

    // Weight events: each shows a new count's weight, so each is greater
    // than the one before (one shown under an older count comes twice).
    http_client::event_stream events(port);
    EXPECT_EQ(events.head().status, 200);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> last_event{0};
    std::vector<std::string> event_faults;
    std::thread listening([&] {
        // Until the last weight came, or a while after the steps ended.
        auto end = std::chrono::steady_clock::time_point::max();
        while (last_event != published || !done) {
            if (done && end == std::chrono::steady_clock::time_point::max())
                end = std::chrono::steady_clock::now() + 5s;
            if (std::chrono::steady_clock::now() > end) break;
            auto e = events.next(100ms);
            if (!e || e->name != "weight") continue;
            const auto w = weight_in(e->data);
            if (w <= last_event && event_faults.size() < 10) {
                event_faults.push_back(std::to_string(w) + " after " + std::to_string(last_event));
            }
            last_event = std::max<std::uint64_t>(w, last_event);
        }
    });

    std::vector<http_client::connection> conns;
    for (int c = 0; c < 4; ++c) conns.emplace_back(port);  // over every loop
    std::vector<std::uint64_t> seen(conns.size(), 0);
    bool ok = true;  // false: a step failed, stop
    for (int step = 0; step < 300 && ok; ++step) {
        SCOPED_TRACE(step);
        armed = 1 + step % 3;  // as a read of several frames publishes them
        switch (step % 4) {
            case 0:
                // A weight the event streams' hub reads first; the one
                // published while it holds that read comes after it.  The
                // two overlap only in this thread's ringing of the bells.
                publish(1);
                break;
            case 1: {
                // GET "/", kept per loop under the count it shows: never an
                // older weight on a connection, and once the publication is
                // done, the newest (a kept answer under a newer count than
                // its weight's would stay until the next weight).
                auto& c = conns[step / 4 % conns.size()];
                auto& last = seen[step / 4 % conns.size()];
                auto r = c.request("GET", "/");
                if (!(ok = r && wait_published())) break;
                EXPECT_GE(weight_in(r->body), last);
                r = c.request("GET", "/");
                if (!(ok = r.has_value())) break;
                EXPECT_EQ(weight_in(r->body), published.load());
                last = weight_in(r->body);
                break;
            }
            case 2: {
                auto r = conns[0].request("GET", "/status");
                if (!(ok = r.has_value())) break;
                const json j = json::parse(r->body);
                EXPECT_EQ(j["weight"], j["counts"]["weights"]);
                break;
            }
            case 3: {
                auto r = conns[1].request("GET", "/metrics");
                if (!(ok = r.has_value())) break;
                EXPECT_EQ(sample(r->body, "weightd_weight"), sample(r->body, "weightd_weights_total"));
                break;
            }
        }
        ok = ok && wait_published();
    }
    EXPECT_TRUE(ok) << "a request went unanswered or a publication never came";
    done = true;
    listening.join();
    status::set_weight_read_hook_for_tests(nullptr);
    server.stop();
    serving.join();
    EXPECT_EQ(event_faults, std::vector<std::string>{});
    EXPECT_EQ(last_event, published);
}

}  // namespace
