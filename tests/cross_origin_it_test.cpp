// A shop's page from another origin, in a real browser (headless Chromium):
// a second HTTP server on another port serves a page that opens an
// EventSource on the service and fetches GET "/" with a custom header, which
// the browser may only send after a successful CORS preflight.  The browser
// enforces the rules; the test reads what the page got.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "browser.hpp"
#include "harness.hpp"

namespace {

using namespace harness;
using namespace std::chrono_literals;

const char shop_page[] = R"(<!doctype html>
<meta charset="utf-8"><title>till</title>
<p>weight <span id="weight"></span></p>
<script>
const service = new URLSearchParams(location.search).get('service');
window.got = { weights: [], status: null, stream_errors: 0, fetched: null, fetch_error: null };
const stream = new EventSource(service + '/events');
stream.addEventListener('weight', e => {
  const w = JSON.parse(e.data).weight;
  got.weights.push(w);
  document.getElementById('weight').textContent = w;
});
stream.addEventListener('status', e => { got.status = JSON.parse(e.data); });
stream.onerror = () => { got.stream_errors++; };
window.stream = stream;
fetch(service + '/', { headers: { 'X-Till': 'lane 3' } })
  .then(r => r.json()).then(j => { got.fetched = j; }, e => { got.fetch_error = String(e); });
</script>
)";

// A site of its own on the same host and another port: python's server,
// on a port it chose itself and names on standard output; port 0 if it
// never said (said then holds what it wrote).
struct site {
    explicit site(const std::string& page) {
        write_file(dir.path / "till.html", page);
        server = spawn({"/usr/bin/env", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "0", "--directory",
                        dir.path.string()},
                       dir.path);
        const std::regex serving("Serving HTTP on [^ ]+ port ([0-9]+) ");
        std::smatch m;
        if (wait_until([&] { return std::regex_search(said = server.out(), m, serving) || !server.running(); }) &&
            server.running()) {
            port = std::stoi(m[1]);
        } else {
            said += server.err();
        }
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    temp_dir dir;
    child server;
    std::string said;
    int port = 0;
};

TEST(CrossOrigin, PageFromAnotherOriginStreamsAndFetchesWithACustomHeader) {
    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    dir.write_config(config().port(dir.port).com_port(scale.port()).alg("ALG3"));
    child service = dir.start_ready();
    ASSERT_TRUE(scale.wait_listener(5s));
    scale.send("\x02+00400kg\x03");
    ASSERT_TRUE(wait_for_weight(dir.port, 400));

    // The other origin: same host, another port, its own server.
    site shop(shop_page);
    ASSERT_NE(shop.port, 0) << shop.said;
    const int site_port = shop.port;

    browser b;
    tab t(b, 800, 600);
    const std::string service_origin = "http://127.0.0.1:" + std::to_string(dir.port);
    t.open("http://127.0.0.1:" + std::to_string(site_port) + "/till.html?service=" + service_origin);

    // The fetch with a custom header came through: the preflight passed.
    ASSERT_TRUE(t.wait_for("got.fetched || got.fetch_error", 5s));
    EXPECT_EQ(t.eval("got.fetch_error"), nullptr);
    EXPECT_EQ(t.eval("JSON.stringify(got.fetched)"), nlohmann::json(R"({"weight":400,"sensor1":1,"sensor2":1})"));
    bool preflight_seen = false;
    for (const auto& e : b.events()) {
        if (e.method == "Network.requestWillBeSent" && e.params["request"].value("method", "") == "OPTIONS")
            preflight_seen = true;
    }
    EXPECT_TRUE(preflight_seen) << "the browser sent no preflight, so the test proves nothing about it";

    // The stream is open and said what the port does.
    ASSERT_TRUE(t.wait_for("got.status !== null", 5s));
    EXPECT_EQ(t.eval("JSON.stringify(got.status)"), nlohmann::json(R"({"port_open":true,"reader":"running"})"));
    EXPECT_EQ(t.eval("stream.readyState"), 1) << "the EventSource is not open";

    // The weight on the page follows the scale, frame by frame.
    for (int w : {401, 402, 403}) {
        scale.send("\x02+00" + std::to_string(w) + "kg\x03");
        EXPECT_TRUE(t.wait_for("document.getElementById('weight').textContent == '" + std::to_string(w) + "'", 2s))
            << "frame " << w << ", page has " << t.eval("JSON.stringify(got.weights)");
    }
    EXPECT_EQ(t.eval("got.stream_errors"), 0);
    EXPECT_TRUE(t.errors().empty()) << testing::PrintToString(t.errors());
}

// The page of a listed origin reads the service; the same page from an
// origin not listed gets nothing: no simple fetch, no preflighted one, no
// stream.  The browser decides, from the headers alone.
const char probe_page[] = R"(<!doctype html>
<meta charset="utf-8"><title>probe</title>
<script>
const service = new URLSearchParams(location.search).get('service');
window.got = { simple: null, preflighted: null, stream: null };
const outcome = p => p.then(r => r.json()).then(j => 'weight ' + j.weight, e => 'refused: ' + e.name);
outcome(fetch(service + '/')).then(v => { got.simple = v; });
outcome(fetch(service + '/', { headers: { 'X-Till': 'lane 3' } })).then(v => { got.preflighted = v; });
const stream = new EventSource(service + '/events');
stream.addEventListener('weight', e => { got.stream = 'weight ' + JSON.parse(e.data).weight; stream.close(); });
stream.onerror = () => { if (stream.readyState === EventSource.CLOSED) got.stream = 'refused'; };
</script>
)";

TEST(CrossOrigin, OnlyPagesOfTheListedOriginsReadTheService) {
    site listed(probe_page), other(probe_page);
    ASSERT_NE(listed.port, 0) << listed.said;
    ASSERT_NE(other.port, 0) << other.said;
    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    dir.write_config(config()
                         .port(dir.port)
                         .com_port(scale.port())
                         .alg("ALG3")
                         .set("AllowOrigin", nlohmann::json::array({"https://shop.example", listed.origin()})));
    child service = dir.start_ready();
    ASSERT_TRUE(scale.wait_listener(5s));
    scale.send("\x02+00400kg\x03");
    ASSERT_TRUE(wait_for_weight(dir.port, 400));

    browser b;
    const std::string service_origin = "http://127.0.0.1:" + std::to_string(dir.port);
    struct from {
        const site& page;
        const char* expected;
    };
    for (const from& f : {from{listed, "weight 400"}, from{other, "refused"}, from{listed, "weight 400"}}) {
        SCOPED_TRACE(f.page.origin());
        tab t(b, 800, 600);
        t.open(f.page.origin() + "/till.html?service=" + service_origin);
        ASSERT_TRUE(t.wait_for("got.simple && got.preflighted && got.stream", 5s))
            << t.eval("JSON.stringify(got)").dump();
        const std::string fetched = &f.page == &listed ? "weight 400" : "refused: TypeError";
        EXPECT_EQ(t.eval("got.simple"), fetched);
        EXPECT_EQ(t.eval("got.preflighted"), fetched);
        EXPECT_EQ(t.eval("got.stream"), f.expected);
    }
}

// The browser snippet of README.md, pasted as it stands into a page of
// another origin with only the service's address changed, shows the
// reading and follows the scale.
TEST(CrossOrigin, TheReadmeSnippetShowsTheReadingOnAPageOfAnyOrigin) {
    const std::string readme = read_file(WEIGHTD_README);
    const std::string fence = "```html\n";
    std::string snippet;
    for (auto at = readme.find(fence); at != std::string::npos && snippet.empty(); at = readme.find(fence, at + 1)) {
        const auto begin = at + fence.size();
        const std::string block = readme.substr(begin, readme.find("\n```", begin) - begin);
        if (block.find("new EventSource(") != std::string::npos) snippet = block;
    }
    ASSERT_FALSE(snippet.empty()) << "README.md has no html block with an EventSource";
    const std::string address = "http://127.0.0.1:8080";
    const auto where = snippet.find(address);
    ASSERT_NE(where, std::string::npos) << snippet;
    ASSERT_EQ(snippet.find(address, where + 1), std::string::npos) << "the address is to be set in one place";

    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    dir.write_config(config().port(dir.port).com_port(scale.port()).alg("SICS"));
    child service = dir.start_ready();
    ASSERT_TRUE(scale.wait_listener(5s));
    scale.send("S S     12.50 kg\r\n");
    ASSERT_TRUE(wait_for_weight(dir.port, 12));

    snippet.replace(where, address.size(), "http://127.0.0.1:" + std::to_string(dir.port));
    site shop("<!doctype html>\n<meta charset=\"utf-8\"><title>till</title>\n" + snippet + "\n");
    ASSERT_NE(shop.port, 0) << shop.said;
    browser b;
    tab t(b, 800, 600);
    t.open(shop.origin() + "/till.html");
    const std::string shown = "document.body.innerText";
    EXPECT_TRUE(t.wait_for(shown + ".includes('12.50 kg')", 5s)) << t.eval(shown);
    scale.send("S D     13.25 kg\r\n");
    EXPECT_TRUE(t.wait_for(shown + ".includes('13.25 kg') && " + shown + ".includes('in motion')", 5s))
        << t.eval(shown);
    // Unplugged: the last weight stays, greyed, and the state says why.
    const std::string colour = "getComputedStyle(document.getElementById('weight')).color";
    EXPECT_EQ(t.eval(colour), "rgb(0, 0, 0)");
    scale.unplug();
    EXPECT_TRUE(t.wait_for(shown + ".includes('disconnected') && " + colour + " === 'rgb(128, 128, 128)'", 5s))
        << t.eval(shown) << " " << t.eval(colour);
    EXPECT_TRUE(t.errors().empty()) << testing::PrintToString(t.errors());
}

// README.md's command snippet (the point-of-sale one), pasted as it stands
// into a page with only the address and the token set.  From a listed
// origin its own line (a tare, then the settled weight) runs on load, and
// its command() clears the tare and zeroes the scale; from an origin not
// listed each preflight fails and the scale hears nothing.  The
// simulator's trace ("asked Z") is what the scale received.
TEST(CrossOrigin, TheReadmeCommandSnippetZeroesTheScaleFromAListedPageOnly) {
    const std::string readme = read_file(WEIGHTD_README);
    const std::string fence = "```js\n";
    std::string snippet;
    for (auto at = readme.find(fence); at != std::string::npos && snippet.empty(); at = readme.find(fence, at + 1)) {
        const auto begin = at + fence.size();
        const std::string block = readme.substr(begin, readme.find("\n```", begin) - begin);
        if (block.find("async function command(") != std::string::npos) snippet = block;
    }
    ASSERT_FALSE(snippet.empty()) << "README.md has no js block defining command()";
    const auto set_once = [&snippet](const std::string& placeholder, const std::string& value) {
        const auto where = snippet.find(placeholder);
        ASSERT_NE(where, std::string::npos) << placeholder << " not in\n" << snippet;
        ASSERT_EQ(snippet.find(placeholder, where + 1), std::string::npos) << placeholder << " twice in\n" << snippet;
        snippet.replace(where, placeholder.size(), value);
    };

    site listed(""), other("");
    ASSERT_NE(listed.port, 0) << listed.said;
    ASSERT_NE(other.port, 0) << other.said;
    service_dir dir;
    const fs::path link = dir.root.path / "scale";
    // Within the zero range (2 % of --max 1000), so a zero is done.
    child sim = start_sim(link, {"--trace", "--format", "sics", "--weight", "10", "--rate", "20"}, dir.root.path);
    const std::string token = "page-token-0123456789abcdef";
    dir.write_config(config()
                         .port(dir.port)
                         .com_port(link.string())
                         .alg("SICS")
                         .set("CommandToken", token)
                         .set("AllowOrigin", nlohmann::json::array({listed.origin()})));
    child service = dir.start_ready();
    ASSERT_TRUE(wait_for_weight(dir.port, 10));

    set_once("http://127.0.0.1:8080", "http://127.0.0.1:" + std::to_string(dir.port));
    set_once("'...'", "'" + token + "'");
    const std::string page =
        "<!doctype html>\n<meta charset=\"utf-8\"><title>till</title>\n<script>\n" + snippet + "\n</script>\n";
    write_file(listed.dir.path / "till.html", page);
    write_file(other.dir.path / "till.html", page);
    // What the page's command() gave: the reading, or why it threw.
    const auto command = [](const std::string& path) {
        return "command('" + path + "').then(r => JSON.stringify(r), e => 'refused: ' + e.name + ': ' + e.message)";
    };
    const auto asked = [&sim](const char* what) {
        return occurrences(sim.out(), std::string("\nasked ") + what + "\n");
    };

    browser b;
    {
        tab t(b, 800, 600);
        const std::size_t seen = b.events().size();
        t.open(other.origin() + "/till.html");
        EXPECT_EQ(t.eval(command("/zero")), "refused: TypeError: Failed to fetch");
        // The snippet's tare on load and the zero, both failing at the
        // preflight (Chromium does not always report the preflight request
        // itself); it may tell of them after the script has its answer, so
        // its events are read until both are in.
        std::vector<std::string> failures;
        for (const auto until = std::chrono::steady_clock::now() + 5s;;) {
            failures.clear();
            for (std::size_t i = seen; i < b.events().size(); ++i) {
                const auto& e = b.events()[i];
                if (e.method == "Network.loadingFailed")
                    failures.push_back(e.params.value("/corsErrorStatus/corsError"_json_pointer, std::string()));
            }
            if (failures.size() >= 2 || std::chrono::steady_clock::now() > until) break;
            b.pump(50ms);
        }
        EXPECT_EQ(failures, std::vector<std::string>(2, "PreflightMissingAllowOriginHeader"));
        EXPECT_EQ(asked("Z") + asked("T"), 0u) << sim.out();
        EXPECT_EQ(occurrences(service.err(), "weightd: command "), 0u) << service.err();
    }

    tab t(b, 800, 600);
    t.before_scripts(
        "window.logged = []; const log = console.log;"
        "console.log = (...a) => { logged.push(a.join(' ')); log(...a); };");
    t.open(listed.origin() + "/till.html");
    // The snippet's own line: a tare, then the settled weight, net 0.
    ASSERT_TRUE(t.wait_for("logged.length > 0", 5s)) << sim.out() << service.err();
    EXPECT_EQ(t.eval("logged.join('|')"), "0");
    EXPECT_EQ(asked("T"), 1u) << sim.out();
    // The tare cleared shows the 10 again; the zero takes it to 0.
    for (const auto& [path, value] : {std::pair{"/tare/clear", 10}, std::pair{"/zero", 0}}) {
        const std::string got = t.eval(command(path));
        const nlohmann::json reading = nlohmann::json::parse(got, nullptr, false);
        EXPECT_EQ(reading["value"], value) << path << ": " << got;
        EXPECT_EQ(reading["state"], "live") << path << ": " << got;
    }
    EXPECT_EQ(asked("Z"), 1u) << sim.out();
    EXPECT_TRUE(wait_for_weight(dir.port, 0));
    EXPECT_TRUE(wait_until([&] {
        return occurrences(service.err(), "weightd: command zero from 127.0.0.1: done\n") == 1;
    })) << service.err();
    EXPECT_TRUE(t.errors().empty()) << testing::PrintToString(t.errors());
}

}  // namespace
