#include "serve/command_door.hpp"

#include <algorithm>

#include "config/http_settings.hpp"
#include "config/key_table.hpp"
#include "config/secrets.hpp"
#include "platform/output.hpp"
#include "record/status.hpp"
#include "serve/http_message.hpp"

namespace commands {

namespace {

// Whether presented is the token, in a time that depends on nothing but
// the length of presented (known to whoever sent it): every byte of the
// whole fixed-size buffer is compared, with no early exit, so neither
// where a wrong token first differs nor the token's own length shows.
// Hashing both first would do the same with more code and no gain here.
bool same_token(std::string_view presented, const std::string& buffer, std::size_t length) noexcept {
    if (presented.size() > buffer.size()) return false;  // longer than any token could be
    unsigned diff = presented.size() != length ? 1u : 0u;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        const unsigned char given = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
        diff |= given ^ static_cast<unsigned char>(buffer[i]);
    }
    return length != 0 && diff == 0;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// The credentials of "Authorization: Bearer <token>": the scheme is
// case-insensitive (RFC 7235), one or more spaces part it from the token,
// and blanks around the value belong to the field, not to it.  found: the
// request offers Bearer credentials at all.
std::string_view bearer_token(const http::request& req, bool& found) {
    found = false;
    auto value = req.header("Authorization");
    if (!value) return {};
    std::string_view v = *value;
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    const std::size_t gap = v.find(' ');
    if (!http::iequals(v.substr(0, gap), "Bearer")) return {};
    found = true;
    if (gap == std::string_view::npos) return {};
    v.remove_prefix(gap);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    return v;
}

http::response unauthorized(bool token_given) {
    // A request without credentials gets no error code (RFC 6750, 3.1).
    std::string challenge = "Bearer realm=\"weightd\"";
    if (token_given) challenge += ", error=\"invalid_token\"";
    return {401,
            "text/plain",
            token_given ? "wrong token\n" : "a command needs \"Authorization: Bearer\" with the \"CommandToken\"\n",
            {{"WWW-Authenticate", std::move(challenge)}}};
}

}  // namespace

door::door() : token_(command_token_max, '\0') {}

door::~door() { wipe(token_); }

void door::set_token(std::string& token) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fill(token_.begin(), token_.end(), '\0');
    token_length_ = std::min(token.size(), token_.size());
    std::copy_n(token.begin(), token_length_, token_.begin());
    wipe(token);
}

bool door::on() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return token_length_ != 0;
}

door::address_entry* door::find(std::string_view client) {
    for (address_entry& e : addresses_) {
        if (e.length != 0 && std::string_view(e.address.data(), e.length) == client) return &e;
    }
    return nullptr;
}

std::chrono::milliseconds door::failed(std::string_view client, clock::time_point now) {
    client = client.substr(0, std::tuple_size<decltype(address_entry::address)>::value);
    address_entry* e = find(client);
    if (!e) {
        // A free entry, else the one whose last failure is oldest.
        e = &*std::min_element(addresses_.begin(), addresses_.end(),
                               [](const address_entry& a, const address_entry& b) {
                                   if ((a.length == 0) != (b.length == 0)) return a.length == 0;
                                   return a.last_failure < b.last_failure;
                               });
        *e = {};
        std::copy(client.begin(), client.end(), e->address.begin());
        e->length = client.size();
    }
    if (e->failures == 0 || now - e->window_start > failure_window) {
        e->failures = 0;
        e->window_start = now;
    }
    e->last_failure = now;
    if (++e->failures <= failures_before_delay) return std::chrono::milliseconds(0);
    const unsigned doublings = std::min(e->failures - failures_before_delay - 1, 8u);
    return std::min(first_delay * (1u << doublings), longest_delay);
}

void door::succeeded(std::string_view client) {
    if (address_entry* e = find(client.substr(0, std::tuple_size<decltype(address_entry::address)>::value))) *e = {};
}

verdict door::check(const http::request& req, std::string_view client, clock::time_point now) {
    std::lock_guard<std::mutex> lock(mutex_);
    verdict v;
    if (token_length_ == 0) {
        v.outcome = command_outcome::off;
        // The file's name alone: a stranger learns nothing of where it lies.
        v.answer = {403,
                    "text/plain",
                    "commands are off: set " + quoted_key(config_key::command_token) + " in config.txt\n",
                    {}};
        return v;
    }
    bool bearer = false;
    const std::string_view presented = bearer_token(req, bearer);
    if (bearer && same_token(presented, token_, token_length_)) {
        succeeded(client);
        v.allowed = true;
        v.outcome = command_outcome::done;
        return v;
    }
    v.outcome = command_outcome::unauthorized;
    v.answer = unauthorized(bearer);
    // Only a token presented is a guess worth slowing.
    if (bearer) v.delay = failed(client, now);
    return v;
}

door& the_door() {
    // Never destroyed: a loop may ask it up to the process's end.
    static door* d = new door();
    return *d;
}

void report(scale_command command, std::string_view client, command_outcome outcome) {
    // The reader counted every command that reached it; the door's own
    // refusals are counted here.
    if (refused_at_door(outcome)) status::command_finished(command, outcome);
    status::command_seen(command, outcome, client);
    const std::string line = std::string("command ") + command_name(command) + " from " +
                             std::string(client.substr(0, 64)) + ": " + outcome_name(outcome);
    platform::error_line("weightd: " + line);
    platform::report_event(
        line, outcome == command_outcome::done ? platform::event_kind::information : platform::event_kind::warning);
}

}  // namespace commands
