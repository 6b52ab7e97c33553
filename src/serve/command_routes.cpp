#include "serve/command_routes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "record/commands.hpp"
#include "record/status.hpp"
#include "serve/command_door.hpp"
#include "serve/command_result.hpp"
#include "serve/scale_link.hpp"

namespace commands {
namespace {

namespace asio = boost::asio;

// The longest "CommandTimeoutMs" and a little: the reader ends every
// command within its own timeout, so this only bounds a connection whose
// answer never came.
constexpr std::chrono::milliseconds longest_command{61000};

const std::pair<std::string, std::string> no_store{"Cache-Control", "no-store"};

unsigned status_of(command_outcome o) {
    switch (o) {
        case command_outcome::done: return 200;
        case command_outcome::not_possible:
        case command_outcome::busy: return 409;
        case command_outcome::out_of_range: return 422;
        case command_outcome::timed_out: return 504;
        case command_outcome::port_closed: return 503;
        case command_outcome::unsupported: return 501;
        case command_outcome::off: return 403;
        case command_outcome::unauthorized: return 401;
    }
    return 500;
}

http::response answer_of(scale_command c, const command_result& r) {
    return {status_of(r.outcome), "application/json", result_json(c, r), {no_store}};
}

// The door's refusal, delay later (a timer on the loop: the loop goes on
// serving meanwhile).
http::response refusal_after(std::chrono::milliseconds delay, http::response refusal) {
    http::response r;
    r.wait_at_most = delay;
    r.later = [delay, refusal = std::move(refusal)](asio::io_context& loop, http::answer_fn answer) -> http::cancel_fn {
        struct wait {
            explicit wait(asio::io_context& loop) : timer(loop) {}
            asio::steady_timer timer;
            bool over = false;
        };
        auto w = std::make_shared<wait>(loop);
        w->timer.expires_after(delay);
        w->timer.async_wait([w, refusal, answer = std::move(answer)](boost::system::error_code) {
            if (w->over) return;
            w->over = true;
            answer(refusal);
        });
        return [w] {
            w->over = true;
            w->timer.cancel();
        };
    };
    return r;
}

// The next reading after an answer that held none (next_reading_wait) is
// looked for after 1 ms, then twice as long each time up to 16 ms: it
// mostly comes in the answer's own batch, published just after it.
constexpr std::chrono::milliseconds first_look{1}, longest_look{16};

// A command the door let through, from its submission to its answer.
// Touched on the request's loop only; the reader's call is posted there.
struct pending {
    pending(scale_command c, std::string from, http::answer_fn a, asio::io_context& loop)
        : what(c), client(std::move(from)), answer(std::move(a)), timer(loop) {}
    scale_command what;
    std::string client;
    http::answer_fn answer;
    asio::steady_timer timer;  // the wait for a reading after the answer
    command_ticket ticket = 0;
    bool over = false;  // answered, or its client went
};

void finish(const std::shared_ptr<pending>& p, const command_result& result) {
    p->over = true;
    p->answer(answer_of(p->what, result));
}

// Answers once a reading after the seen-th came (or the wait is over).
void after_reading(const std::shared_ptr<pending>& p, command_result result, std::uint64_t seen,
                   std::chrono::steady_clock::time_point until, std::chrono::milliseconds look) {
    if (status::readings_published() > seen || std::chrono::steady_clock::now() >= until) {
        finish(p, result);
        return;
    }
    p->timer.expires_after(look);
    p->timer.async_wait([p, result = std::move(result), seen, until, look](boost::system::error_code ec) {
        if (!ec && !p->over) after_reading(p, result, seen, until, std::min(look * 2, longest_look));
    });
}

http::response submitted(scale_command c, std::string client) {
    http::response r;
    r.wait_at_most = longest_command + next_reading_wait;
    r.later = [c, client = std::move(client)](asio::io_context& loop, http::answer_fn answer) -> http::cancel_fn {
        auto p = std::make_shared<pending>(c, client, std::move(answer), loop);
        // Called at once (busy, unsupported, port closed) or on the
        // reader's thread: either way answered from the loop, after this
        // returns and the ticket is known.
        p->ticket = linked_scale().submit(c, [p, &loop](const command_result& result) {
            // Counted here, on the reader's thread, before it publishes
            // the next reading.
            const std::uint64_t seen = status::readings_published();
            asio::post(loop, [p, result, seen] {
                if (p->over) return;
                report(p->what, p->client, result.outcome);
                if (waits_for_next_reading(result)) {
                    command_result next = result;
                    next.reading.reset();  // a tare alone ("T S"): the next reading shows more
                    after_reading(p, std::move(next), seen, std::chrono::steady_clock::now() + next_reading_wait,
                                  first_look);
                } else {
                    finish(p, result);
                }
            });
        });
        return [p] {
            if (p->over) return;
            p->over = true;
            p->timer.cancel();
            linked_scale().forget(p->ticket);
        };
    };
    return r;
}

http::response command_route(scale_command c, const http::request& req) {
    std::string client = client_address(req);
    verdict v = the_door().check(req, client);
    if (v.allowed) return submitted(c, std::move(client));
    report(c, client, v.outcome);
    v.answer.headers.push_back(no_store);
    if (v.delay.count() == 0) return std::move(v.answer);
    return refusal_after(v.delay, std::move(v.answer));
}

}  // namespace

std::string client_address(const http::request& req) {
    if (!req.client) return "unknown";
    const auto address = req.client->address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

void add_routes(http::application& app) {
    const std::pair<const char*, scale_command> routes[] = {
        {"/zero", scale_command::zero}, {"/tare", scale_command::tare}, {"/tare/clear", scale_command::clear_tare}};
    for (const auto& [path, c] : routes) {
        app.route("POST", path, [c = c](const http::request& req) { return command_route(c, req); })
            .guarded("Authorization");
    }
}

}  // namespace commands
