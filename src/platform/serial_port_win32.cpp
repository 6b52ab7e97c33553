// Serial port on the Win32 communications API.
#include "platform/serial_port.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace serial {

namespace {

std::string utf8_of(const wchar_t* text, int length) {
    if (length == 0) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return "(unprintable message)";
    std::string out(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, length, &out[0], size, nullptr, nullptr);
    return out;
}

// The system's own wording for an error code, with the code for searching.
std::string system_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length ? utf8_of(buffer, static_cast<int>(length)) : std::string("unknown error");
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text + " (error " + std::to_string(code) + ")";
}

using detail::fail;

[[noreturn]] void fail(const std::string& device, const std::string& what, DWORD code) {
    fail(device, what, system_text(code));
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

    impl() = default;
    impl(const impl&) = delete;
    impl& operator=(const impl&) = delete;
    ~impl() { release(); }

    void release() noexcept {
        if (handle == INVALID_HANDLE_VALUE) return;
        ::CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }

    // Bytes in the driver's receive queue.  Any failure means the device is
    // gone: after an unplug some drivers (and Wine) fail here while ReadFile
    // goes on returning 0 bytes as if the line were merely silent.
    std::size_t queued() {
        DWORD errors = 0;
        COMSTAT status{};
        if (!::ClearCommError(handle, &errors, &status)) fail(cfg.device, "device disconnected", ::GetLastError());
        // Framing, parity and overrun errors are line noise, not a lost
        // device: the garbled bytes simply yield no weight.
        return status.cbInQue;
    }
};

port port::open(const settings& s) {
    detail::check_settings(s);
    const std::string& dev = s.device;
    const std::wstring path = device_path(dev);

    auto p = std::make_unique<impl>();
    p->cfg = s;

    // No sharing: COM ports are exclusive, and a second open fails with
    // "access denied" rather than stealing half the bytes.
    p->handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (p->handle == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION)
            fail(dev, "in use by another program", code);
        fail(dev, "cannot open", code);
    }

    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(p->handle, &dcb)) fail(dev, "not a serial port, or cannot read its settings", ::GetLastError());
    dcb.BaudRate = s.baud_rate;
    dcb.fBinary = TRUE;
    dcb.fParity = s.parity != parity::none;
    // No handshake of any kind: the scale talks, we listen.
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;  // some scales want DTR up to send
    dcb.fDsrSensitivity = FALSE;
    dcb.fTXContinueOnXoff = TRUE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fErrorChar = FALSE;
    dcb.fNull = FALSE;  // keep NUL bytes: every byte is data
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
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

    // ReadFile returns at once with whatever is queued, waits for the first
    // byte if nothing is, and gives up after the read timeout: the special
    // MAXDWORD/MAXDWORD/constant case of COMMTIMEOUTS.  A zero timeout
    // means "never wait".
    const auto ms = std::min<std::int64_t>(s.read_timeout.count(), MAXDWORD - 1);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = ms > 0 ? MAXDWORD : 0;
    timeouts.ReadTotalTimeoutConstant = static_cast<DWORD>(ms);
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 1000;
    if (!::SetCommTimeouts(p->handle, &timeouts)) fail(dev, "cannot set read timeout", ::GetLastError());

    port result;
    result.impl_ = std::move(p);
    return result;
}

// The port is opened for blocking reads, which nothing can wait on
// together with an event (that takes overlapped I/O): wait() returns at
// once and ReadFile's timeout does the waiting, so there is nothing to
// raise either.
struct wake_signal::impl {};

wake_signal::wake_signal() : impl_(std::make_unique<impl>()) {}
wake_signal::~wake_signal() = default;
void wake_signal::raise() noexcept {}

port::port() noexcept = default;
port::port(port&&) noexcept = default;
port& port::operator=(port&&) noexcept = default;
port::~port() = default;

bool port::is_open() const noexcept { return impl_ && impl_->handle != INVALID_HANDLE_VALUE; }

std::size_t port::bytes_waiting() {
    if (!is_open()) throw serial_error("serial port: not open");
    return impl_->queued();
}

std::size_t port::read(std::uint8_t* buffer, std::size_t n) {
    if (!is_open()) throw serial_error("serial port: not open");
    if (n == 0) return 0;
    impl& p = *impl_;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, MAXDWORD));
    DWORD got = 0;
    if (!::ReadFile(p.handle, buffer, want, &got, nullptr)) {
        const DWORD code = ::GetLastError();
        if (is_gone(code)) fail(p.cfg.device, "device disconnected", code);
        fail(p.cfg.device, "read failed", code);
    }
    // An empty read may be a silent line or a vanished device that ReadFile
    // does not report; the queue query tells them apart.
    if (got == 0) p.queued();
    return got;
}

bool port::wait(std::chrono::milliseconds, const wake_signal&) noexcept { return true; }

void port::close() {
    if (!is_open()) return;
    const HANDLE handle = impl_->handle;
    impl_->handle = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(handle)) fail(impl_->cfg.device, "close failed", ::GetLastError());
}

std::string port::description() const {
    if (!impl_) return "(no serial port)";
    return describe(impl_->cfg);
}

}  // namespace serial
