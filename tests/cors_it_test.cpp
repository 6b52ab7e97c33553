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
    void start(const std::string& allow_origin = "") {
        config c = config().port(dir.port);
        if (!allow_origin.empty()) c.set("AllowOrigin", allow_origin);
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
    }
    auto bad = http_client::exchange(dir.port, "GET\r\n\r\n");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->header("Access-Control-Allow-Origin"), origin);
}

}  // namespace
