#include "scale/algorithms.hpp"

#include <array>
#include <exception>
#include <iterator>

#include "config/config_keys.hpp"

namespace {

// The weight alone, for parse_weight and its callers.
template <frame_parser parse>
weight_result weight_of(std::u32string_view frame) noexcept {
    try {
        const protocol::frame_result r = parse(frame, false);
        if (r.what == protocol::frame_result::with_value) return r.weight;
    } catch (const std::exception&) {}
    return std::nullopt;
}

const std::array<algorithm, 7> table{{
    {"ALG1", parse_alg1, framing::stx_etx, 0, "[ALG1-3] Weight: "},
    {"ALG2", parse_alg2, framing::stx_etx, 0, "[ALG1-3] Weight: "},
    {"ALG3", parse_alg3, framing::stx_etx, 0, "[ALG1-3] Weight: "},
    {"ALG4", parse_alg4, framing::whole_buffer, alg4_min_length, "[ALG4] Weight: "},
    {"TOLEDO", weight_of<protocol::parse_toledo>, framing::toledo, 0, "[TOLEDO] Weight: ", protocol::parse_toledo},
    {"SICS", weight_of<protocol::parse_sics>, framing::crlf_lines, 0, "[SICS] Weight: ", protocol::parse_sics,
     "SI\r\n"},
    {"SMA", weight_of<protocol::parse_sma>, framing::lf_cr, 0, "[SMA] Weight: ", protocol::parse_sma, "\nW\r"},
}};

}  // namespace

algorithm_rows all_algorithms() noexcept { return {table.data(), table.data() + table.size()}; }

const algorithm* find_algorithm(std::string_view name) noexcept {
    for (const algorithm& a : table) {
        if (name == a.name) return &a;
    }
    return nullptr;
}

std::string algorithm_names(bool quoted) {
    std::string text;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (i > 0) text += quoted ? (i + 1 == table.size() ? " or " : ", ") : ", ";
        if (quoted) text += '"';
        text += table[i].name;
        if (quoted) text += '"';
    }
    return text;
}

weight_parser parser_for(const nlohmann::json& config) {
    const nlohmann::json* it = config_find(config, config_key::parser_algorithm);
    if (!it) return parse_alg1;
    if (!it->is_string()) return nullptr;
    const algorithm* a = find_algorithm(it->get_ref<const std::string&>());
    return a ? a->parse : nullptr;
}

weight_result parse_weight(std::u32string_view text, const nlohmann::json& config) {
    const weight_parser parser = parser_for(config);
    return parser ? parser(text) : std::nullopt;
}
