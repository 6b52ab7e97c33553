#include "platform/platform.hpp"

#include <windows.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform {

std::filesystem::path executable_path() {
    // Long paths may exceed MAX_PATH, so grow until the name fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            throw std::runtime_error("cannot find the executable: GetModuleFileNameW failed with error " +
                                     std::to_string(GetLastError()));
        }
        if (n < buffer.size()) {
            std::filesystem::path path(std::wstring(buffer.data(), n));
            std::error_code ec;
            auto resolved = std::filesystem::canonical(path, ec);
            return ec ? path : resolved;
        }
        buffer.resize(buffer.size() * 2);
    }
}

void raise_open_file_limit() noexcept {}

unsigned long open_file_limit() noexcept { return 0; }

unsigned long open_descriptors() noexcept { return 0; }

bool reuse_address_is_safe() noexcept { return false; }

void ignore_broken_pipe() noexcept {}

void error_line(std::string_view text) noexcept {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    // WriteFile takes one buffer, so the line is joined first; a line too
    // long for memory goes in two writes rather than not at all.
    std::string line;
    try {
        line.reserve(text.size() + 1);
        line.append(text);
        if (line.empty() || line.back() != '\n') line += '\n';
    } catch (...) {
        line.clear();
    }
    auto put = [err](const char* data, std::size_t size) {
        while (size > 0) {
            DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
            DWORD written = 0;
            if (!WriteFile(err, data, chunk, &written, nullptr) || written == 0) return;
            data += written;
            size -= written;
        }
    };
    if (!line.empty()) {
        put(line.data(), line.size());
    } else {
        put(text.data(), text.size());
        put("\n", 1);
    }
}

bool write_stdout(const char* data, std::size_t size) noexcept {
    // A service, or a program started without a console, has no handle.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
    while (size > 0) {
        DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(out, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

void release_free_memory() noexcept {}

void ensure_standard_streams() noexcept {}

void name_this_thread(const char* name) noexcept {
    // Looked up: older systems (and some Wine versions) have no thread names.
    using set_description = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return;
    const auto set =
        reinterpret_cast<set_description>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
    if (!set) return;
    wchar_t wide[64];
    const int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 64);
    if (n <= 0) return;
    set(GetCurrentThread(), wide);
}

namespace {

std::atomic<void (*)()> stop_target{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
    // Logoff and shutdown reach only services, whose service manager says
    // the same through its own controls; a service must not stop because
    // someone logged off.  FALSE leaves them to the default handler, which
    // for a service ignores them.
    if (event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) return FALSE;
    // The system runs this on a thread of its own; closing the console
    // gives it a few seconds before ending the process.
    if (auto stop = stop_target.exchange(nullptr)) stop();
    return TRUE;
}

}  // namespace

void watch_stop_requests(void (*stop)()) noexcept {
    stop_target = stop;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// extra_arguments, run_service and notify_ready/notify_stopping (the
// service control manager's) live in service_win32.cpp.  The manager has
// no keep-alive.
std::chrono::microseconds watchdog_interval() noexcept { return {}; }
void notify_watchdog() noexcept {}

}  // namespace platform
