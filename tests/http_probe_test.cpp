// The watchdog's probe of the HTTP event loops, in process: a loop held up
// by a handler that does not return fails the probe until it runs again.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio.hpp>

#include "serve/http_server.hpp"

namespace {

using namespace std::chrono_literals;

TEST(LoopProbe, FailsWhileALoopIsHeldUpAndRecoversAfter) {
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    http::application app;
    http::server server(app);
    EXPECT_FALSE(server.loops_progressing());  // not serving

    app.route("GET", "/hold", [&](const http::request&) {
        entered.set_value();
        released.wait();
        return http::response{};
    });
    std::promise<std::uint16_t> port;
    std::thread serving(
        [&] { server.serve("127.0.0.1", 0, [&](const std::string&, std::uint16_t p) { port.set_value(p); }); });
    const std::uint16_t p = port.get_future().get();

    EXPECT_TRUE(server.loops_progressing());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(server.loops_progressing());  // each loop ran its no-op

    boost::asio::io_context client_ctx;
    boost::asio::ip::tcp::socket client(client_ctx);
    client.connect({boost::asio::ip::make_address("127.0.0.1"), p});
    const std::string req = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::asio::write(client, boost::asio::buffer(req));
    entered.get_future().wait();

    server.loops_progressing();  // posts behind the held handler
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(server.loops_progressing());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(server.loops_progressing());  // still held

    release.set_value();
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(server.loops_progressing());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(server.loops_progressing());

    server.stop();
    serving.join();
    EXPECT_FALSE(server.loops_progressing());
}

}  // namespace
