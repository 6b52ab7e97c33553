// What the server answers a request it has read: the route table's handler
// (or its kept answer, from the answer cache), and the server's own answers
// (404, 405, HEAD from a GET route, the CORS preflight, 500, and the
// refusals of malformed requests), each with the headers every answer
// carries.  The session of either transport only reads a request, asks
// here, and writes what it gets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "serve/answer_cache.hpp"
#include "serve/http_application.hpp"
#include "serve/http_message.hpp"

namespace http {

// What every answer to one request shares: the request's kind and origin.
struct answer_kind {
    unsigned version = 11;
    bool keep_alive = false;
    bool head_only = false;  // HEAD answered by a GET route
    std::size_t origin = 0;  // cors::origin_index
};

// What to write for a request.
struct reply {
    // Set: a kept answer, written as it is; the answer message is untouched.
    // The string stays the cache's: a rendering while it is written goes to
    // a new one.
    std::shared_ptr<std::string> kept;
    // Set: the answer message is the head of a stream, and the connection
    // goes to keep once it is written.
    keeper keep;
    // The connection reads the next request once the answer is out.
    bool keep_alive = false;
    // Set: nothing to write yet; the route answers through later (see
    // response::later), within wait_at_most, and the answer is put into
    // the message by answer_later with this kind.
    later_fn later = nullptr;
    std::chrono::milliseconds wait_at_most{0};
    answer_kind kind = {};
};

// The answer to a request read whole.  Unless the reply is a kept answer,
// the answer is in res, ready to render.  cache is the loop's own; client:
// the connection's peer, if known.
reply dispatch(const application& app, answer_cache& cache, const request_message& req, answer_message& res,
               const boost::asio::ip::tcp::endpoint* client = nullptr);

// A later answer (of a reply with later set) into res, as dispatch would
// have put it there.
reply answer_later(const application& app, const answer_kind& kind, response r, answer_message& res);

// The status that refuses a request the parser gave up on: 431 (its head
// too large), 413 (its body too large), 400 (malformed); 0 when there is
// nothing to answer (the stream ended, between requests or within one, or
// broke).
unsigned refusal_status(const boost::system::error_code& ec);

// The refusal, status from refusal_status, into res.  fields: the header
// fields read so far (whole lines: their Origin counts, so a page sees the
// status), or nullptr.  The connection closes after it.
reply refuse(const application& app, unsigned status, const request_fields* fields, answer_message& res);

// The 400 for plain HTTP sent to a port that speaks TLS, naming the port
// (the listener's own: nothing of the request is read, nor echoed).  The
// connection closes after it.
reply refuse_plain_http(const application& app, std::uint16_t port, answer_message& res);

}  // namespace http
