// A shop's page from another origin, in a real browser (headless Chromium):
// a second HTTP server on another port serves a page that opens an
// EventSource on the service and fetches GET "/" with a custom header, which
// the browser may only send after a successful CORS preflight.  The browser
// enforces the rules; the test reads what the page got.
#include <gtest/gtest.h>

#include <regex>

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

TEST(CrossOrigin, PageFromAnotherOriginStreamsAndFetchesWithACustomHeader) {
    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    dir.write_config(config().port(dir.port).com_port(scale.port()).alg("ALG3"));
    child service = dir.start_ready();
    ASSERT_TRUE(scale.wait_listener(5s));
    scale.send("\x02+00400kg\x03");
    ASSERT_TRUE(wait_for_weight(dir.port, 400));

    // The other origin: same host, another port, its own server, on a
    // port it chose itself and names on standard output.
    temp_dir site;
    write_file(site.path / "till.html", shop_page);
    child server = spawn({"/usr/bin/env", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "0",
                          "--directory", site.path.string()},
                         site.path);
    const std::regex serving("Serving HTTP on [^ ]+ port ([0-9]+) ");
    std::smatch m;
    std::string said;
    ASSERT_TRUE(wait_until([&] { return std::regex_search(said = server.out(), m, serving) || !server.running(); }) &&
                server.running())
        << said << server.err();
    const int site_port = std::stoi(m[1]);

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

}  // namespace
