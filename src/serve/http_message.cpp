#include "serve/http_message.hpp"

namespace http {

using error_code = boost::system::error_code;

void render(answer_message& msg, std::string& out) {
    out.clear();
    bhttp::serializer<false, bhttp::string_body> sr(msg);
    error_code ec;
    while (!ec && !sr.is_done()) {
        sr.next(ec, [&](error_code&, const auto& buffers) {
            std::size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                out.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            sr.consume(n);
        });
    }
}

std::optional<std::string_view> request::header(std::string_view name) const {
    const auto& f = *static_cast<const request_fields*>(fields);
    auto it = f.find(name);
    if (it == f.end()) return std::nullopt;
    return it->value();
}

std::optional<std::string_view> request::param(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const auto end = rest.find('&');
        std::string_view pair = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    }
    return std::nullopt;
}

}  // namespace http
