#include "platform.hpp"

#include <windows.h>

#include <stdexcept>
#include <string>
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

void ignore_broken_pipe() noexcept {}

}  // namespace platform
