// The answers of cached routes, kept rendered per event loop.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "serve/http_message.hpp"

namespace http {

// The answers of cached routes as one event loop last rendered them: per
// route, per kind of request (HTTP/1.0 or 1.1, keep-alive or not, HEAD or
// GET) and per origin when the application has a list of them (the answer
// names the request's origin: one origin's answer is never another's), the
// bytes with the version and the second they were rendered for.
// Only the loop's own thread touches it; a session writing the bytes holds
// them, so a new rendering while a write is under way goes to a new string.
class answer_cache {
public:
    struct slot {
        std::shared_ptr<std::string> bytes;
        std::uint64_t version = 0;
        std::int64_t second = -1;
        std::size_t date_at = std::string::npos;  // where the Date value is in bytes

        bool fresh(std::uint64_t v, std::int64_t now) const { return bytes && version == v && second == now; }

        // Renders the message into the slot: into the old string unless a
        // write still uses it.
        void store(answer_message& msg, std::uint64_t v, std::int64_t now);

        // Only the second moved on: the new Date goes over the old one (an
        // IMF-fixdate has a fixed width), and the handler need not run.
        bool redate(std::uint64_t v, std::int64_t now, std::string_view date);
    };

    // Where a loop renders an answer that is not kept, to write it at once.
    std::string& scratch() { return scratch_; }

    // The slot of this route, kind of request and origin (cors::origin_index:
    // 0 for none of the list, or without one); nullptr for HTTP versions
    // other than 1.0 and 1.1.  An origin's first request makes its slots.
    slot* find(const route_entry& route, unsigned version, bool keep_alive, bool head_only, std::size_t origin = 0);

private:
    struct entry {
        const route_entry* route;
        std::vector<std::array<slot, 8>> origins;  // kinds of request per origin index
    };
    std::deque<entry> entries_;  // a deque: entries stay where they are
    std::string scratch_;
};

}  // namespace http
