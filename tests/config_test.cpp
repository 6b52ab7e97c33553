// Value rules of configuration lookups, and the startup failure report.
#include <gtest/gtest.h>

#include <stdexcept>

#include "config/config_keys.hpp"
#include "config/failure_text.hpp"
#include "record/status.hpp"
#include "serve/weight_body.hpp"

namespace {

using nlohmann::json;

struct integer_case {
    const char* value;  // JSON text
    bool accepted;
    std::int64_t expected;
};

TEST(ConfigInteger, AcceptsWholeNumbersInRangeOnly) {
    const integer_case cases[] = {
        // clang-format off
        {"8", true, 8},          {"8.0", true, 8},       {"5", true, 5},
        {"8.5", false, 0},       {"\"8\"", false, 0},    {"true", false, 0},
        {"null", false, 0},      {"[8]", false, 0},      {"4", false, 0},
        {"9", false, 0},         {"-8", false, 0},       {"1e300", false, 0},
        {"18446744073709551615", false, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        json config = json::parse(std::string("{\"DataBits\": ") + c.value + "}");
        if (c.accepted) {
            EXPECT_EQ(config_integer(config, "DataBits", 5, 8), c.expected);
        } else {
            try {
                config_integer(config, "DataBits", 5, 8);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("\"DataBits\""), std::string::npos) << e.what();
            }
        }
    }
}

TEST(ConfigLookup, MissingKeyAndWrongTypeNameTheKey) {
    json config = json::parse(R"({"hostip": "127.0.0.1", "Port": 80})");
    try {
        config_string(config, "HostIP");  // keys are case-sensitive
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("\"HostIP\""), std::string::npos) << e.what();
    }
    try {
        config_string(config, "Port");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("\"Port\" must be a string"), std::string::npos) << e.what();
    }
}

TEST(FailureReport, MessageIsTheRootCauseAndTraceListsTheChain) {
    try {
        try {
            throw std::runtime_error("root cause");
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer step"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(failure_message(e), "root cause");
        const std::string trace = failure_trace(e);
        EXPECT_LT(trace.find("outer step"), trace.find("root cause"));
        EXPECT_EQ(trace.back(), '\n');
    }
}

TEST(ReadData, MembersInContractOrder) {
    latest_weight.store(0, 0);
    EXPECT_EQ(read_data(), R"({"weight":0,"sensor1":1,"sensor2":1})");
    latest_weight.store(18446744073709551615ull, 1);
    EXPECT_EQ(read_data(), R"({"weight":18446744073709551615,"sensor1":1,"sensor2":1})");
    latest_weight.store(0, 0);
}

}  // namespace
