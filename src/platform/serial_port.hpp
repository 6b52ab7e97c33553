// A thin, blocking serial port: just what the reader needs, one
// implementation per operating system behind this header
// (serial_port_posix.cpp, serial_port_win32.cpp); what both share lives in
// serial_port.cpp.
//
// Every failure throws serial_error with a text that names the device and
// what went wrong.  A vanished device (cable unplugged, USB adapter removed)
// is always a failure of bytes_waiting() or read(), never an endless run of
// empty reads, so the caller can close and re-open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace serial {

struct serial_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class parity { none, even, odd };

// Who may pause whom on the line: nobody, RTS/CTS wires, or XON/XOFF bytes.
enum class flow_control { none, rtscts, xonxoff };

struct settings {
    std::string device;  // "/dev/ttyUSB0", "COM3", ...
    std::uint32_t baud_rate = 9600;
    int data_bits = 8;  // 5..8
    serial::parity parity = parity::none;
    int stop_bits = 1;  // 1 or 2
    serial::flow_control flow = flow_control::none;
    std::chrono::milliseconds read_timeout{200};
    // Put the line settings found at the open back when the port closes
    // (a tool that only tries settings leaves the port as it was).
    bool restore_on_close = false;
};

// Errors the driver saw on the line (what a wrong rate, format or a noisy
// cable leaves behind), counted since the port was opened.
struct line_error_counts {
    std::uint64_t framing = 0, parity = 0, overrun = 0, breaks = 0;
};

// Lets another thread end a port's wait or read (a stop request, a command
// to write).  Once raised it stays raised, so a wait that begins after the
// raise also ends at once.
class wake_signal {
public:
    // Throws serial_error when the system gives nothing to wait on.
    wake_signal();
    wake_signal(const wake_signal&) = delete;
    wake_signal& operator=(const wake_signal&) = delete;
    ~wake_signal();

    // From any thread, any number of times.
    void raise() noexcept;
    // Lowers it again, for a signal raised for a one-off wake-up (a command
    // to write) rather than for good.  The waiting thread only.
    void lower() noexcept;

private:
    friend class port;
    struct impl;
    std::unique_ptr<impl> impl_;
};

// Owns one open device.  Move-only; the destructor closes quietly.
class port {
public:
    // Opens the device raw (no translation, flow control as asked), exclusively:
    // a second open of the same device fails with "in use".  The rate must
    // be one the driver takes (any rate, on Linux); one it refuses or
    // silently replaces fails the open, naming the rate.
    static port open(const settings& s);

    port() noexcept;
    port(port&&) noexcept;
    port& operator=(port&&) noexcept;
    port(const port&) = delete;
    port& operator=(const port&) = delete;
    ~port();

    bool is_open() const noexcept;

    // Bytes received and not yet read.
    std::size_t bytes_waiting();

    // Reads up to n bytes: returns at once with what is queued (at most n);
    // with nothing queued, waits up to the read timeout for the first byte
    // and returns as soon as it comes.  0 means the timeout passed in
    // silence; a vanished device throws instead.
    std::size_t read(std::uint8_t* buffer, std::size_t n);
    // The same with its own timeout in place of the settings' one.
    std::size_t read(std::uint8_t* buffer, std::size_t n, std::chrono::milliseconds timeout);
    // The same, but a raise of wake also ends the wait: then it returns 0
    // with woken set.  Bytes already queued or arriving as it ends are
    // returned as by the read above, never dropped.
    std::size_t read(std::uint8_t* buffer, std::size_t n, std::chrono::milliseconds timeout, const wake_signal& wake,
                     bool& woken);

    // Writes all n bytes (a command for the scale), waiting at most timeout
    // for the line to take them: a line held up by flow control, or a
    // driver that does not drain, fails here rather than stall the caller.
    // Throws serial_error on a failure or a timeout.
    void write(const std::uint8_t* bytes, std::size_t n, std::chrono::milliseconds timeout);

    // Waits, without using the read timeout, until the line has something
    // for read(): bytes, or a hangup or error that read() then reports; or
    // until wake is raised or the timeout passes (a negative timeout never
    // passes).  False when the timeout passed and nothing else happened.
    // Any failure to wait returns true at once, for read() to meet.  Where
    // the system cannot wait on the line so (Windows), it returns true at
    // once and read()'s own timeout does the waiting.
    bool wait(std::chrono::milliseconds timeout, const wake_signal& wake) noexcept;

    // The driver's error counts since the open, or nothing where it keeps
    // none (a pseudo-terminal).  Linux reads the driver's counters (one
    // ioctl); Windows tells only which errors happened since its last
    // report, so there each kind counts the reports that named it.  A few
    // system calls: for a sample now and then, not for every read.
    std::optional<line_error_counts> line_errors();

    void close();

    // One line, e.g. "/dev/ttyUSB0 9600 8N1".
    std::string description() const;

private:
    // The system's part of read(), for an open port and n > 0; wake: none,
    // or what may end the wait (woken then set).
    std::size_t read_some(std::uint8_t* buffer, std::size_t n, std::chrono::milliseconds timeout,
                          const wake_signal* wake, bool& woken);
    // The settings' read timeout, of an open port.
    std::chrono::milliseconds read_timeout() const noexcept;

    struct impl;
    std::unique_ptr<impl> impl_;
};

// Whether a device of that name exists now (a path on Linux, a COM name on
// Windows), without opening it: for --check-config's warning about a scale
// that is not plugged in.
bool device_present(const std::string& device) noexcept;

// "COM3 9600 8N1": the device and its line format, as port::description()
// gives it and as /status shows the line while the port is closed; a flow
// control other than none follows (" rtscts", " xonxoff").
std::string describe(const settings& s);

// What both implementations share (serial_port.cpp).
namespace detail {

// Throws serial_error if the settings cannot describe a line: no device,
// data bits outside 5-8, stop bits other than 1 or 2, rate 0, negative
// timeout.
void check_settings(const settings& s);

// 'N', 'E' or 'O'.
char parity_letter(parity p) noexcept;

// Whether a rate the driver reports is the one asked for, within the few
// percent a UART tolerates (drivers round to what their clock divides).
bool close_enough(std::uint32_t want, std::uint32_t got) noexcept;

// "device: what" and, given a reason (the system's text), "device: what:
// reason".
[[noreturn]] void fail(const std::string& device, const std::string& what);
[[noreturn]] void fail(const std::string& device, const std::string& what, const std::string& reason);

}  // namespace detail

}  // namespace serial
