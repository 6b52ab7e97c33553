#include "scale/command_answers.hpp"

#include <string>

#include "scale/protocols.hpp"

namespace {

// The line's printable ASCII, without its line end, padding and any stray
// control bytes before it.
std::string answer_text(std::u32string_view frame) {
    std::string out;
    for (char32_t c : frame)
        if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
    const std::size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return out.substr(first, out.find_last_not_of(' ') + 1 - first);
}

bool is_zero(const std::optional<std::string>& value) {
    return value && !value->empty() && value->find_first_not_of("0.") == std::string::npos;
}

command_verdict verdict(command_outcome o, const char* reason) { return {o, reason, std::nullopt}; }

constexpr const char* not_now = "not possible now";

}  // namespace

std::optional<command_verdict> sics_answer(scale_command c, std::u32string_view line) {
    const std::string t = answer_text(line);
    if (t == "ES") return verdict(command_outcome::unsupported, "the scale does not know the command");
    if (t == "ET" || t == "EL") return verdict(command_outcome::not_possible, "the scale could not carry it out");
    const char* head = c == scale_command::zero ? "Z " : c == scale_command::tare ? "T " : "TAC ";
    if (t.rfind(head, 0) != 0) return std::nullopt;
    std::string rest = t.substr(std::char_traits<char>::length(head));
    rest.erase(0, rest.find_first_not_of(' '));
    if (rest == "I") return verdict(command_outcome::not_possible, not_now);
    if (c == scale_command::tare && rest.rfind("S ", 0) == 0) {
        // The tare taken, in the form of a stable weight.
        command_verdict v = verdict(command_outcome::done, "");
        const protocol::frame_result r =
            protocol::parse_sics(U"S " + std::u32string(rest.begin(), rest.end()) + U"\r\n", true);
        if (r.what == protocol::frame_result::with_value) {
            status::reading tare;
            tare.tare = r.reading.value;
            tare.unit = r.reading.unit;
            tare.net = true;
            v.reading = tare;
        }
        return v;
    }
    if (c != scale_command::tare && rest == "A") return verdict(command_outcome::done, "");
    if (c != scale_command::clear_tare && (rest == "+" || rest == "-")) {
        const bool above = rest == "+";
        if (c == scale_command::zero)
            return verdict(command_outcome::out_of_range, above ? "above the zero range" : "below the zero range");
        return verdict(command_outcome::out_of_range, above ? "above the tare range" : "below the tare range");
    }
    return std::nullopt;
}

std::optional<command_verdict> sma_answer(scale_command c, std::u32string_view frame) {
    if (answer_text(frame) == "?") return verdict(command_outcome::unsupported, "the scale does not know the command");
    const protocol::frame_result r = protocol::parse_sma(frame, true);
    if (r.what == protocol::frame_result::ignored) return std::nullopt;
    // LF, status, range, mode: parse_sma took the frame, so they are there.
    const char32_t state = frame[1], mode = frame[3];
    command_verdict v = verdict(command_outcome::done, "");
    v.reading = r.reading;
    switch (c) {
        case scale_command::zero:
            if (state == U'Z') return v;
            if (state == U'E' || state == U'I')
                return command_verdict{command_outcome::not_possible, "zero error", r.reading};
            return std::nullopt;
        case scale_command::tare:
            if (mode == U'N' || mode == U'n') return v;
            if (state == U'T') return command_verdict{command_outcome::not_possible, "tare error", r.reading};
            return std::nullopt;
        case scale_command::clear_tare:
            if (mode == U'G' || mode == U'g') return v;
            return std::nullopt;
    }
    return std::nullopt;
}

bool toledo_confirms(scale_command c, const status::reading& r) {
    switch (c) {
        case scale_command::zero: return r.stable == true && r.net != true && is_zero(r.value);
        case scale_command::tare: return r.net == true;
        case scale_command::clear_tare: return r.net == false;
    }
    return false;
}

bool plain_confirms(scale_command c, const status::reading& r) {
    if (r.stable == false) return false;
    return c == scale_command::clear_tare || is_zero(r.value);
}
