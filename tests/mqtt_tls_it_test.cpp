// The service publishing over TLS to a real broker (Debian's mosquitto with
// a TLS listener) whose certificates come from a CA the test makes with
// openssl: the broker's certificate is checked, its name included, a
// refusal is said once and retried, and a client certificate is sent when
// the broker asks for one.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "harness.hpp"
#include "mqtt_broker.hpp"

namespace {

using namespace harness;
using nlohmann::json;

struct tls_case {
    const char* name;
    bool trusted_ca;         // the service is given the CA that signed the broker's certificate
    const char* broker_san;  // the names the broker's certificate holds
    bool client_certificate_required;
    bool client_certificate_given;
    bool connects;
    // In the one line that says why it does not, or "" where TLS tells it
    // in more than one way (an alert that comes after the handshake).
    const char* refusal;
};

void PrintTo(const tls_case& c, std::ostream* os) { *os << c.name; }

class MqttTls : public testing::TestWithParam<tls_case> {};

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_P(MqttTls, ConnectsOnlyToTheBrokerItsCertificateNames) {
    const tls_case& c = GetParam();
    service_dir dir;
    const test_ca ca(dir.root.path / "ca"), stranger(dir.root.path / "other-ca");
    const auto server = ca.issue("broker", c.broker_san);
    const auto client = ca.issue("scale-client", "DNS:scale-client");
    mqtt_broker broker({}, tls_listener{ca.cert, server.cert, server.key, c.client_certificate_required});
    mqtt_subscriber sub(broker.port, "tls/#");
    // The service's attempts are the connections this relay accepts.
    const tcp_relay relay(broker.tls_port);

    pty_scale scale{dir.root.path / "scale"};
    config settings = config()
                          .port(0)
                          .com_port(scale.port())
                          .alg("ALG3")
                          .set("MqttBroker", "127.0.0.1:" + std::to_string(relay.port))
                          .set("MqttTopic", "tls")
                          .set("MqttTls", true)
                          .set("MqttCaFile", (c.trusted_ca ? ca.cert : stranger.cert).string());
    if (c.client_certificate_given) {
        settings.set("MqttCertificate", client.cert.string()).set("MqttKey", client.key.string());
    }
    dir.write_config(settings);
    child service = dir.start_ready();
    const std::string broker_text = "127.0.0.1:" + std::to_string(relay.port);

    if (c.connects) {
        ASSERT_TRUE(sub.wait_last("tls/online", "online")) << service.err();
        scale.send("\x02+00321kg\x03");
        ASSERT_TRUE(sub.wait([](const auto& all) {
            return std::any_of(all.begin(), all.end(), [](const mqtt_message& m) {
                return m.topic == "tls/weight" && json::parse(m.payload).at("weight") == 321;
            });
        })) << service.err();
        EXPECT_NE(service.err().find("weightd: MQTT connected to " + broker_text), std::string::npos) << service.err();
        return;
    }
    // Refused at each attempt (at once, after 1 s, then 2 s more), said once.
    const std::size_t attempts = c.trusted_ca ? 2 : 3;
    ASSERT_TRUE(wait_until([&] { return relay.accepted() >= attempts; }, 6s)) << service.err();
    const auto last = std::chrono::steady_clock::now();
    const std::string err = service.err();
    EXPECT_EQ(count_of(err, "weightd: MQTT cannot connect to " + broker_text), 1u) << err;
    EXPECT_NE(err.find(std::string(c.refusal) + "; retrying"), std::string::npos) << err;
    EXPECT_EQ(err.find("MQTT connected"), std::string::npos) << err;
    EXPECT_FALSE(sub.last("tls/online").has_value());
    // The backoff (checked once, with the wrong CA): no fourth attempt
    // within the next second.
    if (attempts == 3) {
        std::this_thread::sleep_until(last + 1s);
        EXPECT_EQ(relay.accepted(), 3u) << service.err();
    }
    auto status = http_client::get(dir.port, "/status");
    ASSERT_TRUE(status);
    const json mqtt = json::parse(status->body).at("mqtt");
    EXPECT_EQ(mqtt.at("connected"), false);
    EXPECT_NE(mqtt.at("last_error").get<std::string>().find(c.refusal), std::string::npos) << mqtt.dump();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Certificates, MqttTls,
    testing::Values(
        tls_case{"TrustedBroker", true, "IP:127.0.0.1,DNS:localhost", false, false, true, ""},
        tls_case{"WrongCa", false, "IP:127.0.0.1,DNS:localhost", false, false, false, "TLS: certificate verify failed"},
        tls_case{"CertificateForAnotherHost", true, "DNS:elsewhere.test", false, false, false, "TLS: certificate verify failed"},
        tls_case{"ClientCertificateRequiredAndGiven", true, "IP:127.0.0.1", true, true, true, ""},
        tls_case{"ClientCertificateRequiredNotGiven", true, "IP:127.0.0.1", true, false, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Without a port, TLS takes MQTT's TLS port; without a CA file, the
// system's store (which knows nothing of the test's CA).
TEST(MqttTlsDefaults, PortIs8883AndTheSystemStoreIsTrusted) {
    service_dir dir;
    const test_ca ca(dir.root.path / "ca");
    const auto server = ca.issue("broker", "IP:127.0.0.1");
    mqtt_broker broker({}, tls_listener{ca.cert, server.cert, server.key, false});
    dir.write_config(config().port(0).set("MqttBroker", "127.0.0.1").set("MqttTls", true));
    child service = dir.start_ready();
    auto status = http_client::get(dir.port, "/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(json::parse(status->body).at("mqtt").at("broker"), "127.0.0.1:8883");
    service.signal(SIGTERM);
    service.wait_exit();

    dir.write_config(
        config().port(0).set("MqttBroker", "127.0.0.1:" + std::to_string(broker.tls_port)).set("MqttTls", true));
    child again = dir.start_ready();
    EXPECT_TRUE(wait_until([&] { return again.err().find("certificate verify failed") != std::string::npos; }, 5s))
        << again.err();
}

}  // namespace
