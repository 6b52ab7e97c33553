// What browsers rely on, against the running service: the CORS preflight
// (OPTIONS), HEAD on every GET route, and "AllowOrigin" in every
// Access-Control-Allow-Origin answer.
#include <gtest/gtest.h>

#include <set>

#include "harness.hpp"
#include "serve/routes.hpp"

namespace {

using namespace harness;

// The head of the answer to one request (streams included, whose body
// never ends); status 0 if none came.
http_client::response head_of(int port, const std::string& method, const std::string& path,
                              const http_client::header_list& extra = {}) {
    http_client::connection c(port);
    http_client::header_list headers = {{"Connection", "close"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    c.parser().expect(method);
    if (!c.send_request(method, path, headers)) return {};
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        if (auto r = c.parser().next()) return *r;
        if (c.parser().head_ready()) {
            http_client::response r = c.parser().partial();
            r.body.clear();
            return r;
        }
        if (c.parser().failed() || c.closed_by_peer()) break;
        c.receive(100ms);
    }
    return {};
}

// The GET paths the service declares.
std::vector<std::string> get_paths() {
    std::vector<std::string> paths;
    for (const auto& [path, methods] : app.routes) {
        if (methods.count("GET")) paths.push_back(path);
    }
    return paths;
}

class Cors : public testing::Test {
protected:
    void start(const nlohmann::json& allow_origin = nullptr) {
        config c = config().port(dir.port);
        if (!allow_origin.is_null()) c.set("AllowOrigin", allow_origin);
        dir.write_config(c);
        service = dir.start_ready();
        ASSERT_TRUE(service.running());
    }
    service_dir dir;
    child service;
};

struct preflight_case {
    const char* name;
    http_client::header_list request;
    std::string allow_headers;  // "" : no such header in the answer
    bool private_network;
};

TEST_F(Cors, PreflightOnEveryKnownPathAnswers204WithTheAllowances) {
    start();
    const preflight_case cases[] = {
        {"custom headers, private network",
         {{"Origin", "https://pos.example"},
          {"Access-Control-Request-Method", "GET"},
          {"Access-Control-Request-Headers", "x-terminal, content-type"},
          {"Access-Control-Request-Private-Network", "true"}},
         "x-terminal, content-type",
         true},
        {"no headers asked for",
         {{"Origin", "https://pos.example"}, {"Access-Control-Request-Method", "GET"}},
         "",
         false},
        {"private network not asked for",
         {{"Origin", "https://pos.example"},
          {"Access-Control-Request-Headers", "content-type"},
          {"Access-Control-Request-Private-Network", "false"}},
         "content-type",
         false},
    };
    const auto paths = get_paths();
    ASSERT_GE(paths.size(), 2u);
    for (const auto& path : paths) {
        for (const auto& c : cases) {
            SCOPED_TRACE(path + ": " + c.name);
            auto r = http_client::get(dir.port, path, "OPTIONS", c.request);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 204);
            EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "*");
            EXPECT_EQ(r->header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
            EXPECT_EQ(r->header("Access-Control-Allow-Headers"), c.allow_headers);
            EXPECT_EQ(r->has("Access-Control-Allow-Headers"), !c.allow_headers.empty());
            EXPECT_EQ(r->header("Access-Control-Max-Age"), "600");
            EXPECT_EQ(r->header("Access-Control-Allow-Private-Network"), c.private_network ? "true" : "");
            EXPECT_EQ(r->has("Access-Control-Allow-Private-Network"), c.private_network);
            EXPECT_FALSE(r->has("Content-Length"));
            EXPECT_EQ(r->body, "");
        }
    }
    // Unknown paths stay unknown; other methods are refused, naming these.
    auto unknown = http_client::get(dir.port, "/nope", "OPTIONS");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    auto refused = http_client::get(dir.port, "/", "DELETE");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 405);
    EXPECT_EQ(refused->header("Allow"), "GET, HEAD, OPTIONS");
}

TEST_F(Cors, HeadOnEveryGetRouteHasItsStatusAndHeadersAndNoBody) {
    start();
    for (const auto& path : get_paths()) {
        SCOPED_TRACE(path);
        http_client::response get = head_of(dir.port, "GET", path);
        http_client::response head = head_of(dir.port, "HEAD", path);
        ASSERT_NE(get.status, 0);
        EXPECT_EQ(head.status, get.status);
        EXPECT_EQ(head.body, "");
        // Date may have turned a second; the length of a live view (an
        // uptime) may differ by a digit, its presence may not.
        auto fields = [](const http_client::response& r) {
            std::multiset<std::pair<std::string, std::string>> f;
            for (const auto& [name, value] : r.fields) {
                if (name == "Date") continue;
                f.emplace(name, name == "Content-Length" ? "" : value);
            }
            return f;
        };
        EXPECT_EQ(fields(head), fields(get));
    }
    http_client::response get = head_of(dir.port, "GET", "/");
    http_client::response head = head_of(dir.port, "HEAD", "/");
    EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
    EXPECT_EQ(get.header("Content-Length"), "36");

    // A keep-alive HEAD leaves the connection ready for the next request.
    http_client::connection c(dir.port);
    auto first = c.request("HEAD", "/");
    auto second = c.request("GET", "/");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->body, "");
    EXPECT_EQ(second->body, R"({"weight":0,"sensor1":1,"sensor2":1})");
}

TEST_F(Cors, AllowOriginReplacesTheStarInEveryAnswer) {
    const std::string origin = "https://shop.example";
    start(origin);
    struct ask {
        const char* method;
        const char* path;
        int status;
    };
    for (const ask& a :
         {ask{"GET", "/", 200}, ask{"HEAD", "/", 200}, ask{"OPTIONS", "/", 204}, ask{"GET", "/events", 200},
          ask{"HEAD", "/events", 200}, ask{"GET", "/nope", 404}, ask{"DELETE", "/", 405}}) {
        SCOPED_TRACE(std::string(a.method) + " " + a.path);
        http_client::response r = head_of(dir.port, a.method, a.path);
        EXPECT_EQ(r.status, a.status);
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), origin);
        EXPECT_EQ(r.count("Access-Control-Allow-Origin"), 1u);
        EXPECT_FALSE(r.has("Vary"));  // the same answer for every page
    }
    auto bad = http_client::exchange(dir.port, "GET\r\n\r\n");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->header("Access-Control-Allow-Origin"), origin);
}

TEST_F(Cors, AnOriginListAnswersEachListedOriginWithItselfAndOthersWithNone) {
    const std::string a = "https://shop.example", b = "http://127.0.0.1:8081";
    start(nlohmann::json::array({a, b}));
    struct from {
        const char* name;
        http_client::header_list headers;
        std::string allowed;  // "": no Access-Control-Allow-Origin
    };
    const from pages[] = {
        {"first listed", {{"Origin", a}}, a},
        {"second listed", {{"Origin", b}}, b},
        {"not listed", {{"Origin", "https://evil.example"}}, ""},
        {"listed but for its case", {{"Origin", "https://SHOP.example"}}, ""},
        {"listed as a prefix", {{"Origin", a + ".evil.example"}}, ""},
        {"null", {{"Origin", "null"}}, ""},
        {"no Origin", {}, ""},
    };
    auto check = [](const http_client::response& r, const from& p) {
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), p.allowed);
        EXPECT_EQ(r.count("Access-Control-Allow-Origin"), p.allowed.empty() ? 0u : 1u);
        EXPECT_EQ(r.header("Vary"), "Origin");
    };

    // GET "/" is answered from each loop's kept answers: on keep-alive
    // connections, pages taking turns must each get their own header, the
    // same answer twice in a row, HEAD as well as GET.
    for (int round = 0; round < 3; ++round) {
        http_client::connection c(dir.port);
        for (const auto& p : pages) {
            for (int twice = 0; twice < 2; ++twice) {
                SCOPED_TRACE(std::string(p.name) + ", round " + std::to_string(round));
                auto r = c.request(round == 2 ? "HEAD" : "GET", "/", p.headers);
                ASSERT_TRUE(r);
                EXPECT_EQ(r->status, 200);
                check(*r, p);
            }
        }
    }

    // The other answers, the server's own included, by the same rule.
    struct ask {
        const char* method;
        const char* path;
        int status;
    };
    for (const auto& p : pages) {
        for (const ask& q : {ask{"GET", "/status", 200}, ask{"GET", "/events", 200}, ask{"GET", "/nope", 404},
                             ask{"DELETE", "/", 405}}) {
            SCOPED_TRACE(std::string(p.name) + ": " + q.method + " " + q.path);
            http_client::response r = head_of(dir.port, q.method, q.path, p.headers);
            EXPECT_EQ(r.status, q.status);
            check(r, p);
        }
        // A preflight from a refused page is not let through to the
        // private network either.
        SCOPED_TRACE(std::string(p.name) + ": preflight");
        http_client::header_list asked = p.headers;
        asked.insert(asked.end(), {{"Access-Control-Request-Method", "GET"},
                                   {"Access-Control-Request-Headers", "x-till"},
                                   {"Access-Control-Request-Private-Network", "true"}});
        auto r = http_client::get(dir.port, "/", "OPTIONS", asked);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 204);
        check(*r, p);
        EXPECT_EQ(r->has("Access-Control-Allow-Private-Network"), !p.allowed.empty());
    }
    // A body too large is refused after its head was read: that head's
    // Origin still counts, so the page sees the real status.
    auto big = http_client::exchange(
        dir.port, "POST / HTTP/1.1\r\nHost: x\r\nOrigin: " + a + "\r\nContent-Length: 100000\r\n\r\n");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(big->header("Access-Control-Allow-Origin"), a);
}

}  // namespace
