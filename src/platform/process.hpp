// The process and what the system lets it do: its limits and figures,
// signals, memory, thread names, the standard streams and the stop.
//
// This room (platform/) holds everything that differs between Linux and
// Windows: these headers (process, files, output, service_manager), the
// serial port, a connection's reads, the Windows service and the MQTT
// library's loader.  It uses no other room, and units above it never test
// for the system themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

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
// its own thread).  stop() must return quickly.  quit_too: Ctrl+\ (SIGQUIT)
// asks the same, for a run that must put something back however it is
// stopped (--detect, the port's settings); otherwise it keeps its default,
// an end with a core dump to look into.  Windows has no such key.
void watch_stop_requests(void (*stop)(), bool quit_too = false) noexcept;

// Ends the process at once with status, without static destructors (a
// reader that did not stop may still be using them); output is flushed,
// and a Windows service reports STOPPED first, so its manager sees a stop
// rather than a crash.
[[noreturn]] void exit_now(int status) noexcept;

}  // namespace platform
