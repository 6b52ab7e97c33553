// A pseudo-terminal standing in for a scale's serial line, for the
// simulated scale (scale_sim) and the tests' pty_scale alike.  The caller
// writes the master; the program reading the scale opens the slave, through
// a symlink when there is one.  Closing the master hangs the slave up for
// every process holding it, as pulling the cable would; a new pty published
// at the same link is the re-plug.
//
// The line never keeps the slave open itself: plug() opens and closes it
// once, which leaves the master reporting POLLHUP for as long as nobody has
// the slave open.  That is how listened_to() tells whether anyone reads.
#pragma once

#include <string>
#include <string_view>

class pty_line {
public:
    // raw: the slave is set raw at once (8 bits, no echo, no CR/LF
    // translation, no flow control), as a reader that never sets the line
    // up (cat) needs it; as_opened: the kernel's default line, so a test
    // sees what the reader's own set-up does.
    enum class setup { raw, as_opened };

    // With an empty link the slave is reached by its own name (device()).
    explicit pty_line(std::string link = {}, setup how = setup::raw);
    ~pty_line();  // unplugs
    pty_line(const pty_line&) = delete;
    pty_line& operator=(const pty_line&) = delete;

    // Unplugs, then opens a new pty and publishes it at the link atomically
    // (a reader sees no link or a whole one).  Throws std::runtime_error
    // naming the step that failed and why; nothing is left open then.
    void plug();
    // Removes the link, then closes the master: the closed pty's number may
    // be reused at once, and a reader following a stale link would open
    // another line.  Harmless when unplugged.  Returns 0, or the errno of a
    // failed removal of the link (one already gone is no failure).
    int unplug();
    bool plugged() const { return master_ >= 0; }

    // Whether some process holds the slave open now.
    bool listened_to() const;
    // Writes what the line takes now: the bytes taken, 0 when it is full,
    // -1 with errno set when the write failed.
    long write_some(std::string_view bytes) const;

    // The master descriptor (non-blocking), -1 when unplugged.
    int master() const { return master_; }
    // The slave's own name (/dev/pts/N) of the current pty.
    const std::string& device() const { return device_; }
    const std::string& link() const { return link_; }

private:
    std::string link_;
    setup how_;
    std::string device_;
    int master_ = -1;
};
