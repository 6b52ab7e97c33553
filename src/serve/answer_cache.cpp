#include "serve/answer_cache.hpp"

namespace http {

void answer_cache::slot::store(answer_message& msg, std::uint64_t v, std::int64_t now) {
    if (!bytes || bytes.use_count() > 1) bytes = std::make_shared<std::string>();
    render(msg, *bytes);
    version = v;
    second = now;
    const auto field = bytes->find("\r\nDate: ");
    date_at = field == std::string::npos ? field : field + 8;
}

bool answer_cache::slot::redate(std::uint64_t v, std::int64_t now, std::string_view date) {
    if (!bytes || version != v || date_at == std::string::npos) return false;
    if (bytes->compare(date_at + date.size(), 2, "\r\n") != 0) return false;
    if (bytes.use_count() > 1) bytes = std::make_shared<std::string>(*bytes);
    bytes->replace(date_at, date.size(), date.data(), date.size());
    second = now;
    return true;
}

answer_cache::slot* answer_cache::find(const route_entry& route, unsigned version, bool keep_alive, bool head_only,
                                       std::size_t origin) {
    if (version != 10 && version != 11) return nullptr;
    const std::size_t kind = (version == 11 ? 4 : 0) + (keep_alive ? 2 : 0) + (head_only ? 1 : 0);
    entry* found = nullptr;
    for (auto& e : entries_) {
        if (e.route == &route) found = &e;
    }
    if (!found) found = &entries_.emplace_back(entry{&route, {}});
    // Slot pointers live only for one request, so the vector may move them.
    if (found->origins.size() <= origin) found->origins.resize(origin + 1);
    return &found->origins[origin][kind];
}

}  // namespace http
