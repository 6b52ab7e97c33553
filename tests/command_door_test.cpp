// The door of the commands to the scale: who may send one (the token, its
// header's forms), how repeated wrong tokens are slowed without ever
// keeping the right one out, the CORS preflight of a guarded route, and the
// line and counts each command leaves.
// Beast as the core is built (CMakeLists.txt), so that the server's own
// request types can be made here.
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "record/status.hpp"
#include "record/status_views.hpp"
#include "serve/answer_cache.hpp"
#include "serve/command_door.hpp"
#include "serve/http_dispatch.hpp"
#include "serve/http_message.hpp"
#include "serve/scale_link.hpp"

namespace {

using namespace std::chrono_literals;

const std::string token = "s3cret-Token_of.24chars+";

// A request with these header fields, as a handler sees it.
class fake_request {
public:
    explicit fake_request(std::optional<std::string> authorization) {
        if (authorization) fields_.insert("Authorization", *authorization);
        view.method = "POST";
        view.path = "/zero";
        view.fields = &fields_;
    }
    http::request view;

private:
    http::field_arena arena_;
    http::request_fields fields_{http::arena_allocator<char>(arena_)};
};

std::string header_of(const http::response& r, const std::string& name) {
    for (const auto& [n, v] : r.headers) {
        if (http::iequals(n, name)) return v;
    }
    return "";
}

commands::door& door_with(commands::door& d, std::string t) {
    d.set_token(t);
    EXPECT_TRUE(t.empty());  // what was given is wiped
    return d;
}

TEST(CommandDoor, OnlyTheRightBearerTokenPasses) {
    struct door_case {
        const char* name;
        bool configured;
        std::optional<std::string> authorization;
        unsigned status;  // 0: allowed
        const char* challenge;
    };
    const std::string plain = "Bearer realm=\"weightd\"";
    const std::string invalid = plain + ", error=\"invalid_token\"";
    const door_case cases[] = {
        {"no token configured, even with the right one sent", false, "Bearer " + token, 403, ""},
        {"no header", true, std::nullopt, 401, plain.c_str()},
        {"another scheme", true, "Basic " + token, 401, plain.c_str()},
        {"the token alone", true, token, 401, plain.c_str()},
        {"Bearer without a token", true, "Bearer", 401, invalid.c_str()},
        {"a wrong token", true, "Bearer " + std::string(token.size(), 'x'), 401, invalid.c_str()},
        {"the token cut short", true, "Bearer " + token.substr(0, token.size() - 1), 401, invalid.c_str()},
        {"the token and more", true, "Bearer " + token + "x", 401, invalid.c_str()},
        {"the token in another case", true, "Bearer S3CRET-TOKEN_OF.24CHARS+", 401, invalid.c_str()},
        {"the token with a space inside", true, "Bearer " + token.substr(0, 4) + " " + token.substr(4), 401,
         invalid.c_str()},
        {"the right token", true, "Bearer " + token, 0, ""},
        {"the right token, trailing blanks", true, "Bearer " + token + "  \t", 0, ""},
        {"lowercase scheme, two spaces", true, "bearer  " + token, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        commands::door d;
        if (c.configured) door_with(d, token);
        EXPECT_EQ(d.on(), c.configured);
        fake_request req(c.authorization);
        const commands::verdict v = d.check(req.view, "192.0.2.7");
        EXPECT_EQ(v.allowed, c.status == 0);
        EXPECT_EQ(v.delay, 0ms);
        if (c.status == 0) continue;
        EXPECT_EQ(v.answer.status, c.status);
        EXPECT_EQ(header_of(v.answer, "WWW-Authenticate"), c.challenge);
        EXPECT_EQ(v.answer.body.find(token), std::string::npos);
        if (c.status == 403) {
            EXPECT_EQ(v.outcome, command_outcome::off);
            EXPECT_EQ(v.answer.body, "commands are off: set \"CommandToken\" in config.txt\n");
        } else {
            EXPECT_EQ(v.outcome, command_outcome::unauthorized);
        }
    }
}

TEST(CommandDoor, WrongTokensAreSlowedBoundedAndTheRightOnePassesAtOnce) {
    commands::door d;
    door_with(d, token);
    fake_request wrong("Bearer " + std::string(token.size(), 'x'));
    fake_request right("Bearer " + token);
    fake_request none(std::nullopt);
    const auto t0 = commands::clock::now();
    auto delay = [&](const fake_request& r, const char* client, commands::clock::duration after) {
        return d.check(r.view, client, t0 + after).delay;
    };
    // Five wrong ones within the minute at once, then 125 ms doubling up to 1 s.
    const std::chrono::milliseconds expected[] = {0ms, 0ms, 0ms, 0ms, 0ms, 125ms, 250ms, 500ms, 1000ms, 1000ms, 1000ms};
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(delay(wrong, "192.0.2.7", i * 1s), expected[i]) << "failure " << i + 1;
    }
    // Requests without a token guess nothing and are not slowed; another
    // address is not slowed for this one's failures.
    EXPECT_EQ(delay(none, "192.0.2.7", 12s), 0ms);
    EXPECT_EQ(delay(wrong, "192.0.2.8", 12s), 0ms);
    // The right token from the slowed address: at once, and it starts afresh.
    const commands::verdict v = d.check(right.view, "192.0.2.7", t0 + 13s);
    EXPECT_TRUE(v.allowed);
    EXPECT_EQ(v.delay, 0ms);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(delay(wrong, "192.0.2.7", 14s), 0ms);
    EXPECT_EQ(delay(wrong, "192.0.2.7", 14s), 125ms);
    // A minute after the window opened the count starts again.
    EXPECT_EQ(delay(wrong, "192.0.2.7", 14s + 61s), 0ms);

    // More addresses than the table holds: the table stays as it is, and
    // one that keeps failing is still slowed while strangers come and go.
    for (int i = 0; i < 6; ++i) delay(wrong, "198.51.100.1", 100s);
    for (std::size_t i = 0; i < 2 * commands::remembered_addresses; ++i) {
        const std::string address = "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
        delay(wrong, address.c_str(), 90s);
        if (i % 64 == 0) {
            EXPECT_GT(delay(wrong, "198.51.100.1", 100s), 0ms) << i;
        }
    }
    EXPECT_TRUE(d.check(right.view, "198.51.100.1", t0 + 101s).allowed);
}

// The preflight of a guarded route, through the dispatcher: POST and
// Authorization only, for allowed origins only; other routes as before.
TEST(CommandDoor, PreflightOfAGuardedRouteOffersPostAndAuthorizationToAllowedOriginsOnly) {
    http::application a;
    a.route("POST", "/zero", [](const http::request&) { return http::response{}; }).guarded("Authorization");
    a.get("/status", [](const http::request&) { return http::response{}; });
    http::answer_cache cache;
    auto preflight = [&](const std::string& path, const std::string& origin) {
        http::field_arena arena;
        http::request_message req{std::piecewise_construct, std::make_tuple(),
                                  std::make_tuple(http::arena_allocator<char>(arena))};
        req.method_string("OPTIONS");
        req.target(path);
        req.version(11);
        req.set("Origin", origin);
        req.set("Access-Control-Request-Method", "POST");
        req.set("Access-Control-Request-Headers", "authorization, x-other");
        http::answer_message res;
        http::dispatch(a, cache, req, res);
        return res;
    };
    struct preflight_case {
        const char* name;
        std::vector<std::string> allow_origin;  // empty: "*"
        const char* path;
        const char* origin;
        const char* origin_answered;  // "": none
        const char* methods;          // "": none
        const char* headers;          // "": none
    };
    const preflight_case cases[] = {
        {"a listed origin",
         {"https://till.example"},
         "/zero",
         "https://till.example",
         "https://till.example",
         "POST",
         "Authorization"},
        {"an unlisted origin", {"https://till.example"}, "/zero", "https://evil.example", "", "", ""},
        {"\"*\": the token alone guards", {}, "/zero", "https://any.example", "*", "POST", "Authorization"},
        {"an unguarded route echoes as before",
         {"https://till.example"},
         "/status",
         "https://evil.example",
         "",
         "GET, HEAD, OPTIONS",
         "authorization, x-other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.common_headers.clear();
        a.allowed_origins.clear();
        if (c.allow_origin.empty()) {
            a.common_headers.emplace_back("Access-Control-Allow-Origin", "*");
        } else {
            a.allowed_origins = c.allow_origin;
        }
        const http::answer_message res = preflight(c.path, c.origin);
        EXPECT_EQ(res.result_int(), 204u);
        EXPECT_EQ(std::string(res["Access-Control-Allow-Origin"]), c.origin_answered);
        EXPECT_EQ(std::string(res["Access-Control-Allow-Methods"]), c.methods);
        EXPECT_EQ(std::string(res["Access-Control-Allow-Headers"]), c.headers);
    }
}

// Everything written to standard error while f runs.
template <class F>
std::string standard_error_of(F f) {
    std::fflush(stderr);
    std::FILE* file = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(file), 2);
    f();
    dup2(saved, 2);
    close(saved);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    std::fclose(file);
    return text;
}

// The door counts its own refusals; a command the scale carried out was
// counted by the reader as it ended (here by hand) and is not counted twice.
TEST(CommandDoor, EachCommandIsOneLineAndCountedOnceByCommandAndOutcome) {
    status::reset_for_tests();
    status::commands_supported(0b011);
    const std::string lines = standard_error_of([] {
        commands::report(scale_command::tare, "192.0.2.7", command_outcome::unauthorized);
        commands::report(scale_command::tare, "192.0.2.7", command_outcome::unauthorized);
        status::command_finished(scale_command::clear_tare, command_outcome::done);
        commands::report(scale_command::clear_tare, "::1", command_outcome::done);
    });
    EXPECT_EQ(lines,
              "weightd: command tare from 192.0.2.7: unauthorized\n"
              "weightd: command tare from 192.0.2.7: unauthorized\n"
              "weightd: command clear_tare from ::1: done\n");
    const status::snapshot s = status::read();
    const std::string metrics = status::metrics(s);
    EXPECT_NE(metrics.find("\nweightd_commands_total{command=\"tare\",outcome=\"unauthorized\"} 2\n"),
              std::string::npos);
    EXPECT_NE(metrics.find("\nweightd_commands_total{command=\"clear_tare\",outcome=\"done\"} 1\n"), std::string::npos);
    EXPECT_NE(metrics.find("\nweightd_commands_total{command=\"zero\",outcome=\"off\"} 0\n"), std::string::npos);
    EXPECT_NE(metrics.find("\nweightd_commands_enabled 0\n"), std::string::npos);
    const auto shown = nlohmann::json::parse(status::json(s))["commands"];
    EXPECT_EQ(shown["enabled"], false);
    EXPECT_EQ(shown["supported"], nlohmann::json::parse(R"({"zero":true,"tare":true,"clear_tare":false})"));
    EXPECT_EQ(shown["last"]["command"], "clear_tare");
    EXPECT_EQ(shown["last"]["outcome"], "done");
    EXPECT_EQ(shown["last"]["client"], "::1");
    EXPECT_GE(shown["last"]["age_ms"].get<std::int64_t>(), 0);
    status::commands_supported(0);
    status::reset_for_tests();
    EXPECT_TRUE(nlohmann::json::parse(status::json(status::read()))["commands"]["last"].is_null());
}

// Before main/ links the reader, serve/ still gets an answer, at once.
TEST(CommandDoor, AnUnlinkedScaleTakesNoCommand) {
    const commands::scale_link& scale = commands::linked_scale();
    EXPECT_FALSE(scale.supported(scale_command::zero));
    std::optional<command_result> seen;
    EXPECT_EQ(scale.submit(scale_command::tare, [&](const command_result& r) { seen = r; }), 0u);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->outcome, command_outcome::port_closed);
    scale.forget(0);
}

}  // namespace
