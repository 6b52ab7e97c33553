#include "platform/files.hpp"
#include "platform/output.hpp"
#include "platform/process.hpp"
#include "platform/service_manager.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_text.hpp"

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

std::string read_unsized_file(const std::filesystem::path& path, std::size_t limit, std::chrono::seconds) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("open failed");
    std::string text;
    char chunk[64 * 1024];
    while (text.size() <= limit && (in.read(chunk, sizeof chunk) || in.gcount() > 0)) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) throw std::runtime_error("read failed");
    return text;
}

std::string read_regular_file(const std::filesystem::path& path, std::size_t limit) {
    // Windows has no FIFOs among its files: a look before the read is enough.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw std::runtime_error(ec ? ec.message() : std::string("not a regular file"));
    std::string text = read_unsized_file(path, limit, std::chrono::seconds(0));
    if (text.size() > limit) throw std::runtime_error("larger than " + std::to_string(limit / (1024 * 1024)) + " MiB");
    return text;
}

std::string host_name() noexcept {
    try {
        wchar_t name[256] = {};
        DWORD length = 256;
        if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length) || length == 0) return {};
        const int size = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        if (size <= 0) return {};
        std::string text(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(length), &text[0], size, nullptr, nullptr);
        return text;
    } catch (...) {
        return {};
    }
}

void raise_open_file_limit() noexcept {}

unsigned long open_file_limit() noexcept { return 0; }

unsigned long open_descriptors() noexcept { return 0; }

process_figures read_process_figures() noexcept {
    process_figures out;
    const HANDLE self = GetCurrentProcess();
    // FILETIMEs: 100 ns units, the moments since 1601.
    auto units = [](const FILETIME& t) {
        return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
        out.cpu_seconds = static_cast<double>(units(kernel) + units(user)) / 1e7;
        constexpr std::uint64_t unix_epoch = 116444736000000000ULL;
        out.start_time_seconds = static_cast<double>(units(created) - unix_epoch) / 1e7;
    }
    PROCESS_MEMORY_COUNTERS_EX memory{};
    if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof memory)) {
        out.resident_bytes = memory.WorkingSetSize;
        out.virtual_bytes = memory.PrivateUsage;
    }
    DWORD handles = 0;
    if (GetProcessHandleCount(self, &handles)) out.open_fds = handles;
    return out;
}

bool reuse_address_is_safe() noexcept { return false; }

void ignore_broken_pipe() noexcept {}

void ignore_file_size_signal() noexcept {}

std::string system_text(unsigned long code) {
    wchar_t* buffer = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (length) {
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        if (size > 0) {
            text.resize(static_cast<std::size_t>(size));
            WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), &text[0], size, nullptr, nullptr);
        }
    }
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    if (text.empty()) text = "unknown error";
    return text + " (error " + std::to_string(code) + ")";
}

namespace {

append_result refused(DWORD code) {
    switch (code) {
        case ERROR_TOO_MANY_OPEN_FILES: return {append_result::no_descriptor, system_text(code)};
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_FILE_TOO_LARGE: return {append_result::no_space, system_text(code)};
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return {append_result::busy, system_text(code)};
        default: return {append_result::failed, system_text(code)};
    }
}

}  // namespace

append_result append_to_file(const std::filesystem::path& path, std::string_view data) {
    // FILE_APPEND_DATA alone: every write goes to the end, as O_APPEND.
    // Opening never waits on Windows; a directory is refused by the open.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return refused(GetLastError());
    append_result result;
    const DWORD type = GetFileType(file);
    if (type != FILE_TYPE_DISK) {
        result = {append_result::not_regular_file, type == FILE_TYPE_CHAR   ? "a character device"
                                                   : type == FILE_TYPE_PIPE ? "a pipe"
                                                                            : "of an unknown type"};
    } else {
        // A write to a disk file is done whole or fails, and an entry is
        // one write (up to 64 KiB): nothing is left to take back.
        const char* next = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            const DWORD chunk = left > 0x10000 ? 0x10000 : static_cast<DWORD>(left);
            DWORD written = 0;
            if (!WriteFile(file, next, chunk, &written, nullptr)) {
                result = refused(GetLastError());
                break;
            }
            if (written == 0) {
                result = refused(ERROR_DISK_FULL);
                break;
            }
            next += written;
            left -= written;
        }
    }
    CloseHandle(file);
    return result;
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::string& why) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    why = system_text(GetLastError());
    return false;
}

std::filesystem::path example_config() { return executable_path().parent_path() / L"config.example.txt"; }

bool place_new_file(const std::filesystem::path& from, const std::filesystem::path& to, bool& exists,
                    std::string& why) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails where a file is.
    exists = false;
    if (MoveFileExW(from.c_str(), to.c_str(), 0)) return true;
    const DWORD code = GetLastError();
    exists = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
    why = system_text(code);
    return false;
}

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

void keep_large_blocks_apart() noexcept {}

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

void watch_stop_requests(void (*stop)(), bool) noexcept {
    stop_target = stop;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

// extra_arguments, run_service and notify_ready/notify_stopping (the
// service control manager's) live in service_win32.cpp.  The manager has
// no keep-alive.
std::chrono::microseconds watchdog_interval() noexcept { return {}; }
void notify_watchdog() noexcept {}

}  // namespace platform
