// The status page in a real browser (headless Chromium): the service runs
// against the simulated scale, the page is loaded from it, and what a person
// would see is read back from the page's DOM and canvas.  Screenshots at a
// phone's and a desktop's width are kept in the build directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include "browser.hpp"
#include "harness.hpp"

namespace {

using namespace harness;
using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

const fs::path artefacts = fs::path(WEIGHTD_ARTEFACTS) / "ui";

// A frame in the common form of scale output, as ALG1 reads it: every
// digit joined ("+00101kg" is 101).
std::string frame(const std::string& reading) { return "\x02" + reading + "\r\n\x03"; }
std::string frame(long weight) {
    std::string digits = std::to_string(weight);
    return frame("ST,GS,+" + std::string(digits.size() < 5 ? 5 - digits.size() : 0, '0') + digits + "kg");
}

class Ui : public testing::Test {
protected:
    void SetUp() override {
        dir.write_config(config().port(dir.port).com_port(scale.port()).alg("ALG1"));
        service = dir.start_ready();
        ASSERT_TRUE(scale.wait_listener(5s)) << "the service did not open the port";
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(dir.port); }
    static std::string text(tab& t, const std::string& id) {
        return t.eval("document.getElementById('" + id + "').textContent").get<std::string>();
    }
    static bool shows(tab& t, const std::string& id, const std::string& value, std::chrono::milliseconds timeout) {
        return t.wait_for("document.getElementById('" + id + "').textContent == " + nlohmann::json(value).dump(),
                          timeout);
    }
    static void save(const std::string& name, const std::string& png) {
        fs::create_directories(artefacts);
        write_file(artefacts / name, png);
    }
    // GET "/events" streams the service has open now.
    long streams() {
        auto r = http_client::get(dir.port, "/status");
        return r && r->status == 200 ? nlohmann::json::parse(r->body).value("event_streams", -1L) : -1L;
    }
    static std::string host_name() {
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        return name;
    }
    // Every request went to the service itself.
    void expect_only_own_requests(tab& t) {
        const auto urls = t.requests();
        EXPECT_FALSE(urls.empty());
        for (const auto& url : urls) EXPECT_EQ(url.rfind(origin() + "/", 0), 0u) << url;
    }

    service_dir dir;
    pty_scale scale{dir.root.path / "scale"};
    child service;
};

TEST_F(Ui, PageIsBuiltInSmallAndMayReachOnlyTheService) {
    for (const char* target : {"/ui", "/ui?display"}) {
        auto r = http_client::get(dir.port, target);
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 200) << target;
        EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
        EXPECT_LT(r->body.size(), 30u * 1024) << "the page must stay under 30 KB";
        EXPECT_EQ(r->body.rfind("<!doctype html>", 0), 0u);
        // The browser enforces it: no other host, whatever the page says.
        const std::string policy = r->header("Content-Security-Policy");
        EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
    }
}

TEST_F(Ui, FollowsTheScaleAndShowsWhatItSends) {
    browser b;
    tab t(b, 1280, 900);
    t.open(origin() + "/ui");
    ASSERT_TRUE(shows(t, "state", "no weight yet", 5s)) << text(t, "state") << " " << text(t, "detail");

    // Each frame shows, in turn.
    for (long w : {1, 2, 3}) {
        scale.send(frame(w));
        ASSERT_TRUE(shows(t, "weight", std::to_string(w), 2s)) << "frame " << w << ", page shows " << text(t, "weight");
    }
    EXPECT_EQ(text(t, "state"), "live");
    EXPECT_EQ(text(t, "port"), "open");
    EXPECT_EQ(text(t, "algorithm"), "ALG1");
    EXPECT_EQ(text(t, "device"), scale.port());
    // A tab among many says which scale it shows.
    const std::string title = scale.port() + " on " + host_name() + " - weightd";
    EXPECT_TRUE(t.wait_for("document.title == " + nlohmann::json(title).dump(), 2s)) << t.eval("document.title");

    // The frame, its control characters as labelled boxes among the text.
    // It comes with the next /status the page fetches, after the weight.
    const std::string shown_frame =
        "[...document.getElementById('text').childNodes].map(n => n.nodeType == 1 ? '[' + n.textContent + ']' : "
        "n.textContent).join('')";
    EXPECT_TRUE(t.wait_for(shown_frame + " == '[STX]ST,GS,+00003kg[CR][LF][ETX]'", 2s)) << t.eval(shown_frame);
    EXPECT_EQ(t.eval("document.querySelectorAll('#text .cc').length"), 4);
    // The reading decoded from it, beside the weight.
    // What the scale says of it, beside the weight.
    EXPECT_TRUE(t.wait_for("document.getElementById('reading').textContent == 'stablegross'", 2s))
        << text(t, "reading");
    EXPECT_EQ(text(t, "count-weights"), "3");

    // The plot has the points, and its line is drawn on the canvas.
    ASSERT_TRUE(t.wait_for("document.getElementById('plot').dataset.points == '3'", 2s))
        << t.eval("document.getElementById('plot').dataset.points");
    const std::string line_pixels = R"((() => {
        const c = document.getElementById('plot'), d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] == 0x0b && d[i + 1] == 0x63 && d[i + 2] == 0xc8) n++;
        return n; })())";
    EXPECT_TRUE(t.wait_for(line_pixels + " > 20", 2s)) << t.eval(line_pixels);

    // For the screenshots, a weighing as a person sees it: goods put on the
    // scale, the reading overshoots and settles, then holds.
    for (const char* w : {"0.000", "0.000", "0.000", "0.412", "0.986", "1.318", "1.196", "1.262", "1.241", "1.253",
                          "1.248", "1.251", "1.250", "1.250", "1.250", "1.250"}) {
        const bool settled = std::string(w) == "1.250" || std::string(w) == "0.000";
        scale.send(frame(std::string(settled ? "ST" : "US") + ",GS,+00" + w + "kg"));
        b.pump(120ms);
    }
    // The big number is the scale's own, decimals and unit kept, where
    // GET "/" has joined every digit into 1250; the plot has the values.
    ASSERT_TRUE(shows(t, "weight", "1.250", 2s)) << text(t, "weight");
    EXPECT_EQ(text(t, "unit"), "kg");
    EXPECT_EQ(text(t, "caption"), "GET / gives 1250");
    EXPECT_EQ(http_client::get(dir.port)->body, R"({"weight":1250,"sensor1":1,"sensor2":1})");
    ASSERT_TRUE(t.wait_for("document.getElementById('reading').textContent == 'stablegross'", 2s))
        << text(t, "reading");
    EXPECT_TRUE(t.wait_for("document.getElementById('range').textContent == "
                           "'19 weights · min 0 kg · max 3 kg · last 1.25 kg'",
                           2s))
        << text(t, "range");
    EXPECT_NE(text(t, "footer").find("live events"), std::string::npos) << text(t, "footer");
    b.pump(300ms);
    save("ui-desktop.png", t.screenshot_png());
    t.resize(390, 844, 2, true);
    ASSERT_TRUE(t.wait_for("document.documentElement.scrollWidth <= 390", 2s))
        << "the page is wider than a phone: " << t.eval("document.documentElement.scrollWidth");
    b.pump(1200ms);  // the plot redraws at the new width
    // What the scale says and what GET "/" gives, on one line.
    const std::string one_line = R"((() => {
        const r = [...document.querySelectorAll('#reading > *, #caption')].map(e => e.getBoundingClientRect());
        return r.length == 3 && Math.max(...r.map(b => b.top)) < Math.min(...r.map(b => b.bottom)); })())";
    EXPECT_TRUE(t.eval(one_line).get<bool>()) << text(t, "reading") << " " << text(t, "caption");
    save("ui-phone.png", t.screenshot_png());

    // Live through the stream, details from /status, nothing from elsewhere.
    const auto urls = t.requests();
    EXPECT_NE(std::find(urls.begin(), urls.end(), origin() + "/events"), urls.end());
    EXPECT_NE(std::find(urls.begin(), urls.end(), origin() + "/status"), urls.end());
    expect_only_own_requests(t);
    EXPECT_TRUE(t.errors().empty()) << testing::PrintToString(t.errors());
}

TEST_F(Ui, UnpluggedScaleShowsDisconnectedWithinTwoSeconds) {
    browser b;
    tab t(b, 1280, 900);
    t.open(origin() + "/ui");
    scale.send(frame(250));
    ASSERT_TRUE(shows(t, "state", "live", 5s)) << text(t, "state");

    const auto unplugged = clock_type::now();
    scale.unplug();
    ASSERT_TRUE(shows(t, "state", "scale disconnected", 2s)) << text(t, "state");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - unplugged);
    EXPECT_LE(took.count(), 2000);
    EXPECT_EQ(text(t, "port"), "closed");
    // The settings stay in sight, where the installer checks them.
    EXPECT_TRUE(shows(t, "settings", scale.port() + " 9600 8N1 (configured)", 2s)) << text(t, "settings");
    // The error, and when it came.
    const std::string error_shown = "document.getElementById('last-error').innerText";
    EXPECT_TRUE(t.wait_for("/^\\S.* \\([\\d.]+ s ago\\)$/.test(" + error_shown + ")", 3s)) << t.eval(error_shown);
    EXPECT_TRUE(t.eval("document.getElementById('main').classList.contains('stale')").get<bool>())
        << "the weight is not greyed";
    save("ui-disconnected.png", t.screenshot_png());

    // Plugged back in and sending, it is live again.
    scale.plug();
    ASSERT_TRUE(scale.wait_listener(5s));
    scale.send(frame(251));
    EXPECT_TRUE(shows(t, "state", "live", 5s)) << text(t, "state");
    // The state and the weight come in events of their own: "live" may be
    // shown a moment before the new weight is.
    EXPECT_TRUE(shows(t, "weight", "251", 5s)) << text(t, "weight");
    // The error, from before the port opened, is out of the way: folded
    // under a line that says when it came.
    EXPECT_TRUE(t.wait_for("/^earlier error, [\\d.]+ s ago$/.test(" + error_shown + ")", 3s)) << t.eval(error_shown);
    EXPECT_TRUE(t.eval("document.querySelector('#last-error details').open == false").get<bool>());
    save("ui-earlier-error.png", t.screenshot_png());
    EXPECT_TRUE(t.errors().empty()) << testing::PrintToString(t.errors());
}

// With the service gone (stopped, the scale still plugged in) both views
// say so within 3 s and grey what the service told them, and are live again
// within 3 s of a new service on the same port.  The words, sampled every
// 100 ms, are printed: each change with its time.
TEST_F(Ui, SaysTheServiceIsUnreachableWhileItIsGoneAndLiveWhenItIsBack) {
    browser b;
    tab page(b, 390, 844, 2, true);
    tab display(b, 1280, 800);
    page.open(origin() + "/ui");
    display.open(origin() + "/ui?display");
    // Greyed: light, no hue (green "open", the dark text of "running" are not).
    const std::string page_words = R"((() => {
        const $ = id => document.getElementById(id);
        const grey = id => { const [r, g, b] = getComputedStyle($(id)).color.match(/\d+/g).map(Number);
                             return Math.max(r, g, b) - Math.min(r, g, b) < 20 && r + g + b > 360; };
        return $('state').textContent + ' | port ' + $('port').textContent + ', reader ' + $('reader').textContent +
            (['port', 'reader', 'weight'].every(grey) ? ' (greyed)' : ''); })())";
    // A weight on the display shows as such: the number changes with every frame.
    const std::string display_words =
        "document.getElementById('word').textContent || (/^[0-9]+$/.test(document.getElementById('weight')"
        ".textContent) ? 'a weight' : document.getElementById('weight').textContent)";
    struct sample {
        long ms;
        std::string page, display;
    };
    std::vector<sample> trace;
    auto t0 = clock_type::now();
    long weight = 500;
    // Samples until the time is up; a frame goes to the scale each time.
    auto sample_for = [&](std::chrono::milliseconds d) {
        for (auto end = clock_type::now() + d; clock_type::now() < end;) {
            scale.send_some(frame(++weight));
            b.pump(100ms);
            trace.push_back({static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   clock_type::now() - t0).count()),
                             page.eval(page_words).get<std::string>(), display.eval(display_words).get<std::string>()});
        }
    };
    auto print = [&] {
        std::printf("[ trace    ] ms from the stop: page | display (%zu samples, every 100 ms; changes shown)\n",
                    trace.size());
        for (std::size_t i = 0; i < trace.size(); ++i)
            if (i == 0 || i + 1 == trace.size() || trace[i].page != trace[i - 1].page ||
                trace[i].display != trace[i - 1].display)
                std::printf("[ trace    ] %6ld  %s | %s\n", trace[i].ms, trace[i].page.c_str(), trace[i].display.c_str());
    };
    // The first sample from which on every later one holds, in ms, or -1.
    auto settled_from = [&](long after, const std::function<bool(const sample&)>& holds) {
        long from = -1;
        for (const auto& s : trace) {
            if (s.ms < after) continue;
            if (!holds(s)) from = -1;
            else if (from < 0) from = s.ms;
        }
        return from;
    };
    sample_for(2s);
    ASSERT_EQ(trace.back().page.rfind("live | port open, reader running", 0), 0u) << trace.back().page;

    const int port = dir.port;
    trace.clear();
    t0 = clock_type::now();
    service.signal(SIGTERM);
    ASSERT_TRUE(stopped_cleanly(service));
    sample_for(5s);
    // What the service last said stays, greyed: the port open, or as much
    // of its goodbye (port closed, then reader stopped) as reached the page.
    const std::string last_words[] = {"port open, reader running", "port closed, reader running",
                                      "port closed, reader stopped"};
    const long gone = settled_from(0, [&](const sample& s) {
        return std::any_of(std::begin(last_words), std::end(last_words),
                           [&](const std::string& w) { return s.page == "service unreachable | " + w + " (greyed)"; }) &&
               s.display == "service unreachable";
    });

    save("ui-unreachable.png", page.screenshot_png());
    dir.write_config(config().port(port).com_port(scale.port()).alg("ALG1"));
    const auto restarted = clock_type::now();
    service = dir.start_ready();
    ASSERT_EQ(dir.port, port);
    const long back_at =
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(restarted - t0).count());
    sample_for(5s);
    const long live = settled_from(back_at, [](const sample& s) {
        return s.page.rfind("live | port open, reader running", 0) == 0 &&
               s.page.find("greyed") == std::string::npos &&
               s.display == "a weight";
    });
    print();
    EXPECT_GE(gone, 0) << "never steadily unreachable";
    EXPECT_LE(gone, 3000);
    EXPECT_GE(live, 0) << "never steadily live again";
    EXPECT_LE(live - back_at, 3000) << "live " << live - back_at << " ms after the new service started";
    std::printf("[ figures  ] unreachable shown %ld ms after the stop; live %ld ms after the new start\n", gone,
                live - back_at);
}

// The service started with the hint's window shortened (test-only
// variable), so the hint appears within a second of noise.
class UiHint : public Ui {
protected:
    void SetUp() override {
        ::setenv("WEIGHTD_TEST_HINT_MS", "1000", 1);
        Ui::SetUp();
        ::unsetenv("WEIGHTD_TEST_HINT_MS");
    }
};

TEST_F(UiHint, BytesThatNeverParseShowTheHintAndTheirTextBesideTheLastThatDid) {
    browser b;
    tab t(b, 1280, 900);
    t.open(origin() + "/ui");
    scale.send(frame(101));
    ASSERT_TRUE(shows(t, "state", "live", 5s)) << text(t, "state");
    EXPECT_TRUE(t.eval("document.getElementById('hint-card').hidden").get<bool>());
    EXPECT_EQ(text(t, "unparsed"), "none yet");

    // Noise until the page shows the hint (the weight goes stale meanwhile).
    const std::string hint_shown = "!document.getElementById('hint-card').hidden";
    for (int i = 0; i < 60 && !t.eval(hint_shown).get<bool>(); ++i) {
        scale.send("\x01garbled\r");
        b.pump(100ms);
    }
    ASSERT_TRUE(t.eval(hint_shown).get<bool>()) << text(t, "state");
    const std::string hint =
        "bytes arrive but nothing parses as ALG1: the line settings or \"ParserAlgorithm\" may be wrong; try "
        "weightd --detect";
    EXPECT_EQ(text(t, "hint"), hint);
    EXPECT_TRUE(shows(t, "state", "nothing parses", 3s)) << text(t, "state");
    EXPECT_EQ(text(t, "detail"), hint);
    // Both texts, control characters boxed in each.
    auto boxed = [](const std::string& id) {
        return "[...document.getElementById('" + id +
               "').childNodes].map(n => n.nodeType == 1 ? '[' + n.textContent + ']' : n.textContent).join('')";
    };
    const std::string unparsed = t.eval(boxed("unparsed")).get<std::string>();
    EXPECT_NE(unparsed.find("[SOH]garbled[CR][SOH]"), std::string::npos) << unparsed;
    EXPECT_EQ(t.eval(boxed("text")), "[STX]ST,GS,+00101kg[CR][LF][ETX]");
    save("ui-hint.png", t.screenshot_png());

    // A frame that parses clears it; the noise stays in sight.
    scale.send(frame(102));
    EXPECT_TRUE(shows(t, "state", "live", 3s)) << text(t, "state");
    EXPECT_TRUE(t.wait_for("document.getElementById('hint-card').hidden", 3s));
    EXPECT_EQ(t.eval(boxed("unparsed")).get<std::string>().rfind("[SOH]garbled[CR]", 0), 0u);
    EXPECT_TRUE(t.errors().empty()) << testing::PrintToString(t.errors());
}

TEST_F(Ui, SilentScaleGreysTheWeightAfterThreeSeconds) {
    browser b;
    tab t(b, 1280, 900);
    t.open(origin() + "/ui");
    // Connected first: a weight the stream hands over on connect is no new one.
    ASSERT_TRUE(shows(t, "state", "no weight yet", 5s)) << text(t, "state");
    const auto sent = clock_type::now();
    scale.send(frame(125));
    ASSERT_TRUE(shows(t, "weight", "125", 5s)) << text(t, "state");
    EXPECT_FALSE(t.eval("document.getElementById('main').classList.contains('stale')").get<bool>());
    ASSERT_TRUE(t.wait_for("document.getElementById('main').classList.contains('stale')", 5s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - sent);
    EXPECT_GE(took.count(), 2900) << "greyed too early";
    EXPECT_EQ(text(t, "state"), "stale: no weight for 3 s");
    EXPECT_EQ(text(t, "port"), "open") << "a silent scale is not an unplugged one";
    EXPECT_NE(text(t, "age").find("s ago"), std::string::npos) << text(t, "age");

    // A page opened now shows that weight as stale from the start: the
    // service hands it over on connect, but it is no new reading.
    tab late(b, 1280, 900);
    late.open(origin() + "/ui");
    std::vector<std::string> states;
    for (auto end = clock_type::now() + 1s; clock_type::now() < end; b.pump(20ms)) {
        std::string s = text(late, "state");
        if (states.empty() || states.back() != s) states.push_back(s);
    }
    EXPECT_EQ(states.back().rfind("stale: no weight for ", 0), 0u) << testing::PrintToString(states);
    for (const auto& s : states) EXPECT_NE(s, "live") << testing::PrintToString(states);
}

TEST_F(Ui, DisplayFormShowsOnlyTheWeightWithItsDecimalsAndUnit) {
    browser b;
    tab t(b, 1920, 1080);
    t.open(origin() + "/ui?display");
    scale.send(frame("ST,NT,-0012.5kg"));
    ASSERT_TRUE(shows(t, "weight", "-12.5", 5s)) << text(t, "weight");
    ASSERT_TRUE(shows(t, "unit", "kg", 2s));
    // Nothing else takes room on the screen.
    const std::string visible =
        R"([...document.querySelectorAll('header, main > section, footer, #caption, #reading, #age')]
        .filter(e => e.getBoundingClientRect().height > 0).map(e => e.id || e.tagName).join(' '))";
    EXPECT_EQ(t.eval(visible), nlohmann::json("main"));
    EXPECT_GT(t.eval("document.getElementById('weight').getBoundingClientRect().height").get<double>(), 300);
    b.pump(400ms);  // the colour eases from grey in
    save("ui-display.png", t.screenshot_png());
    expect_only_own_requests(t);
}

// Without the event stream (the browser refuses it here) the page polls
// /status once a second and still follows the scale.
TEST_F(Ui, FallsBackToPollingWhenTheStreamFails) {
    browser b;
    tab t(b, 1280, 900);
    t.fail_requests("*/events*");
    t.open(origin() + "/ui");
    for (long w : {301, 302, 303}) {
        scale.send(frame(w));
        ASSERT_TRUE(shows(t, "weight", std::to_string(w), 3s)) << text(t, "state") << " " << text(t, "footer");
    }
    EXPECT_NE(text(t, "footer").find("polling /status"), std::string::npos) << text(t, "footer");
    EXPECT_EQ(text(t, "state"), "live");
    EXPECT_TRUE(t.wait_for("document.getElementById('range').textContent.endsWith(' · last 303 kg')", 2s))
        << text(t, "range");
}

// The display fills any screen, phone to 4K, with the value and its unit:
// nothing overflows, nothing is clipped, and the line takes most of the
// width or the height.
TEST_F(Ui, DisplayFitsTheValueToEveryScreen) {
    struct screen {
        int width, height;
        double scale;
        bool mobile;
    };
    const screen screens[] = {
        {390, 844, 3, true}, {1280, 800, 1, false}, {1920, 1080, 1, false}, {3840, 2160, 1, false}};
    struct value {
        std::string frame, shown;
    };
    const value values[] = {{"ST,GS,+12.50kg", "12.50kg"}, {"ST,NT,-1234.567lb", "-1234.567lb"}};
    // Every box's content within it, and the line inside the viewport and large.
    const std::string fits = R"((() => {
        const d = document.documentElement, box = document.getElementById('main');
        const r = document.getElementById('value').getBoundingClientRect();
        return d.scrollWidth <= d.clientWidth && d.scrollHeight <= d.clientHeight &&
            box.scrollWidth <= box.clientWidth && box.scrollHeight <= box.clientHeight &&
            r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight &&
            (r.width >= 0.6 * innerWidth || r.height >= 0.6 * innerHeight); })())";
    const std::string measures = R"((() => {
        const d = document.documentElement, box = document.getElementById('main');
        const r = document.getElementById('value').getBoundingClientRect();
        return {viewport: [innerWidth, innerHeight], document: [d.scrollWidth, d.scrollHeight],
                box: [box.clientWidth, box.clientHeight, box.scrollWidth, box.scrollHeight],
                line: [r.left, r.top, r.width, r.height]}; })())";

    browser b;
    tab t(b, 1280, 800);
    t.open(origin() + "/ui?display");
    for (const auto& v : values) {
        scale.send(frame(v.frame));
        ASSERT_TRUE(
            t.wait_for("document.getElementById('weight').textContent + "
                       "document.getElementById('unit').textContent == " +
                           nlohmann::json(v.shown).dump(),
                       5s))
            << text(t, "weight") << text(t, "unit");
        for (const auto& s : screens) {
            t.resize(s.width, s.height, s.scale, s.mobile);
            EXPECT_TRUE(t.wait_for(fits, 2s))
                << v.shown << " at " << s.width << "x" << s.height << ": " << t.eval(measures).dump();
        }
    }
    t.resize(390, 844, 2, true);
    ASSERT_TRUE(t.wait_for(fits, 2s));
    b.pump(400ms);
    save("ui-display-phone.png", t.screenshot_png());
    EXPECT_TRUE(t.errors().empty()) << testing::PrintToString(t.errors());
}

// Where the display has no live weight it says why in words, in place of
// the number, through a scale's life: nothing yet, live, unplugged, back
// but silent.
TEST_F(Ui, DisplaySaysInWordsWhyThereIsNoLiveWeight) {
    browser b;
    tab t(b, 1280, 800);
    t.open(origin() + "/ui?display");
    const std::string shown = R"((() => {
        const visible = id => document.getElementById(id).getBoundingClientRect().width > 0;
        return (visible('weight') ? document.getElementById('weight').textContent : '') + '|' +
            (visible('word') ? document.getElementById('word').textContent : ''); })())";
    const std::string fits =
        "document.documentElement.scrollWidth <= document.documentElement.clientWidth && "
        "document.getElementById('value').getBoundingClientRect().width >= 0.6 * innerWidth";
    auto expect = [&](const std::string& what, std::chrono::milliseconds within) {
        EXPECT_TRUE(t.wait_for(shown + " == " + nlohmann::json(what).dump(), within)) << t.eval(shown);
        EXPECT_TRUE(t.wait_for(fits, 1s)) << what;
    };
    expect("|no reading", 5s);
    scale.send(frame("ST,GS,+3.25kg"));
    expect("3.25|", 2s);
    scale.unplug();
    expect("|scale disconnected", 2s);
    save("ui-display-disconnected.png", t.screenshot_png());
    scale.plug();
    ASSERT_TRUE(scale.wait_listener(5s));
    expect("|scale not sending", 5s);
    scale.send(frame("ST,GS,+3.50kg"));
    expect("3.50|", 2s);
    // A number still moving says so, small, inside the screen.
    const std::string motion = R"((() => { const m = document.getElementById('motion'), r = m.getBoundingClientRect();
        return r.width > 0 && r.top >= 0 && r.bottom <= innerHeight ? m.textContent : ''; })())";
    EXPECT_EQ(t.eval(motion), "");
    scale.send(frame("US,GS,+3.72kg"));
    expect("3.72|", 2s);
    EXPECT_TRUE(t.wait_for(motion + " == 'in motion'", 1s)) << t.eval(motion);
    save("ui-display-motion.png", t.screenshot_png());
    scale.send(frame("ST,GS,+3.75kg"));
    expect("3.75|", 2s);
    EXPECT_TRUE(t.wait_for(motion + " == ''", 1s)) << t.eval(motion);
    EXPECT_TRUE(t.errors().empty()) << testing::PrintToString(t.errors());

    // A service whose reader stopped (no algorithm configured).
    service_dir other;
    other.write_config(config().port(other.port).com_port((other.root.path / "no-scale").string()));
    child stopped = other.start_ready();
    t.open("http://127.0.0.1:" + std::to_string(other.port) + "/ui?display");
    expect("|reader stopped", 5s);
}

// Tabs of the page share one stream, so the browser's six connections to
// the service stay free for requests; when the tab that holds it closes,
// another takes it over.  Also where the browser gives no Web Locks (a
// page on plain http from a LAN address is no secure context), and there
// also when the leading tab ends without its goodbye (a crash).
struct election {
    const char* name;
    bool locks, goodbye;
    long takeover_ms;  // at most
};
void PrintTo(const election& e, std::ostream* os) { *os << e.name; }
class UiTabs : public Ui, public testing::WithParamInterface<election> {};

TEST_P(UiTabs, ShareOneEventStream) {
    const election& e = GetParam();
    const bool locks = e.locks;
    browser b;
    std::vector<std::unique_ptr<tab>> tabs;
    for (int i = 0; i < 8; ++i) {
        tabs.push_back(std::make_unique<tab>(b, 800, 600));
        if (!locks) tabs.back()->before_scripts("delete Navigator.prototype.locks;");
        if (!e.goodbye)
            tabs.back()->before_scripts(
                "{ const post = BroadcastChannel.prototype.postMessage;"
                "  BroadcastChannel.prototype.postMessage = function (m) { if (m.type != 'bye') post.call(this, m); }; "
                "}");
        tabs.back()->open(origin() + (i % 4 == 3 ? "/ui?display" : "/ui"));
    }
    ASSERT_EQ(tabs.front()->eval("!!navigator.locks"), locks);
    auto roles = [&] {
        std::string out;
        for (auto& t : tabs) out += t->eval("document.documentElement.dataset.events || '?'").get<std::string>() + " ";
        return out;
    };
    // The one leading tab; -1 none, -2 more than one.
    auto leader = [&]() -> int {
        int found = -1;
        for (std::size_t i = 0; i < tabs.size(); ++i)
            if (tabs[i]->eval("document.documentElement.dataset.events == 'leader'") == true) {
                if (found >= 0) return -2;
                found = static_cast<int>(i);
            }
        return found;
    };
    auto all_show = [&](long w) {
        for (auto& t : tabs)
            if (!shows(*t, "weight", std::to_string(w), 3s)) return false;
        return true;
    };

    scale.send(frame(201));
    ASSERT_TRUE(all_show(201)) << roles();
    EXPECT_TRUE(wait_until([&] { return leader() >= 0; }, 2s)) << roles();
    EXPECT_TRUE(wait_until([&] { return streams() == 1; }, 2s)) << streams() << " streams; " << roles();
    for (auto& t : tabs) EXPECT_NE(text(*t, "footer").find("live events"), std::string::npos) << text(*t, "footer");
    // A request from the browser is answered at once, not queued behind
    // streams that hold every connection.
    const std::string ask =
        "fetch('/status', {cache: 'no-store', signal: AbortSignal.timeout(2000)})"
        ".then(r => r.json()).then(s => s.event_streams, e => String(e))";
    EXPECT_EQ(tabs.back()->eval(ask), 1);

    const int first = leader();
    ASSERT_GE(first, 0) << roles();
    tabs.erase(tabs.begin() + first);
    const auto closed = clock_type::now();
    ASSERT_TRUE(wait_until([&] { return leader() >= 0; }, 4s)) << roles();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - closed);
    EXPECT_LE(took.count(), e.takeover_ms) << "the next tab took over after " << took.count() << " ms";
    std::printf("[ figures  ] %s: the next tab took over %lld ms after the leading one closed\n", e.name,
                static_cast<long long>(took.count()));
    EXPECT_TRUE(wait_until([&] { return streams() == 1 && leader() >= 0; }, 2s))
        << streams() << " streams; " << roles();
    scale.send(frame(202));
    EXPECT_TRUE(all_show(202)) << roles();
    EXPECT_EQ(streams(), 1);
    for (auto& t : tabs) EXPECT_TRUE(t->errors().empty()) << testing::PrintToString(t->errors());
}

// Silence is noticed after 1.5 s.
INSTANTIATE_TEST_SUITE_P(Ui, UiTabs,
                         testing::Values(election{"WebLocks", true, true, 1000},
                                         election{"NoWebLocks", false, true, 1000},
                                         election{"NoWebLocksNoGoodbye", false, false, 2500}),
                         [](const testing::TestParamInfo<election>& i) { return std::string(i.param.name); });

}  // namespace
