#include "scale/algorithms.hpp"

#include <array>

#include "scale/framing.hpp"

#include "config/config_keys.hpp"

namespace {

using namespace std::chrono_literals;

// How long a Toledo frame ending in CR waits for a checksum byte before it
// is taken without one: a few characters' time, and a USB adapter's
// latency timer (16 ms by default), so a checksum is seldom missed while a
// reading without one is not held back long.
constexpr auto toledo_checksum_wait = 20ms;

// The detector prefers, of formats that cover about as much, the makers'
// protocols, then ALG2 (its frames need a CR), ALG3 (the integer part,
// right also with decimals), ALG1, and ALG4 last (it takes the last number
// of any text).
// clang-format off
const std::array<algorithm, 7> table{{
    // name, parse, frames, max_frame, min_length, console_label, detect_rank[, read_frame, read_request,
    // silence_wait, commands, command_starts, command_ends]
    {"ALG1", parse_alg1, &framing::stx_etx, max_pending_frame, 0, "[ALG1-3] Weight: ", 3},
    {"ALG2", parse_alg2, &framing::stx_etx, max_pending_frame, 0, "[ALG1-3] Weight: ", 1},
    {"ALG3", parse_alg3, &framing::stx_etx, max_pending_frame, 0, "[ALG1-3] Weight: ", 2},
    {"ALG4", parse_alg4, &framing::whole_buffer, 0, alg4_min_length, "[ALG4] Weight: ", 4},
    {"TOLEDO", weight_of<protocol::parse_toledo>, &framing::toledo, 0, 0, "[TOLEDO] Weight: ", 0,
     protocol::parse_toledo, nullptr, toledo_checksum_wait, {{"Z", "T", "C"}, nullptr, toledo_confirms}},
    {"SICS", weight_of<protocol::parse_sics>, &framing::lf_lines, protocol::sics_max_line, 0, "[SICS] Weight: ", 0,
     protocol::parse_sics, "SI\r\n", 0ms, {{"Z\r\n", "T\r\n", "TAC\r\n"}, sics_answer}, "", "\r\n"},
    {"SMA", weight_of<protocol::parse_sma>, &framing::lf_cr, protocol::sma_frame_length, 0, "[SMA] Weight: ", 0,
     protocol::parse_sma, "\nW\r", 0ms, {{"\nZ\r", "\nT\r", "\nC\r"}, sma_answer}, "\n", "\r"},
}};
// clang-format on

// Frames are cut as ALG1-ALG3 cut them, and the label is theirs, though no
// weight ever comes.
// It takes no commands.
const algorithm unnamed{"",  nullptr, &framing::stx_etx, max_pending_frame, 0, "[ALG1-3] Weight: ", 0, nullptr, nullptr,
                        0ms, {}};

}  // namespace

algorithm_rows all_algorithms() noexcept { return {table.data(), table.data() + table.size()}; }

const algorithm& unnamed_algorithm() noexcept { return unnamed; }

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
