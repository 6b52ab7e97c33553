// The HTTP server in this process: what escapes an event loop ends serve()
// with an exception, after every loop stopped, instead of ending the
// process.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "serve/http_server.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Sends one request on a fresh connection and reads until the server closes
// it or answers; the connection is returned so it stays open.
tcp::socket send_get(asio::io_context& ioc, std::uint16_t port, const std::string& target, bool wait_answer) {
    tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(s, asio::buffer(request));
    if (wait_answer) {
        char c;
        boost::system::error_code ec;
        asio::read(s, asio::buffer(&c, 1), ec);
    }
    return s;
}

TEST(HttpServe, AnExceptionEscapingAnyEventLoopEndsServeWithAReport) {
    // Connections go to the loops in turn: the nth connection's failing
    // request runs on the nth loop (modulo their number).
    for (int loop : {0, 1}) {
        SCOPED_TRACE("failing request on connection " + std::to_string(loop));
        http::application app;
        app.get("/ok", [](const http::request&) { return http::response{200, "text/plain", "ok", {}}; });
        // Not a std::exception, so the handler's 500 does not catch it.
        app.get("/fail", [](const http::request&) -> http::response { throw 42; });

        std::thread client;
        auto start_client = [&](const std::string&, std::uint16_t port) {
            client = std::thread([port, loop] {
                asio::io_context ioc;
                std::vector<tcp::socket> held;
                for (int i = 0; i < loop; ++i) held.push_back(send_get(ioc, port, "/ok", true));
                send_get(ioc, port, "/fail", true);
            });
        };
        std::string what;
        try {
            http::server(app).serve("127.0.0.1", 0, start_client);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        if (client.joinable()) client.join();
        EXPECT_NE(what.find("an exception escaped event loop"), std::string::npos) << what;
    }
}

}  // namespace
