#include "serve/http_dispatch.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "serve/cors.hpp"
#include "serve/http_date.hpp"

namespace http {
namespace {

// Splits a request target into path and query.  Besides the origin form
// ("/path?query") an HTTP/1.1 server must accept the absolute form
// ("http://host:port/path?query"), which proxies send; its scheme and
// authority name this server and are dropped.  An absolute form without a
// path means "/".
void split_target(std::string_view target, std::string_view& path, std::string_view& query) {
    if (!target.empty() && target.front() != '/') {
        for (std::string_view scheme : {"http://", "https://"}) {
            if (target.size() >= scheme.size() && iequals(target.substr(0, scheme.size()), scheme)) {
                const auto rest = target.find_first_of("/?", scheme.size());
                if (rest == std::string_view::npos || target[rest] == '?') {
                    path = "/";
                    query = rest == std::string_view::npos ? std::string_view() : target.substr(rest + 1);
                    return;
                }
                target = target.substr(rest);
                break;
            }
        }
    }
    const auto mark = target.find('?');
    path = target.substr(0, mark);
    query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

// The methods a path answers: its routes', HEAD where it has GET, and OPTIONS.
std::string allowed_methods(const application::methods& methods) {
    std::set<std::string_view> names;
    for (const auto& m : methods) names.insert(m.first);
    if (names.count("GET")) names.insert("HEAD");
    names.insert("OPTIONS");
    std::string allow;
    for (auto m : names) {
        if (!allow.empty()) allow += ", ";
        allow += m;
    }
    return allow;
}

// The preflight of a path with guarded routes: their methods and headers
// alone; false when the path has none.
bool guarded_allowances(const application::methods& methods, std::string& names, std::string& headers) {
    std::set<std::string_view> methods_seen, headers_seen;
    for (const auto& [name, e] : methods) {
        if (!e.cross_origin_headers) continue;
        if (methods_seen.insert(name).second) names += (names.empty() ? "" : ", ") + name;
        if (headers_seen.insert(*e.cross_origin_headers).second) {
            headers += (headers.empty() ? "" : ", ") + *e.cross_origin_headers;
        }
    }
    return !methods_seen.empty();
}

using request_kind = answer_kind;

// Puts the answer into res with the headers every answer carries.
// head_only: the answer to HEAD, with GET's status and headers (its
// Content-Length included) and no body.
reply fill(const application& app, const request_kind& kind, response r, answer_message& res) {
    if (r.later) {
        // Filled when it comes, with the same kind.
        reply out;
        out.later = std::move(r.later);
        out.wait_at_most = r.wait_at_most;
        out.kind = kind;
        return out;
    }
    res = {};
    res.version(kind.version);
    res.result(r.status);
    res.set(bhttp::field::date, date_now());
    if (!r.content_type.empty()) res.set(bhttp::field::content_type, r.content_type);
    for (auto& [name, value] : app.common_headers) res.set(name, value);
    if (!app.allowed_origins.empty()) {
        // Caches between here and the browser must keep one answer per origin.
        res.set(bhttp::field::vary, "Origin");
        if (kind.origin != 0) res.set(bhttp::field::access_control_allow_origin, app.allowed_origins[kind.origin - 1]);
    }
    for (auto& [name, value] : r.headers) res.set(name, value);
    reply out;
    if (r.keep) {
        // The stream's body ends with the connection.
        res.keep_alive(false);
        if (!kind.head_only) out.keep = std::move(r.keep);
    } else {
        res.body() = std::move(r.body);
        res.keep_alive(kind.keep_alive);
        // A 204 carries no Content-Length at all.
        if (r.status != 204) res.prepare_payload();
        if (kind.head_only) res.body().clear();  // the length stays GET's
    }
    out.keep_alive = res.keep_alive();
    return out;
}

// The handler's answer; a handler that throws gets a 500.  thrown: set when it did.
response run(const route_entry& e, const request& view, bool& thrown) {
    try {
        return e.handle(view);
    } catch (const std::exception&) {
        thrown = true;
        return {500, "text/plain", "Internal Server Error\n", {}};
    }
}

// A cached route's answer: the kept bytes while they are current (a new
// second only writes the new Date into them), else the handler's answer,
// rendered into the kept bytes unless it is a stream or a 500.
reply run_cached(const application& app, answer_cache& cache, const route_entry& e, const request& view,
                 const request_kind& kind, answer_message& res) {
    answer_cache::slot* cached = cache.find(e, kind.version, kind.keep_alive, kind.head_only, kind.origin);
    // Read before the handler runs: an answer that does not say its
    // version is at least as new as this.
    const std::uint64_t seen = e.version();
    const auto now = now_second();
    if (cached && (cached->fresh(seen, now) || cached->redate(seen, now, date_now()))) {
        return {cached->bytes, nullptr, kind.keep_alive};
    }
    bool thrown = false;
    response r = run(e, view, thrown);
    if (!cached || thrown || r.keep || r.later) return fill(app, kind, std::move(r), res);
    const std::uint64_t shown = r.version.value_or(seen);
    fill(app, kind, std::move(r), res);
    cached->store(res, shown, now_second());
    return {cached->bytes, nullptr, kind.keep_alive};
}

}  // namespace

reply dispatch(const application& app, answer_cache& cache, const request_message& req, answer_message& res,
               const boost::asio::ip::tcp::endpoint* client) {
    request view;
    view.client = client;
    view.method = req.method_string();
    split_target(req.target(), view.path, view.query);
    view.fields = static_cast<const request_fields*>(&req);
    request_kind kind;
    kind.version = req.version();
    kind.keep_alive = req.keep_alive();
    kind.origin = cors::origin_index(app, view);
    auto route = app.routes.find(view.path);
    if (route == app.routes.end()) return fill(app, kind, {404, "text/plain", "Not Found\n", {}}, res);
    auto h = route->second.find(view.method);
    // HEAD is GET without the body, unless a route says otherwise.
    if (h == route->second.end() && view.method == "HEAD") {
        h = route->second.find("GET");
        kind.head_only = h != route->second.end();
    }
    if (h != route->second.end()) {
        const route_entry& e = h->second;
        if (e.version) return run_cached(app, cache, e, view, kind, res);
        bool thrown = false;
        return fill(app, kind, run(e, view, thrown), res);
    }
    if (view.method == "OPTIONS") {
        const bool allowed = app.allowed_origins.empty() || kind.origin != 0;
        std::string methods, headers;
        if (guarded_allowances(route->second, methods, headers)) {
            return fill(app, kind, cors::guarded_preflight(view, std::move(methods), std::move(headers), allowed), res);
        }
        return fill(app, kind, cors::preflight(view, allowed_methods(route->second), allowed), res);
    }
    return fill(app, kind, {405, "text/plain", "Method Not Allowed\n", {{"Allow", allowed_methods(route->second)}}},
                res);
}

reply answer_later(const application& app, const answer_kind& kind, response r, answer_message& res) {
    r.later = nullptr;  // a later answer is final
    return fill(app, kind, std::move(r), res);
}

unsigned refusal_status(const boost::system::error_code& ec) {
    if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category() ||
        ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) {
        return 0;
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
    if (ec == bhttp::error::body_limit) return 413;
    return 400;
}

namespace {

reply refusal(const application& app, unsigned status, std::string text, const request_fields* fields,
              answer_message& res) {
    request_kind kind;  // HTTP/1.1, closing
    if (fields) {
        request view;
        view.fields = fields;
        kind.origin = cors::origin_index(app, view);
    }
    return fill(app, kind, {status, "text/plain", std::move(text), {}}, res);
}

}  // namespace

reply refuse(const application& app, unsigned status, const request_fields* fields, answer_message& res) {
    const char* text = status == 431   ? "Request Header Fields Too Large\n"
                       : status == 413 ? "Payload Too Large\n"
                                       : "Bad Request\n";
    return refusal(app, status, text, fields, res);
}

reply refuse_plain_http(const application& app, std::uint16_t port, answer_message& res) {
    return refusal(app, 400, "This port speaks HTTPS: use https:// for port " + std::to_string(port) + "\n", nullptr,
                   res);
}

}  // namespace http
