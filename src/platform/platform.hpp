// Process-level facilities that differ between operating systems.  Units
// above this layer never test for the system themselves.
//
// This room (platform/) holds everything that differs between Linux and
// Windows: these, the serial port, a connection's reads, the Windows
// service and the MQTT library's loader.  It uses no other room.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Absolute path of the running executable, symlinks resolved.  Throws
// std::runtime_error if the system cannot tell.
std::filesystem::path executable_path();

// Reads a file that has no size to look at first (a FIFO, a device) to its
// end, but stops once it holds more than limit bytes (the caller tells the
// two apart by the size), and gives up when `within` passes before the
// end: a FIFO that nobody writes to, or whose writer never closes, would
// hold a plain read for ever.  Throws std::runtime_error with the reason
// alone ("no end of file within 5 s", or the system's), not the path.
// On Windows, where files have no FIFOs among them, it is a plain read
// without the time bound.
std::string read_unsized_file(const std::filesystem::path& path, std::size_t limit, std::chrono::seconds within);

// The machine's host name as the system gives it ("shop-2"; on Windows
// its DNS host name), as UTF-8; "" if the system cannot tell.
std::string host_name() noexcept;

// Lifts the soft limit on open descriptors as far as the hard limit allows,
// so a burst of clients cannot starve the listener of sockets.  Best effort.
void raise_open_file_limit() noexcept;

// The soft limit on open descriptors after raise_open_file_limit, or 0
// where the system sets none worth counting (Windows).
unsigned long open_file_limit() noexcept;

// Descriptors the process has open now (0 where the system does not say:
// Windows).  A system call or two per call: not for hot paths.
unsigned long open_descriptors() noexcept;

// The process's own figures, as every Prometheus exporter publishes them
// (process_*).  Each is empty where the system does not tell it.
struct process_figures {
    std::optional<double> cpu_seconds;  // user and system time, all threads
    std::optional<std::uint64_t> resident_bytes;
    std::optional<std::uint64_t> virtual_bytes;  // Linux: the address space; Windows: private bytes
    // Linux: open descriptors; Windows: open handles of every kind (files,
    // sockets, threads, events), the nearest the system has.
    std::optional<std::uint64_t> open_fds;
    std::optional<std::uint64_t> max_fds;      // the soft limit; none on Windows
    std::optional<double> start_time_seconds;  // the process's start, since 1970
};
// Reads them afresh: a few system calls into fixed buffers, no allocation,
// so a scrape costs nothing on the heap.  Safe from any thread.
process_figures read_process_figures() noexcept;

// Whether a listening socket may set SO_REUSEADDR: on POSIX it only lets a
// restarted service bind past connections lingering in TIME_WAIT; on
// Windows it would let a second process take a port that is in use.
bool reuse_address_is_safe() noexcept;

// A reader of standard output that goes away (a closed pipe) must not end
// the service; the failed write is reported where it happens instead.
void ignore_broken_pipe() noexcept;

// A limit on file sizes (RLIMIT_FSIZE, systemd's LimitFSIZE=) must not end
// the service either: a write past it fails (EFBIG) where it happens and
// is dealt with there.  Nothing on Windows, which has no such limit.
void ignore_file_size_signal() noexcept;

// Appending one entry to a log that is opened and closed for each entry.
struct append_result {
    enum outcome {
        written,
        no_descriptor,     // none free (process or system limit)
        no_space,          // a full disk, a quota or a file size limit
        busy,              // the open would have waited (a lease held by another process)
        not_regular_file,  // a FIFO, a device or a socket at that name
        failed,            // anything else: not writable (permissions, a directory, a read-only disk)
    };
    outcome what = written;
    // Why not written, in the system's words; for not_regular_file what the
    // name is instead ("a FIFO", "a character device").
    std::string reason;
};

// Appends data to the file at path, created if absent, in one write and
// closes it again.  The open never waits (a FIFO without a reader would
// hold it for ever), and only a regular file is written: a device or a
// FIFO is refused before anything is written.  An entry that does not fit
// whole is taken back, so the file never ends in part of one.
append_result append_to_file(const std::filesystem::path& path, std::string_view data);

// Renames from as to, replacing the file there in one step.  False, with
// the system's words in why, when it could not (to is a directory, from
// is append-only, ...).
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::string& why);

// Writes one line to standard error, newline added, in a single write so
// that lines from several threads never tear each other (the journal and
// the Windows Event Log see whole lines).  Unbuffered; a text with inner
// newlines goes out whole too.  Nothing is said if standard error refuses.
void error_line(std::string_view text) noexcept;

// Writes all of data to standard output, retrying interrupted writes.
// False if the system refused (no console, a full disk, a closed pipe).
// Blocks while the console is not ready: call it from a thread that may.
bool write_stdout(const char* data, std::size_t size) noexcept;

// Hands memory freed after a large one-off allocation (a big configuration
// file) back to the system, which the allocator would otherwise keep for
// the life of the service.  Best effort.
void release_free_memory() noexcept;

// Keeps large blocks (128 KiB and more) mapped on their own, so each goes
// back to the system when freed, whichever thread held it.  The allocator
// would otherwise raise that bound after the first large block is freed,
// and the next ones (the reader's own read of a big config.txt) would come
// from that thread's heap, whose free top release_free_memory() cannot
// return.  Call first thing in main.
void keep_large_blocks_apart() noexcept;

// Opens the null device on any of the standard descriptors (0, 1, 2) that
// is closed, so the next file or port opened cannot take its number and
// receive what was meant for the console.  Call first thing in main.
void ensure_standard_streams() noexcept;

// Names the calling thread for debuggers, top -H and /proc (at most 15
// characters are kept on Linux).  Best effort.
void name_this_thread(const char* name) noexcept;

// Calls stop() once, on a thread of its own, when the system asks the
// process to stop: SIGINT, SIGTERM or SIGHUP; on Windows Ctrl+C, Ctrl+Break
// or closing the console (a service hears of logoff and shutdown from its
// service manager instead: see run_service).  Call in main before any other thread
// starts (POSIX blocks those signals in every thread and waits for them on
// its own thread).  stop() must return quickly.
void watch_stop_requests(void (*stop)()) noexcept;

// A command-line argument only this system has (the Windows service's
// --install and --uninstall).  run() carries it out with what the other
// arguments asked for, and returns the exit status.
struct extra_request {
    // --config's path, made absolute; empty when not given.
    std::filesystem::path config;
    // --name's instance name; empty for the default instance.
    std::string instance;
};
struct extra_argument {
    const char* name;
    const char* help;  // one line for the usage
    int (*run)(const extra_request&);
    bool takes_config;  // --config may be given with it
    bool takes_name;    // --name may be given with it
};
// None on POSIX.
std::vector<extra_argument> extra_arguments();

// The example a missing configuration is made from: config.example.txt
// beside the executable on Windows, where the installer and the zip ship
// only the example so that no upgrade can replace an edited config.txt.
// Empty on POSIX, where the package's own configuration file plays that
// part.
std::filesystem::path example_config();

// Puts the file from at to unless a file is there already, in one step
// (so an administrator's file that appears meanwhile is never replaced).
// False, with the system's words in why, when it did not; exists is then
// true when the reason was a file at to.
bool place_new_file(const std::filesystem::path& from, const std::filesystem::path& to, bool& exists, std::string& why);

// The service manager's notifications (systemd's, through $NOTIFY_SOCKET;
// nothing where there is none; on Windows, the service control manager's,
// when run_service made the process its service).  Each is quick and never
// fails loudly.
// notify_ready: the service is up (HTTP listens), with a status line.
void notify_ready(const std::string& status) noexcept;
// notify_status: what the service is doing now (the serial port's state),
// shown beside the ready line's status ("...; listening on ...").  From any
// thread.
void notify_status(const std::string& status) noexcept;
// notify_stopping: a stop was asked for.
void notify_stopping() noexcept;
// How often the manager wants a keep-alive ($WATCHDOG_USEC, for this
// process), or zero when it wants none.
std::chrono::microseconds watchdog_interval() noexcept;
void notify_watchdog() noexcept;

// Runs body() the way the process was started.  On Windows, when the
// service control manager started it: as the service it was started as
// ("weightd", or "weightd-NAME" for a second instance), reporting
// START_PENDING, RUNNING at notify_ready(), and STOPPED with body's status
// (0, else ERROR_SERVICE_SPECIFIC_ERROR with the status as the service's
// own code); the working directory is log_directory (the configuration's:
// the executable's for the default instance); the manager's
// STOP, SHUTDOWN and PRESHUTDOWN call stop().  Otherwise (a console, a
// double click, any POSIX start) it just returns body().
int run_service(int (*body)(), void (*stop)(), const std::filesystem::path& log_directory);

// Puts an event in the system's administrator log: the Windows Event Log
// (source "weightd", or the running service's name, which --install and
// the service's own start register), as an error unless said otherwise.
// Nothing on POSIX, where standard error reaches the journal.
enum class event_kind { information, warning, error };
void report_event(const std::string& text, event_kind kind = event_kind::error) noexcept;

// Ends the process at once with status, without static destructors (a
// reader that did not stop may still be using them); output is flushed,
// and a Windows service reports STOPPED first, so its manager sees a stop
// rather than a crash.
[[noreturn]] void exit_now(int status) noexcept;

}  // namespace platform
