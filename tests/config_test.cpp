// Value rules of configuration lookups, the startup failure report, and
// the wiping of the password from what the configuration was read into.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "config/config_file.hpp"
#include "config/config_keys.hpp"
#include "config/failure_text.hpp"
#include "config/http_settings.hpp"
#include "config/mqtt_settings.hpp"
#include "config/secrets.hpp"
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
            EXPECT_EQ(config_integer(config, config_key::data_bits, 5, 8), c.expected);
        } else {
            try {
                config_integer(config, config_key::data_bits, 5, 8);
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
        config_string(config, config_key::host_ip);  // keys are case-sensitive
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("\"HostIP\""), std::string::npos) << e.what();
    }
    try {
        config_string(config, config_key::port);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("\"Port\" must be a string"), std::string::npos) << e.what();
    }
}

struct mqtt_text_case {
    const char* name;
    std::string text;
    const char* refused_as;  // in the error text; nullptr when accepted
};

// The rules of MQTT's UTF-8 strings, which the client library applies to
// the topic, the client id and the user name (refusing a call that the
// service would otherwise make without a word).
const mqtt_text_case mqtt_text_cases[] = {
    // clang-format off
    {"ASCII", "site-a/scale 3.1", nullptr},
    {"two-byte", "\xC3\xA9t\xC3\xA9", nullptr},
    {"three-byte", "\xE6\x97\xA5\xE6\x9C\xAC", nullptr},
    {"four-byte", "\xF0\x9F\x98\x80", nullptr},
    {"U+00A0 after the C1 block", "\xC2\xA0", nullptr},
    {"U+FFFD", "\xEF\xBF\xBD", nullptr},
    {"U+E000 private use", "\xEE\x80\x80", nullptr},
    {"U+10FFFD", "\xF4\x8F\xBF\xBD", nullptr},
    // Refused as every string key refuses it, before the rules of MQTT text.
    {"U+0000", std::string("a\0b", 3), "cannot hold U+0000 (NUL)"},
    {"U+0001", "\x01", "U+0001 at byte 1 is a control character"},
    {"U+001F", "ab\x1f", "U+001F at byte 3 is a control character"},
    {"U+007F", "\x7f", "U+007F at byte 1 is a control character"},
    {"U+0080", "\xC2\x80", "U+0080 at byte 1 is a control character"},
    {"U+009F", "x\xC2\x9F", "U+009F at byte 2 is a control character"},
    {"U+FDD0", "\xEF\xB7\x90", "U+FDD0 at byte 1 is a non-character"},
    {"U+FDEF", "\xEF\xB7\xAF", "U+FDEF at byte 1 is a non-character"},
    {"U+FFFE", "\xEF\xBF\xBE", "U+FFFE at byte 1 is a non-character"},
    {"U+FFFF", "\xEF\xBF\xBF", "U+FFFF at byte 1 is a non-character"},
    {"U+1FFFF", "\xF0\x9F\xBF\xBF", "U+1FFFF at byte 1 is a non-character"},
    {"U+10FFFF", "\xF4\x8F\xBF\xBF", "U+10FFFF at byte 1 is a non-character"},
    {"lone continuation", "a\x80", "byte 2 is not well-formed UTF-8"},
    {"0xFF", "\xff", "byte 1 is not well-formed UTF-8"},
    {"overlong NUL", "\xC0\x80", "byte 1 is not well-formed UTF-8"},
    {"overlong slash", "\xE0\x80\xAF", "byte 1 is not well-formed UTF-8"},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", "byte 1 is not well-formed UTF-8"},
    {"surrogate", "\xED\xA0\x80", "byte 1 is not well-formed UTF-8"},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", "byte 1 is not well-formed UTF-8"},
    {"lead byte 0xF5", "\xF5\x80\x80\x80", "byte 1 is not well-formed UTF-8"},
    {"cut short inside", "\xE2\x82z", "byte 1 is not well-formed UTF-8"},
    {"cut short at the end", "ab\xE2\x82", "byte 3 is not well-formed UTF-8"},
    {"lead byte alone at the end", "ab\xF0", "byte 3 is not well-formed UTF-8"},
    // clang-format on
};

TEST(MqttSettings, EveryTextKeyFollowsTheRulesOfMqttStrings) {
    for (const auto& c : mqtt_text_cases) {
        for (const char* key : {"MqttTopic", "MqttClientId", "MqttUsername"}) {
            SCOPED_TRACE(std::string(c.name) + " in " + key);
            json config = {{"MqttBroker", "b"}};
            config[key] = c.text;
            const auto problems = mqtt_config_problems(config);
            if (!c.refused_as) {
                EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
                continue;
            }
            ASSERT_EQ(problems.size(), 1u) << testing::PrintToString(problems);
            EXPECT_EQ(problems[0].rfind(std::string("\"") + key + "\"", 0), 0u) << problems[0];
            EXPECT_NE(problems[0].find(c.refused_as), std::string::npos) << problems[0];
        }
    }
}

TEST(MqttSettings, ThePasswordMayHoldAnythingButNulAndIsNeverShown) {
    for (const auto& c : mqtt_text_cases) {
        SCOPED_TRACE(c.name);
        const json config = {{"MqttBroker", "b"}, {"MqttUsername", "u"}, {"MqttPassword", "pw-" + c.text}};
        const auto problems = mqtt_config_problems(config);
        if (c.text.find('\0') == std::string::npos) {
            EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
            continue;
        }
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0], "\"MqttPassword\" cannot hold U+0000 (NUL)");
    }
}

// TLS where the client library has it (Linux); on Windows, whose library
// is built without it, the keys are refused in words, not ignored.  The
// file keys name this test's own executable, a file that is surely there.
#ifdef _WIN32
constexpr bool library_has_tls = false;
#else
constexpr bool library_has_tls = true;
#endif

TEST(MqttSettings, TlsKeysAreTakenWhereTheLibraryHasTlsAndRefusedElsewhere) {
    const std::string file = std::filesystem::absolute(testing::internal::GetArgvs().front()).string();
    const json config = {
        {"MqttBroker", "b"}, {"MqttTls", true}, {"MqttCaFile", file}, {"MqttCertificate", file}, {"MqttKey", file}};
    const auto problems = mqtt_config_problems(config);
    if (library_has_tls) {
        EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
        auto s = read_mqtt_settings(config);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->broker.port, 8883);
        EXPECT_EQ(s->ca_file, file);
        json given_port = config;
        given_port["MqttBroker"] = "b:1883";
        EXPECT_EQ(read_mqtt_settings(given_port)->broker.port, 1883);
        return;
    }
    ASSERT_EQ(problems.size(), 4u) << testing::PrintToString(problems);
    for (const auto& p : problems) EXPECT_NE(p.find("is not supported on this system"), std::string::npos) << p;
}

struct origin_case {
    const char* value;  // JSON text of "AllowOrigin"
    bool accepted;
};

// What a browser sends in Origin, and what it never sends (so a page would
// never be let in) or would refuse in the answer.
const origin_case origin_cases[] = {
    // clang-format off
    {R"("*")", true},
    {R"("https://shop.example")", true},
    {R"("http://127.0.0.1:8080")", true},
    {R"("https://[::1]:8443")", true},
    {R"("http://till-3.shop_floor.example:65535")", true},
    {R"(["https://a.example", "http://b.example:8080"])", true},
    {R"(["https://a.example", "https://a.example"])", true},
    {R"("https://a https://b")", false},
    {R"("https://a,https://b")", false},
    {R"("https://shop.example/")", false},
    {R"("https://shop.example/till")", false},
    {R"("https://Shop.example")", false},
    {R"("HTTPS://shop.example")", false},
    {R"("shop.example")", false},
    {R"("ftp://shop.example")", false},
    {R"("https://")", false},
    {R"("https://shop.example:443")", false},
    {R"("http://shop.example:80")", false},
    {R"("https://shop.example:0")", false},
    {R"("https://shop.example:08443")", false},
    {R"("https://shop.example:65536")", false},
    {R"("https://shop.example:")", false},
    {R"("https://[::1")", false},
    {R"("https://user@shop.example")", false},
    {R"("https://shop.example?x")", false},
    {R"("null")", false},
    {R"("")", false},
    {R"("a\r\nSet-Cookie: x")", false},
    {"[]", false},
    {R"(["*"])", false},
    {R"(["https://a.example", 5])", false},
    {R"(["https://a.example", "https://b.example/"])", false},
    {"{}", false},
    {"5", false},
    {"null", false},
    // clang-format on
};

TEST(HttpSettings, AllowOriginTakesStarOneOriginOrAListOfOrigins) {
    for (const auto& c : origin_cases) {
        SCOPED_TRACE(c.value);
        const json config = {{"HostIP", "127.0.0.1"}, {"Port", 0}, {"AllowOrigin", json::parse(c.value)}};
        std::vector<std::string> problems;
        const http_settings s = read_http_settings(config, &problems);
        if (!c.accepted) {
            ASSERT_EQ(problems.size(), 1u) << testing::PrintToString(problems);
            EXPECT_NE(problems[0].find("\"AllowOrigin\""), std::string::npos) << problems[0];
            EXPECT_THROW(read_http_settings(config), std::runtime_error);
            continue;
        }
        EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
        const json v = config["AllowOrigin"];
        if (v.is_string()) {
            EXPECT_EQ(s.allow_origin, v.get<std::string>());
            EXPECT_TRUE(s.allow_origins.empty());
        } else {
            // Each once, in the order given.
            std::vector<std::string> listed;
            for (const auto& o : v) {
                if (std::find(listed.begin(), listed.end(), o) == listed.end()) listed.push_back(o);
            }
            EXPECT_EQ(s.allow_origins, listed);
        }
    }
    const http_settings absent = read_http_settings(json{{"HostIP", "127.0.0.1"}, {"Port", 0}});
    EXPECT_EQ(absent.allow_origin, "*");
    EXPECT_TRUE(absent.allow_origins.empty());
}

// "CommandToken": a Bearer token of 16 to 1024 sendable characters; no
// refusal ever shows the value.
TEST(HttpSettings, TheCommandTokenIsASendableSecretOfSixteenCharactersOrMoreAndNeverShown) {
    struct token_case {
        json value;
        const char* refusal;  // nullptr: taken
    };
    const std::string good = "abcdefghijklmnop";  // 16
    const token_case cases[] = {
        {good, nullptr},
        {"A0-._~+/=Zz9xyQ=", nullptr},
        {std::string(1024, 'k'), nullptr},
        {good.substr(1), "\"CommandToken\" must be 16 to 1024 characters long"},
        {"", "\"CommandToken\" must be 16 to 1024 characters long"},
        {std::string(1025, 'k'), "\"CommandToken\" must be 16 to 1024 characters long"},
        {good + std::string(1, '\0') + good, "\"CommandToken\" cannot hold U+0000 (NUL)"},
        {good + "  ", "\"CommandToken\" may hold only letters, digits and - . _ ~ + / ="},
        {"abcdefgh\"ijklmnop", "\"CommandToken\" may hold only letters, digits and - . _ ~ + / ="},
        {"abcdefghijklmnop\u00e9", "\"CommandToken\" may hold only letters, digits and - . _ ~ + / ="},
        {12345678901234567, "\"CommandToken\" must be a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        const json config = {{"HostIP", "127.0.0.1"}, {"Port", 0}, {"CommandToken", c.value}};
        std::vector<std::string> problems;
        const std::string token = read_command_token(config, &problems);
        if (!c.refusal) {
            EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
            EXPECT_EQ(token, c.value.get<std::string>());
            continue;
        }
        EXPECT_EQ(token, "");
        ASSERT_EQ(problems.size(), 1u) << testing::PrintToString(problems);
        EXPECT_EQ(problems[0].rfind(c.refusal, 0), 0u) << problems[0];
        if (c.value.is_string() && c.value.get<std::string>().size() > 4) {
            EXPECT_EQ(problems[0].find(c.value.get<std::string>().substr(0, 8)), std::string::npos) << problems[0];
        }
        EXPECT_THROW(read_command_token(config), std::runtime_error);
    }
    EXPECT_EQ(read_command_token(json{{"HostIP", "127.0.0.1"}}), "");  // absent: commands off
}

// Where a token would cross the network in clear: plain HTTP on an
// address other machines reach.
TEST(HttpSettings, TheCommandTokenIsWarnedOfOnPlainHttpOffLoopbackOnly) {
    struct listener_case {
        const char* host;
        bool tls;
        bool warned;
    };
    const listener_case cases[] = {
        {"0.0.0.0", false, true},           {"192.0.2.10", false, true}, {"::", false, true},
        {"scale.example", false, true},     {"0.0.0.0", true, false},    {"127.0.0.1", false, false},
        {"127.8.9.1", false, false},        {"::1", false, false},       {"[::1]", false, false},
        {"::ffff:127.0.0.1", false, false}, {"localhost", false, false}, {"LocalHost.", false, false},
        {"till.localhost", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + (c.tls ? " TLS" : " plain"));
        json config = {{"HostIP", c.host}, {"Port", 0}, {"CommandToken", "abcdefghijklmnop"}};
        http_settings http;
        http.host = c.host;
        if (c.tls) http.tls_certificate = "scale.pem";
        const auto warning = command_token_warning(config, http);
        ASSERT_EQ(warning.has_value(), c.warned);
        if (warning) {
            EXPECT_NE(warning->find("\"CommandToken\" is set"), std::string::npos) << *warning;
            EXPECT_EQ(warning->find("abcdefghijklmnop"), std::string::npos) << *warning;
        }
        config.erase("CommandToken");
        EXPECT_FALSE(command_token_warning(config, http));
    }
}

// The TLS keys go together, name files, and exist only where TLS is built
// (WEIGHTD_TLS, from cmake/tls.cmake; not in the Windows build).  The files
// themselves are read when serving starts (https_it_test).
TEST(HttpSettings, TlsKeysComeTogetherAndOnlyWhereTlsIsBuilt) {
    struct tls_case {
        json certificate, key;  // null: absent
        const char* problem;    // in a build with TLS; "" accepted
    };
    const tls_case cases[] = {
        {nullptr, nullptr, ""},
        {"/etc/weightd/scale.pem", "/etc/weightd/scale.key", ""},
        {"/etc/weightd/scale.pem", nullptr, "\"TlsCertificate\" is set without \"TlsKey\""},
        {nullptr, "/etc/weightd/scale.key", "\"TlsKey\" is set without \"TlsCertificate\""},
        {"", "/etc/weightd/scale.key", "\"TlsCertificate\" must name a PEM file"},
        {"/etc/weightd/scale.pem", 5, "\"TlsKey\" must be a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate.dump() + " " + c.key.dump());
        json config = {{"HostIP", "127.0.0.1"}, {"Port", 0}};
        if (!c.certificate.is_null()) config["TlsCertificate"] = c.certificate;
        if (!c.key.is_null()) config["TlsKey"] = c.key;
        std::vector<std::string> problems;
        const http_settings s = read_http_settings(config, &problems);
        const bool given = !c.certificate.is_null() || !c.key.is_null();
        const std::string expected = !given ? "" : WEIGHTD_TLS ? c.problem : "not supported in this build";
        if (expected.empty()) {
            EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
            EXPECT_EQ(s.tls_certificate, c.certificate.is_null() ? "" : c.certificate.get<std::string>());
            EXPECT_EQ(s.tls_key, c.key.is_null() ? "" : c.key.get<std::string>());
            continue;
        }
        ASSERT_EQ(problems.size(), 1u) << testing::PrintToString(problems);
        EXPECT_NE(problems[0].find(expected), std::string::npos) << problems[0];
        EXPECT_THROW(read_http_settings(config), std::runtime_error);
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

// Whether all n bytes at p are zero.
bool zeroed(const char* p, std::size_t n) {
    return std::all_of(p, p + n, [](char c) { return c == '\0'; });
}

TEST(Secrets, WipeOverwritesEveryByteTheBufferHoldsAndKeepsIt) {
    std::string s = "a password far too long for the string's own inline room";
    s.assign("short");  // the longer value's tail stays behind the new one
    const char* buffer = s.data();
    const std::size_t room = s.capacity();
    wipe(s);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(s.data(), buffer);  // overwritten in place, not freed
    ASSERT_EQ(s.capacity(), room);
    EXPECT_TRUE(zeroed(buffer, room));
}

TEST(Secrets, ThePasswordIsOverwrittenInTheTreeAndInSettingsNoPublisherTook) {
    const std::string password = "a password well past the inline room of a string";
    json config = json::parse(R"({"HostIP":"127.0.0.1","MqttBroker":"broker","MqttUsername":"u","MqttPassword":")" +
                              password + "\"}");
    auto settings = read_mqtt_settings(config);
    ASSERT_TRUE(settings && settings->password);
    EXPECT_EQ(*settings->password, password);

    const char* in_tree = config["MqttPassword"].get_ref<const std::string&>().data();
    const char* in_settings = settings->password->data();
    forget_secrets(config);
    mqtt::forget_secrets(settings);
    EXPECT_TRUE(zeroed(in_tree, password.size()));
    EXPECT_TRUE(zeroed(in_settings, password.size()));
    EXPECT_EQ(config["MqttPassword"], "");
    EXPECT_EQ(config["HostIP"], "127.0.0.1");  // nothing else

    // The command token too, in the tree as the door's copy is wiped by it.
    config["CommandToken"] = password;
    const char* token_in_tree = config["CommandToken"].get_ref<const std::string&>().data();
    forget_secrets(config);
    EXPECT_TRUE(zeroed(token_in_tree, password.size()));
    EXPECT_EQ(config["CommandToken"], "");

    // Nothing to wipe: left as it is.
    for (const char* text : {R"({"MqttPassword":5})", R"({"HostIP":"x"})", "[1]", "\"text\""}) {
        json other = json::parse(text);
        forget_secrets(other);
        EXPECT_EQ(other, json::parse(text)) << text;
    }
}

TEST(Secrets, TheConfigurationIsReadWholePastEveryBufferItPassesThrough) {
    // Larger than the stream's and the reading's buffers, so the text grows
    // (into new buffers, the old ones wiped) several times.
    const auto path =
        std::filesystem::temp_directory_path() / ("weightd-config-test-" + std::to_string(std::random_device{}()));
    const json written = {{"HostIP", "127.0.0.1"}, {"Filler", std::string(100000, 'x')}, {"MqttPassword", "secret"}};
    std::ofstream(path) << written.dump(2);
    set_config_path(path);
    EXPECT_EQ(load_config(), written);
    std::filesystem::remove(path);
}

}  // namespace
