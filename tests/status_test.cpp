// The state record: what its views say at each step of a reader's life,
// and that a reader of the record never sees a torn text.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "record/json_text.hpp"
#include "record/status.hpp"
#include "record/status_views.hpp"
#include "scale/protocols.hpp"
#include "scale/reading.hpp"

namespace {

struct fresh : ::testing::Test {
    void SetUp() override { status::reset_for_tests(); }
};

using Status = fresh;

std::u32string code_points(const std::string& s) {
    std::u32string out;
    for (unsigned char c : s) out += static_cast<char32_t>(c);
    return out;
}

// What the reader does with a frame of a protocol: a value publishes its
// weight and reading, a frame without one updates the reading alone.
void publish(const protocol::frame_result& f, const std::string& frame) {
    ASSERT_TRUE(f.what == protocol::frame_result::with_value || f.what == protocol::frame_result::no_value) << frame;
    if (f.what == protocol::frame_result::with_value)
        status::weight_published(f.weight, frame, f.reading);
    else
        status::reading_updated(frame, f.reading);
}

TEST_F(Status, ViewsFollowTheReaderThroughOpenUnplugAndStop) {
    auto view = [] { return nlohmann::json::parse(status::json(status::read())); };
    auto health = [](std::optional<std::int64_t> max_age = std::nullopt) {
        return status::health(status::read(), max_age);
    };

    EXPECT_EQ(view()["reader"], "starting");
    EXPECT_EQ(health().status, 503u);

    status::reader_started("ALG3", true, "/dev/ttyUSB0");
    status::port_open_failed("No such file or directory");
    auto j = view();
    EXPECT_EQ(j["reader"], "running");
    EXPECT_EQ(j["device"], "/dev/ttyUSB0");
    EXPECT_EQ(j["port_open"], false);
    EXPECT_EQ(j["last_error"], "No such file or directory");
    EXPECT_EQ(j["counts"]["open_failures"], 1);
    EXPECT_EQ(health().body, R"({"status":"port closed: No such file or directory"})");

    status::port_opened("/dev/ttyUSB0 9600 8N1");
    status::bytes_read(16);
    status::frame_cut();
    EXPECT_EQ(health().status, 200u);
    EXPECT_EQ(health(1000).body, R"({"status":"no weight yet"})");
    const std::string frame = "\x02ST,GS,+025.5kg\x03";
    status::weight_published(7, frame, reading::decode(frame));
    j = view();
    EXPECT_EQ(j["weight"], 7);
    EXPECT_EQ(j["port_description"], "/dev/ttyUSB0 9600 8N1");
    EXPECT_EQ(j["last_text"], "\x02ST,GS,+025.5kg\x03");
    EXPECT_EQ(j["reading"]["value"], 25.5);
    EXPECT_EQ(j["reading"]["display"], "25.5");
    EXPECT_EQ(j["reading"]["unit"], "kg");
    EXPECT_EQ(j["reading"]["stable"], true);
    EXPECT_EQ(j["reading"]["net"], false);
    EXPECT_EQ(j["counts"], nlohmann::json::parse(
                               R"({"opens":1,"open_failures":1,"read_errors":0,"unexpected_errors":0,
                                   "bytes":16,"frames":1,"weights":1,"checksum_errors":0,"scale_errors":0})"));
    EXPECT_TRUE(j["weight_age_ms"].is_number());
    EXPECT_EQ(health(60000).status, 200u);
    EXPECT_EQ(health(-1).body.rfind(R"({"status":"stale: last weight )", 0), 0u);

    status::port_read_failed("device disconnected");
    j = view();
    EXPECT_EQ(j["port_open"], false);
    EXPECT_TRUE(j["port_description"].is_null());
    EXPECT_EQ(j["counts"]["read_errors"], 1);
    EXPECT_EQ(health().body, R"({"status":"port closed: device disconnected"})");

    status::reader_stopped("serial log not writable: cannot write serial_log.txt");
    j = view();
    EXPECT_EQ(j["reader"], "stopped");
    EXPECT_EQ(j["reader_error"], "serial log not writable: cannot write serial_log.txt");
    EXPECT_EQ(health().body, R"({"status":"reader stopped: serial log not writable: cannot write serial_log.txt"})");
}

TEST_F(Status, AnUnknownAlgorithmIsUnhealthyEvenWithThePortOpen) {
    status::reader_started("alg3", false, "COM5");
    status::port_opened("COM5");
    auto j = nlohmann::json::parse(status::json(status::read()));
    EXPECT_EQ(j["algorithm"], "alg3");
    EXPECT_EQ(j["algorithm_known"], false);
    EXPECT_EQ(status::health(status::read(), std::nullopt).status, 503u);
}

TEST_F(Status, TextsAreBoundedAndAlwaysValidJson) {
    status::reader_started("ALG4", true, "x");
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += "\xC3\xA9";  // 300 two-byte characters
    status::weight_published(1, long_text, std::nullopt);
    status::port_open_failed(std::string(1000, 'e'));
    auto j = nlohmann::json::parse(status::json(status::read()));
    EXPECT_EQ(j["last_text"].get<std::string>().size(), 256u * 2);  // cut on a character boundary
    EXPECT_EQ(j["last_error"].get<std::string>().size(), 200u);

    // Bytes that are not UTF-8 (a scale's noise) still give valid JSON.
    // clang-format off
    status::weight_published(12, "\xFF\xFE" "12", std::nullopt);
    // clang-format on
    EXPECT_NO_THROW(nlohmann::json::parse(status::json(status::read())));
}

TEST_F(Status, EveryTextOfTheRecordStaysBoundedWhateverItsBytes) {
    // Continuation bytes without a lead (a path of such bytes in a library's
    // load error) and a lead byte's run: each byte shows as one U+FFFD.
    struct text_case {
        const char* member;
        std::size_t chars;  // kept at most
        void (*set)(const std::string&);
    };
    const text_case cases[] = {
        {"device", 200, [](const std::string& t) { status::reader_started("ALG3", true, t); }},
        {"algorithm", 64, [](const std::string& t) { status::reader_started(t, false, "x"); }},
        {"port_settings", 200, [](const std::string& t) { status::reader_started("ALG3", true, "x", t); }},
        {"port_description", 200, [](const std::string& t) { status::port_opened(t); }},
        {"last_error", 200, [](const std::string& t) { status::port_open_failed(t); }},
        {"last_text", 256, [](const std::string& t) { status::weight_published(1, t, std::nullopt); }},
        {"reader_error", 200, [](const std::string& t) { status::reader_stopped(t); }},
        {"last_text", 256, [](const std::string& t) { status::reading_updated(t, status::reading{}); }},
        {"last_unparsed_text", 256, [](const std::string& t) { status::text_unparsed(t); }},
    };
    for (const char* byte : {"\x80", "\xBF", "\xF0"}) {
        const std::string text = [&] {
            std::string t;
            for (int i = 0; i < 5000; ++i) t += byte;
            return t;
        }();
        auto shown = [&](const nlohmann::json& j, const char* member, std::size_t chars) {
            SCOPED_TRACE(member);
            ASSERT_TRUE(j[member].is_string()) << j.dump();
            std::string want;
            for (std::size_t i = 0; i < chars; ++i) want += "\xEF\xBF\xBD";
            EXPECT_EQ(j[member], want);
        };
        for (const auto& c : cases) {
            status::reset_for_tests();
            c.set(text);
            shown(nlohmann::json::parse(status::json(status::read())), c.member, c.chars);
        }
        status::reset_for_tests();
        status::mqtt_enabled(text);
        status::mqtt_connected(false, text);
        const auto mqtt = nlohmann::json::parse(status::json(status::read()))["mqtt"];
        for (const char* member : {"broker", "last_error"}) shown(mqtt, member, 200);
    }
}

TEST_F(Status, MetricsCarryEveryFamilyWithHelpAndType) {
    status::reader_started("ALG3", true, "x");
    status::port_opened("x");
    EXPECT_NE(status::metrics(status::read()).find("\nweightd_weight_age_seconds NaN\n"), std::string::npos);
    status::weight_published(42, "42", std::nullopt);
    const std::string m = status::metrics(status::read());
    for (const char* family :
         {"weightd_weight", "weightd_weight_age_seconds", "weightd_port_open", "weightd_reader_running",
          "weightd_opens_total", "weightd_open_failures_total", "weightd_read_errors_total",
          "weightd_unexpected_errors_total", "weightd_bytes_total", "weightd_frames_total", "weightd_weights_total",
          "weightd_reading_value", "weightd_reading_stable", "weightd_build_info",
          // The process's own, on Windows too (there without process_max_fds).
          "process_cpu_seconds_total", "process_resident_memory_bytes", "process_virtual_memory_bytes",
          "process_open_fds", "process_start_time_seconds"}) {
        SCOPED_TRACE(family);
        EXPECT_NE(m.find(std::string("# HELP ") + family + " "), std::string::npos);
        EXPECT_NE(m.find(std::string("# TYPE ") + family + " "), std::string::npos);
    }
    EXPECT_NE(m.find("\nweightd_weight 42\n"), std::string::npos);
    EXPECT_NE(m.find("\nweightd_port_open 1\n"), std::string::npos);
    // A text without a reading: no sample, not NaN.
    EXPECT_EQ(m.find("\nweightd_reading_value{"), std::string::npos) << m;
    EXPECT_EQ(m.find("\nweightd_reading_stable "), std::string::npos) << m;
}

TEST_F(Status, LineErrorsAddUpOnceTheDriverCanSay) {
    status::reader_started("ALG3", true, "x");
    status::port_opened("x");
    // A driver that cannot say: null, and no samples under the family.
    EXPECT_EQ(nlohmann::json::parse(status::json(status::read()))["line_errors"], nullptr);
    std::string m = status::metrics(status::read());
    EXPECT_NE(m.find("# TYPE weightd_line_errors_total counter\n"), std::string::npos) << m;
    EXPECT_EQ(m.find("weightd_line_errors_total{"), std::string::npos) << m;

    status::line_errors_counted({0, 0, 0, 0});  // it can say: zeros, not null
    EXPECT_EQ(nlohmann::json::parse(status::json(status::read()))["line_errors"],
              (nlohmann::json{{"framing", 0}, {"parity", 0}, {"overrun", 0}, {"breaks", 0}}));
    status::line_errors_counted({3, 1, 0, 2});
    status::line_errors_counted({4, 0, 5, 0});
    EXPECT_EQ(nlohmann::json::parse(status::json(status::read()))["line_errors"],
              (nlohmann::json{{"framing", 7}, {"parity", 1}, {"overrun", 5}, {"breaks", 2}}));
    m = status::metrics(status::read());
    for (const char* sample : {"weightd_line_errors_total{kind=\"framing\"} 7\n",
                               "weightd_line_errors_total{kind=\"parity\"} 1\n",
                               "weightd_line_errors_total{kind=\"overrun\"} 5\n",
                               "weightd_line_errors_total{kind=\"breaks\"} 2\n"}) {
        EXPECT_NE(m.find(sample), std::string::npos) << sample << m;
    }
}

TEST_F(Status, MetricsCarryTheReadingWithItsDecimalsAndUnit) {
    status::reader_started("SMA", true, "x");
    status::port_opened("x");
    // A unit as the scale sends it may hold what a label must escape.
    // LF, status, range, net, motion, reserved, the value in 10, the unit in 3, CR.
    const std::string frame = std::string("\n 1NM ") + "     -0.30" + "k\"\\" + "\r";
    publish(protocol::parse_sma(code_points(frame)), frame);
    std::string m = status::metrics(status::read());
    EXPECT_NE(m.find("\nweightd_reading_value{unit=\"k\\\"\\\\\"} -0.3\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\nweightd_reading_stable 0\n"), std::string::npos) << m;
    const std::string overload = "\nO1G  ----------kg \r";
    publish(protocol::parse_sma(code_points(overload)), overload);
    m = status::metrics(status::read());
    EXPECT_EQ(m.find("\nweightd_reading_value{"), std::string::npos) << m;
    EXPECT_NE(m.find("\nweightd_reading_stable 1\n"), std::string::npos) << m;
}

TEST_F(Status, TheReadingObjectTellsValueDisplayAndStateAlike) {
    struct reading_case {
        const char* name;
        std::function<void()> act;  // after the reader started with its port open
        std::int64_t age_ms;        // what the snapshot says (the clock is not the test's)
        std::int64_t max_age_ms;
        const char* want;
    };
    // STX, XXXX.XX, net negative kg, SWC 0, 12.50 and a tare of 1.50.
    const std::string toledo_net_tare = std::string("\x02\x2c\x13", 3) + '\0' + "001250000150\r";
    const std::string sics_dynamic = "S D      -0.30 kg\r\n";
    const std::string sma_overload = "\nO1G  ----------kg \r";
    const std::string alg3 = "\x02ST,GS,+0025.50kg\x03";
    const char* alg3_live =
        R"({"value":25.5,"display":"25.50","unit":"kg","stable":true,"net":false,"tare":null,"overload":false,)"
        R"("underload":null,"state":"live","age_ms":120})";
    const std::vector<reading_case> cases = {
        {"none yet", [] {}, 0, 3000,
         R"({"value":null,"display":null,"unit":null,"stable":null,"net":null,"tare":null,"overload":null,)"
         R"("underload":null,"state":"none","age_ms":null})"},
        {"ALG3 text", [&] { status::weight_published(25, alg3, reading::decode(alg3)); }, 120, 3000, alg3_live},
        {"TOLEDO net negative with tare",
         [&] { publish(protocol::parse_toledo(code_points(toledo_net_tare)), toledo_net_tare); }, 0, 3000,
         R"({"value":-12.5,"display":"-12.50","unit":"kg","stable":true,"net":true,"tare":1.5,"overload":false,)"
         R"("underload":null,"state":"live","age_ms":0})"},
        {"SICS dynamic, a decimal no double holds",
         [&] { publish(protocol::parse_sics(code_points(sics_dynamic)), sics_dynamic); }, 5, 3000,
         R"({"value":-0.3,"display":"-0.30","unit":"kg","stable":false,"net":null,"tare":null,"overload":false,)"
         R"("underload":false,"state":"live","age_ms":5})"},
        {"SMA overload dashes", [&] { publish(protocol::parse_sma(code_points(sma_overload)), sma_overload); }, 7, 3000,
         R"({"value":null,"display":null,"unit":"kg","stable":true,"net":false,"tare":null,"overload":true,)"
         R"("underload":false,"state":"live","age_ms":7})"},
        {"stale past the default", [&] { status::weight_published(25, alg3, reading::decode(alg3)); }, 3001, 3000,
         R"({"value":25.5,"display":"25.50","unit":"kg","stable":true,"net":false,"tare":null,"overload":false,)"
         R"("underload":null,"state":"stale","age_ms":3001})"},
        {"stale past the asker's age", [&] { status::weight_published(25, alg3, reading::decode(alg3)); }, 120, 119,
         R"({"value":25.5,"display":"25.50","unit":"kg","stable":true,"net":false,"tare":null,"overload":false,)"
         R"("underload":null,"state":"stale","age_ms":120})"},
        {"disconnected",
         [&] {
             status::weight_published(25, alg3, reading::decode(alg3));
             status::port_read_failed("device disconnected");
         },
         120, 3000,
         R"({"value":25.5,"display":"25.50","unit":"kg","stable":true,"net":false,"tare":null,"overload":false,)"
         R"("underload":null,"state":"disconnected","age_ms":120})"},
        {"stopped",
         [&] {
             status::weight_published(25, alg3, reading::decode(alg3));
             status::reader_stopped("unexpected error");
         },
         120, 3000,
         R"({"value":25.5,"display":"25.50","unit":"kg","stable":true,"net":false,"tare":null,"overload":false,)"
         R"("underload":null,"state":"stopped","age_ms":120})"},
        {"stopped before any reading", [] { status::reader_stopped("no ParserAlgorithm"); }, 0, 3000,
         R"({"value":null,"display":null,"unit":null,"stable":null,"net":null,"tare":null,"overload":null,)"
         R"("underload":null,"state":"stopped","age_ms":null})"},
        {"a weight whose text says nothing readable",
         [] { status::weight_published(3, "\x02 1 2 \x03", reading::decode("\x02 1 2 \x03")); }, 1, 3000,
         R"({"value":null,"display":null,"unit":null,"stable":null,"net":null,"tare":null,"overload":null,)"
         R"("underload":null,"state":"live","age_ms":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        status::reset_for_tests();
        status::reader_started("TOLEDO", true, "x");
        status::port_opened("x");
        c.act();
        status::snapshot s = status::read();
        if (s.reading_age_ms) s.reading_age_ms = c.age_ms;
        EXPECT_EQ(status::reading_json(s, c.max_age_ms), c.want);
        // /status carries the same object.
        EXPECT_EQ(nlohmann::json::parse(status::json(s, c.max_age_ms))["reading"], nlohmann::json::parse(c.want));
    }
}

TEST(ReadingNumber, KeepsTheDecimalsSentAsAJsonNumber) {
    const struct {
        bool negative;
        const char* decimal;
        std::optional<std::string> want;
    } cases[] = {
        {true, "12.50", "-12.5"},
        {false, "0.000", "0"},
        {true, "0.0", "0"},  // a display's "-0.0" is no negative number
        {false, "0.30", "0.3"},
        {false, "0.1", "0.1"},
        {false, "007", "7"},
        {false, "100", "100"},
        {false, "12.", "12"},
        {false, ".5", "0.5"},
        {false, "123456789012345678.123456789", "123456789012345678.123456789"},  // past a double's digits
        {false, "", std::nullopt},
        {false, ".", std::nullopt},
        {false, "1.2.3", std::nullopt},
        {false, "1,5", std::nullopt},
        {false, "-1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decimal);
        EXPECT_EQ(status::json_number(c.negative, c.decimal), c.want);
    }
}

// The one JSON string writer of the service (the views, --detect's lines)
// writes what the library's dump() writes, byte for byte: every ASCII
// character, UTF-8 kept, bytes that are not UTF-8 replaced.
TEST(JsonString, WritesWhatTheLibraryWrites) {
    std::string every_ascii;
    for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
    const std::string cases[] = {
        "", "plain", every_ascii, "caf\xc3\xa9 \"\\\n", "\xff cut \xe2\x82", std::string("nul\0inside", 10),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        EXPECT_EQ(json_string(text),
                  nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

struct counting_bell : status::bell {
    std::atomic<unsigned> bits{0};
    std::atomic<int> rings{0};
    void ring(unsigned changes) noexcept override {
        bits |= changes;
        ++rings;
    }
};

TEST_F(Status, BellsHearChangesUntilTheyLeave) {
    counting_bell b;
    status::listen(&b);
    status::reader_started("ALG3", true, "x");
    status::port_opened("x");
    status::weight_published(1, "1", std::nullopt);
    status::bytes_read(1);  // not a change worth a wake-up
    EXPECT_EQ(b.bits.load(), unsigned(status::reader_changed | status::port_changed | status::weight_changed));
    EXPECT_EQ(b.rings.load(), 3);
    status::unlisten(&b);
    status::weight_published(2, "2", std::nullopt);
    EXPECT_EQ(b.rings.load(), 3);
}

TEST_F(Status, AReaderOfTheRecordNeverSeesATornText) {
    // The writer alternates two texts of different lengths; any mixture of
    // them is a torn read.
    const std::string a(250, 'a'), b(40, 'b');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 200000; ++i) status::weight_published(1, i % 2 ? a : b, std::nullopt);
        done = true;
    });
    int reads = 0;
    while (!done) {
        auto text = status::read().last_text;
        if (text) {
            ASSERT_TRUE(*text == a || *text == b) << text->size();
            ++reads;
        }
    }
    writer.join();
    EXPECT_GT(reads, 0);
}

TEST_F(Status, TheWeightAndItsCountAreReadTogether) {
    // Each weight is the count it is published under: a reader that sees a
    // weight under another count saw the pair torn.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::uint64_t i = 1; i <= 200000; ++i) status::weight_published(i, "", std::nullopt);
        done = true;
    });
    std::uint64_t last = 0;
    while (!done) {
        const status::weight_count p = latest_weight.pair();
        ASSERT_EQ(p.weight, p.count);
        ASSERT_GE(p.count, last);  // never an older pair after a newer one
        last = p.count;
        const status::snapshot s = status::read();
        ASSERT_EQ(s.weight.weight, s.count.weights);
    }
    writer.join();
    EXPECT_EQ(latest_weight.load(), 200000u);
}

}  // namespace
