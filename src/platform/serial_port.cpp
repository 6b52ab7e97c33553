// The parts of the serial port that do not depend on the system.
#include "platform/serial_port.hpp"

#include <string>

namespace serial::detail {

void check_settings(const settings& s) {
    if (s.device.empty()) throw serial_error("serial port: no device name given");
    if (s.data_bits < 5 || s.data_bits > 8)
        fail(s.device, "unsupported data bits " + std::to_string(s.data_bits) + " (5 to 8)");
    if (s.stop_bits != 1 && s.stop_bits != 2)
        fail(s.device, "unsupported stop bits " + std::to_string(s.stop_bits) + " (1 or 2)");
    if (s.baud_rate == 0) fail(s.device, "baud rate 0 refused");
    if (s.read_timeout.count() < 0) fail(s.device, "negative read timeout");
}

char parity_letter(parity p) noexcept {
    switch (p) {
        case parity::even: return 'E';
        case parity::odd: return 'O';
        default: return 'N';
    }
}

bool close_enough(std::uint32_t want, std::uint32_t got) noexcept {
    const std::uint64_t diff = want > got ? want - got : got - want;
    return diff * 100 <= std::uint64_t{want} * 3;
}

void fail(const std::string& device, const std::string& what) { throw serial_error(device + ": " + what); }

void fail(const std::string& device, const std::string& what, const std::string& reason) {
    throw serial_error(device + ": " + what + ": " + reason);
}

}  // namespace serial::detail

namespace serial {

std::size_t port::read(std::uint8_t* buffer, std::size_t n) {
    if (!is_open()) throw serial_error("serial port: not open");
    return read(buffer, n, read_timeout());
}

std::size_t port::read(std::uint8_t* buffer, std::size_t n, std::chrono::milliseconds timeout) {
    if (!is_open()) throw serial_error("serial port: not open");
    if (n == 0) return 0;
    bool woken = false;
    return read_some(buffer, n, timeout, nullptr, woken);
}

std::size_t port::read(std::uint8_t* buffer, std::size_t n, std::chrono::milliseconds timeout, const wake_signal& wake,
                       bool& woken) {
    woken = false;
    if (!is_open()) throw serial_error("serial port: not open");
    if (n == 0) return 0;
    return read_some(buffer, n, timeout, &wake, woken);
}

std::string describe(const settings& s) {
    std::string text = s.device + " " + std::to_string(s.baud_rate) + " " + std::to_string(s.data_bits) +
                       detail::parity_letter(s.parity) + std::to_string(s.stop_bits);
    if (s.flow == flow_control::rtscts) text += " rtscts";
    if (s.flow == flow_control::xonxoff) text += " xonxoff";
    return text;
}

}  // namespace serial
