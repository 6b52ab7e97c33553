// The state record: what its views say at each step of a reader's life,
// and that a reader of the record never sees a torn text.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "record/status.hpp"
#include "record/status_views.hpp"
#include "scale/reading.hpp"

namespace {

struct fresh : ::testing::Test {
    void SetUp() override { status::reset_for_tests(); }
};

using Status = fresh;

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
    EXPECT_EQ(j["reading"]["value"], "25.5");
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

TEST_F(Status, MetricsCarryEveryFamilyWithHelpAndType) {
    status::reader_started("ALG3", true, "x");
    status::port_opened("x");
    EXPECT_NE(status::metrics(status::read()).find("\nweightd_weight_age_seconds NaN\n"), std::string::npos);
    status::weight_published(42, "42", std::nullopt);
    const std::string m = status::metrics(status::read());
    for (const char* family : {"weightd_weight", "weightd_weight_age_seconds", "weightd_port_open",
                               "weightd_reader_running", "weightd_opens_total", "weightd_open_failures_total",
                               "weightd_read_errors_total", "weightd_unexpected_errors_total", "weightd_bytes_total",
                               "weightd_frames_total", "weightd_weights_total", "weightd_build_info"}) {
        SCOPED_TRACE(family);
        EXPECT_NE(m.find(std::string("# HELP ") + family + " "), std::string::npos);
        EXPECT_NE(m.find(std::string("# TYPE ") + family + " "), std::string::npos);
    }
    EXPECT_NE(m.find("\nweightd_weight 42\n"), std::string::npos);
    EXPECT_NE(m.find("\nweightd_port_open 1\n"), std::string::npos);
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
