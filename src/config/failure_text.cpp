#include "config/failure_text.hpp"

#include <vector>

std::string shortened(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;
    const std::string gap = " ... ";
    const std::size_t keep = limit > gap.size() + 2 ? limit - gap.size() : 2;
    // Three quarters of what is kept from the start, the rest from the
    // end; neither cut falls inside a UTF-8 sequence.
    auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    std::size_t head = keep * 3 / 4;
    while (head > 0 && continuation(head)) --head;
    std::size_t tail = text.size() - (keep - keep * 3 / 4);
    while (tail < text.size() && continuation(tail)) ++tail;
    return text.substr(0, head) + gap + text.substr(tail);
}

namespace {

void collect_chain(const std::exception& e, std::vector<std::string>& out) {
    out.push_back(shortened(e.what()));
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        collect_chain(inner, out);
    } catch (...) {
        out.emplace_back("unknown failure");
    }
}
}  // namespace

std::string failure_message(const std::exception& e) {
    std::vector<std::string> chain;
    collect_chain(e, chain);
    return chain.back();
}

std::string failure_trace(const std::exception& e) {
    std::vector<std::string> chain;
    collect_chain(e, chain);
    std::string trace = "trace, outermost call first:\n";
    for (std::size_t i = 0; i < chain.size(); ++i) {
        trace += "  #" + std::to_string(i) + " " + chain[i] + '\n';
    }
    return trace;
}
