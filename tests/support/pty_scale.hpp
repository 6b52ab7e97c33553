// A scale on a pseudo-terminal, for the tests and the benchmark tool: the
// simulator's line (tools/pty_line.hpp) with bounded sends and a look at the
// line's settings.  The caller writes the master side, the program under
// test opens the slave, optionally reached through a symlink; unplug() is
// the pulled cable, plug() the re-plug.  Failures throw std::runtime_error
// (a test reports them as failures), so nothing here depends on a test
// framework.
#pragma once

#include <termios.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "pty_line.hpp"

namespace harness {

class pty_scale {
public:
    // raw or as_opened, as for pty_line.
    using line = pty_line::setup;

    // Plugs at once unless plugged is false.  With an empty link the slave
    // is reached by its own name (device()).  Unplugs on destruction.
    explicit pty_scale(std::filesystem::path link = {}, line mode = line::raw, bool plugged = true);

    // A new pty, published at the link atomically (a reader sees no link or a whole one).
    void plug() { line_.plug(); }
    // Removes the link and closes the master.  Harmless when unplugged.
    void unplug() { line_.unplug(); }
    bool plugged() const { return line_.plugged(); }

    // What a program should open: the link if there is one, else the slave's name.
    std::string port() const;
    // The slave's own name (/dev/pts/N) of the current pty.
    const std::string& device() const { return line_.device(); }
    const std::filesystem::path& link() const { return link_; }
    // The master descriptor (non-blocking), -1 when unplugged.
    int master() const { return line_.master(); }

    // Writes all bytes, waiting while the line is full; throws if the reader
    // stops taking them for the timeout, or the write fails.
    void send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Writes what the line takes now; returns how many bytes (0 when full).
    std::size_t send_some(std::string_view bytes) const;
    // One byte per write with a pause after each, so each becomes a read of its own.
    void dribble(std::string_view bytes, std::chrono::milliseconds gap = std::chrono::milliseconds(3)) const;

    // What the program under test wrote to the scale: up to want bytes,
    // waiting at most timeout for them (returns what came by then; a hangup
    // or unplugged line ends the wait).  want 0: only what is there now.
    std::string receive(std::size_t want, std::chrono::milliseconds timeout = std::chrono::seconds(2)) const;

    // Whether some process holds the slave open now (the program under
    // test has the port open).
    bool listened_to() const { return line_.listened_to(); }
    // Waits until listened_to(); false on timeout.
    bool wait_listener(std::chrono::milliseconds timeout) const;
    // The slave's termios as the program under test left it.
    termios line_settings() const;

private:
    std::filesystem::path link_;
    pty_line line_;
};

}  // namespace harness
