// Serial port on the Win32 communications API.
#include "platform/serial_port.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "platform/system_text.hpp"

namespace serial {

namespace {

using detail::fail;

[[noreturn]] void fail(const std::string& device, const std::string& what, DWORD code) {
    fail(device, what, platform::system_text(code));
}

// Codes by which drivers (and Wine) say the device itself has gone away.
bool is_gone(DWORD code) {
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_COMMAND:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
        case ERROR_GEN_FAILURE:
        case ERROR_INVALID_HANDLE:
        case ERROR_NOT_READY:
        case ERROR_OPERATION_ABORTED: return true;
        default: return false;
    }
}

// "COM3" must be opened as \\.\COM3: the bare name works only for COM1 to
// COM9.  Names already in the device namespace pass unchanged.
std::wstring device_path(const std::string& device) {
    const int size = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, device.data(),
                                           static_cast<int>(device.size()), nullptr, 0);
    if (size <= 0) fail(device, "device name is not valid UTF-8", ::GetLastError());
    std::wstring name(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, device.data(), static_cast<int>(device.size()), &name[0],
                          size);
    if (name.rfind(L"\\\\", 0) == 0) return name;
    return L"\\\\.\\" + name;
}

BYTE parity_code(parity p) {
    switch (p) {
        case parity::even: return EVENPARITY;
        case parity::odd: return ODDPARITY;
        default: return NOPARITY;
    }
}

}  // namespace

struct port::impl {
    settings cfg;
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Ends each overlapped read or write in turn (the port's one thread
    // does one at a time).
    HANDLE io_done = nullptr;
    // The COMMTIMEOUTS in force: set again only when a call asks otherwise.
    std::int64_t write_ms = -1;
    // The line settings found at the open, to put back at the close.
    bool restore = false;
    DCB found{};
    // ClearCommError reports each kind of line error once and forgets it,
    // so every call adds what it was told here.
    line_error_counts errors_seen;

    impl() = default;
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;
    ~impl() { release(); }

    void put_back_settings() noexcept {
        if (restore) ::SetCommState(handle, &found);
        restore = false;
    }

    void release() noexcept {
        close_event();
        if (handle == INVALID_HANDLE_VALUE) return;
        put_back_settings();
        ::CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }

    void close_event() noexcept {
        if (io_done) ::CloseHandle(io_done);
        io_done = nullptr;
    }

    // Waits for the overlapped operation begun on ov (with code, what its
    // call reported: 0 done, ERROR_IO_PENDING, or a failure) and gives what
    // it moved in done.  After bound_ms it is cancelled and counts as timed
    // out; wake, if any, cuts the wait short (woken set).  0, or the failure.
    DWORD complete(OVERLAPPED& ov, DWORD code, DWORD bound_ms, HANDLE wake, bool& woken, DWORD& done) noexcept {
        done = 0;
        if (code != 0 && code != ERROR_IO_PENDING) return code;
        bool cancelled = false;
        if (code == ERROR_IO_PENDING) {
            const HANDLE events[2] = {io_done, wake};
            const DWORD which = ::WaitForMultipleObjects(wake ? 2 : 1, events, FALSE, bound_ms);
            if (which != WAIT_OBJECT_0) {
                woken = which == WAIT_OBJECT_0 + 1;
                cancelled = ::CancelIo(handle) != 0;
            }
        }
        if (::GetOverlappedResult(handle, &ov, &done, TRUE)) return 0;
        const DWORD failed = ::GetLastError();
        // Our own cancel: what came before it is in done, the rest is silence.
        return failed == ERROR_OPERATION_ABORTED && cancelled ? 0 : failed;
    }

    // Bytes in the driver's receive queue.  Any failure means the device is
    // gone: after an unplug some drivers (and Wine) fail here while ReadFile
    // goes on returning 0 bytes as if the line were merely silent.
    std::size_t queued() {
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(handle, &errors, &status)) fail(cfg.device, "device disconnected", ::GetLastError());
        // Framing, parity and overrun errors are line noise, not a lost
        // device: the garbled bytes simply yield no weight, and are counted.
        note(errors);
        return status.cbInQue;
    }

    void note(DWORD flags) noexcept {
        if (flags & CE_FRAME) ++errors_seen.framing;
        if (flags & CE_RXPARITY) ++errors_seen.parity;
        if (flags & (CE_OVERRUN | CE_RXOVER)) ++errors_seen.overrun;
        if (flags & CE_BREAK) ++errors_seen.breaks;
    }

    // ReadFile waits for all it asks, without a timeout of its own (what
    // Wine honours for overlapped reads too): read() asks for what is
    // queued, or a single byte, and does its own waiting.  WriteFile gives
    // up after the write timeout.
    void set_write_timeout(std::int64_t write) {
        if (write == write_ms) return;
        COMMTIMEOUTS timeouts{};
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(std::clamp<std::int64_t>(write, 1, MAXDWORD - 1));
        if (!::SetCommTimeouts(handle, &timeouts)) fail(cfg.device, "cannot set timeouts", ::GetLastError());
        write_ms = write;
    }
};

port port::open(const settings& s) {
    detail::check_settings(s);
    const std::string& dev = s.device;
    const std::wstring path = device_path(dev);

    auto p = std::make_unique<impl>();
    p->cfg = s;

    // No sharing: COM ports are exclusive, and a second open fails with
    // "access denied" rather than stealing half the bytes.  Overlapped, so
    // a read can also end on a wake signal.
    p->handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (p->handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)
            fail(dev, "in use by another program", code);
        fail(dev, "cannot open", code);
    }

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(p->handle, &dcb)) fail(dev, "not a serial port, or cannot read its settings", ::GetLastError());
    p->found = dcb;
    p->restore = s.restore_on_close;
    dcb.BaudRate = s.baud_rate;
    dcb.fBinary = TRUE;
    dcb.fParity = s.parity != parity::none;
    // The handshake asked for, nothing else (no DSR).
    const bool rtscts = s.flow == flow_control::rtscts;
    const bool xonxoff = s.flow == flow_control::xonxoff;
    dcb.fOutxCtsFlow = rtscts ? TRUE : FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;  // some scales want DTR up to send
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = xonxoff ? TRUE : FALSE;
    dcb.fInX = xonxoff ? TRUE : FALSE;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;  // keep NUL bytes: every byte is data
    dcb.fRtsControl = rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    // Otherwise one framing error would stall every read until cleared.
    dcb.fAbortOnError = FALSE;
    dcb.ByteSize = static_cast<BYTE>(s.data_bits);
    dcb.Parity = parity_code(s.parity);
    // A UART asked for two stop bits with five data bits sends one and a
    // half (as termios does); Windows refuses TWOSTOPBITS there.
    dcb.StopBits = s.stop_bits == 1 ? ONESTOPBIT : s.data_bits == 5 ? ONE5STOPBITS : TWOSTOPBITS;
    if (!::SetCommState(p->handle, &dcb)) {
        const DWORD code = ::GetLastError();
        fail(dev,
             "baud rate " + std::to_string(s.baud_rate) + " or line format " + std::to_string(s.data_bits) +
                 detail::parity_letter(s.parity) + std::to_string(s.stop_bits) + " refused",
             code);
    }
    DCB applied{};
    applied.DCBlength = sizeof applied;
    if (!::GetCommState(p->handle, &applied)) fail(dev, "cannot read line settings back", ::GetLastError());
    if (!detail::close_enough(s.baud_rate, applied.BaudRate))
        fail(dev, "baud rate " + std::to_string(s.baud_rate) + " refused by the device (it runs at " +
                      std::to_string(applied.BaudRate) + ")");

    p->set_write_timeout(1000);
    p->io_done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!p->io_done) fail(dev, "cannot create an event", ::GetLastError());

    port result;
    result.impl_ = std::move(p);
    return result;
}

// An event reset by hand, which a read waits on beside its own.
struct wake_signal::impl {
    HANDLE event = nullptr;
};

wake_signal::wake_signal() : impl_(std::make_unique<impl>()) {
    impl_->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!impl_->event) fail("wake signal", "cannot create", ::GetLastError());
}
wake_signal::~wake_signal() { ::CloseHandle(impl_->event); }
void wake_signal::raise() noexcept { ::SetEvent(impl_->event); }
void wake_signal::lower() noexcept { ::ResetEvent(impl_->event); }

port::port() noexcept = default;
port::port(port&&) noexcept = default;
port& port::operator=(port&&) noexcept = default;
port::~port() = default;

bool port::is_open() const noexcept { return impl_ && impl_->handle != INVALID_HANDLE_VALUE; }

std::size_t port::bytes_waiting() {
    if (!is_open()) throw serial_error("serial port: not open");
    return impl_->queued();
}

std::chrono::milliseconds port::read_timeout() const noexcept { return impl_->cfg.read_timeout; }

namespace {

DWORD wait_ms(std::int64_t timeout_ms) { return static_cast<DWORD>(std::clamp<std::int64_t>(timeout_ms, 0, MAXDWORD - 2000)); }

// The guard for a read of bytes already queued, and beyond a write's own
// timeout: neither should ever wait this long.
constexpr DWORD write_guard_ms = 1000;

}  // namespace

std::size_t port::read_some(std::uint8_t* buffer, std::size_t n, std::chrono::milliseconds timeout,
                            const wake_signal* wake, bool& woken) {
    impl& p = *impl_;
    // What is queued comes at once; else the first byte ends the wait, and
    // the next read takes what follows it.
    const std::size_t queued = p.queued();
    const DWORD want = queued > 0 ? static_cast<DWORD>(std::min<std::size_t>({n, queued, MAXDWORD})) : 1;
    OVERLAPPED ov{};
    ov.hEvent = p.io_done;
    const DWORD began = ::ReadFile(p.handle, buffer, want, nullptr, &ov) ? 0 : ::GetLastError();
    DWORD got = 0;
    const DWORD bound = queued > 0 ? write_guard_ms : wait_ms(timeout.count());
    const DWORD code = p.complete(ov, began, bound, wake ? wake->impl_->event : nullptr, woken, got);
    if (code != 0) {
        if (is_gone(code)) fail(p.cfg.device, "device disconnected", code);
        fail(p.cfg.device, "read failed", code);
    }
    if (got > 0) {
        woken = false;
        return got;
    }
    // An empty read may be a silent line or a vanished device that ReadFile
    // does not report; the queue query tells them apart.
    p.queued();
    return 0;
}

void port::write(const std::uint8_t* bytes, std::size_t n, std::chrono::milliseconds timeout) {
    if (!is_open()) throw serial_error("serial port: not open");
    impl& p = *impl_;
    p.set_write_timeout(std::max<std::int64_t>(timeout.count(), 1));
    while (n > 0) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, MAXDWORD));
        OVERLAPPED ov{};
        ov.hEvent = p.io_done;
        const DWORD began = ::WriteFile(p.handle, bytes, want, nullptr, &ov) ? 0 : ::GetLastError();
        bool woken = false;
        DWORD put = 0;
        if (const DWORD code = p.complete(ov, began, wait_ms(p.write_ms) + write_guard_ms, nullptr, woken, put)) {
            if (is_gone(code)) fail(p.cfg.device, "device disconnected", code);
            fail(p.cfg.device, "write failed", code);
        }
        // A write the timeout cut short: the line is held up.
        if (put == 0) fail(p.cfg.device, "write timed out (is the line held up by flow control?)");
        bytes += put;
        n -= put;
    }
}

bool port::wait(std::chrono::milliseconds, const wake_signal&) noexcept { return true; }

std::optional<line_error_counts> port::line_errors() {
    if (!is_open()) return std::nullopt;
    impl_->queued();
    return impl_->errors_seen;
}

void port::close() {
    if (!is_open()) return;
    impl_->put_back_settings();
    impl_->close_event();
    const HANDLE handle = impl_->handle;
    impl_->handle = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(handle)) fail(impl_->cfg.device, "close failed", ::GetLastError());
}

bool device_present(const std::string& device) noexcept {
    try {
        // The DOS device name alone (COM3 of \\.\COM3), which the system
        // maps while the port exists.
        std::wstring name = device_path(device);
        const std::size_t slash = name.find_last_of(L"\\/");
        if (slash != std::wstring::npos) name.erase(0, slash + 1);
        if (name.empty()) return false;
        wchar_t target[1024];
        return ::QueryDosDeviceW(name.c_str(), target, static_cast<DWORD>(std::size(target))) != 0;
    } catch (...) {
        return false;
    }
}

std::string port::description() const {
    if (!impl_) return "(no serial port)";
    return describe(impl_->cfg);
}

}  // namespace serial
