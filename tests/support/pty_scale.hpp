// A scale on a pseudo-terminal, for the tests and the benchmark tool: the
// caller writes the master side, the program under test opens the slave,
// optionally reached through a symlink.  Closing the master hangs the slave
// up for every process holding it, as pulling the cable would; a new pty
// published at the same link is the re-plug.  Failures throw
// std::runtime_error (a test reports them as failures), so nothing here
// depends on a test framework.
#pragma once

#include <termios.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace harness {

class pty_scale {
public:
    // raw: the slave is set raw at once (no echo, no CR/LF translation), as
    // a reader that never sets the line up would need it; as_opened: the
    // kernel's default line, so a test sees what the program's own set-up does.
    enum class line { raw, as_opened };

    // Plugs at once unless plugged is false.  With an empty link the slave
    // is reached by its own name (device()).
    explicit pty_scale(std::filesystem::path link = {}, line mode = line::raw, bool plugged = true);
    ~pty_scale();  // unplugs
    pty_scale(const pty_scale&) = delete;
    pty_scale& operator=(const pty_scale&) = delete;

    // A new pty, published at the link atomically (a reader sees no link or a whole one).
    void plug();
    // Closes the master and removes the link.  Harmless when unplugged.
    void unplug();
    bool plugged() const { return master_ >= 0; }

    // What a program should open: the link if there is one, else the slave's name.
    std::string port() const;
    // The slave's own name (/dev/pts/N) of the current pty.
    const std::string& device() const { return device_; }
    const std::filesystem::path& link() const { return link_; }
    // The master descriptor (non-blocking), -1 when unplugged.
    int master() const { return master_; }

    // Writes all bytes, waiting while the line is full; throws if the reader
    // stops taking them for the timeout, or the write fails.
    void send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Writes what the line takes now; returns how many bytes (0 when full).
    std::size_t send_some(std::string_view bytes) const;
    // One byte per write with a pause after each, so each becomes a read of its own.
    void dribble(std::string_view bytes, std::chrono::milliseconds gap = std::chrono::milliseconds(3)) const;

    // Whether some process holds the slave open now (the program under
    // test has the port open).
    bool listened_to() const;
    // Waits until listened_to(); false on timeout.
    bool wait_listener(std::chrono::milliseconds timeout) const;
    // The slave's termios as the program under test left it.
    termios line_settings() const;

private:
    std::filesystem::path link_;
    line mode_;
    std::string device_;
    int master_ = -1;
};

}  // namespace harness
