// The process's own figures (process_* in /metrics), read in this process:
// each follows what it measures (a descriptor opened, memory touched, CPU
// burnt), agrees with what /proc tells from outside, and reading them takes
// nothing from the heap, so a scrape allocates no more than its text.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/process.hpp"
#include "proc_probe.hpp"

namespace {

std::atomic<unsigned long> allocations{0};

void* counted(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

// Taken while the test program loads, moments after the process started.
const double loaded_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

platform::process_figures read_all() {
    const auto f = platform::read_process_figures();
    EXPECT_TRUE(f.cpu_seconds && f.resident_bytes && f.virtual_bytes && f.open_fds && f.max_fds &&
                f.start_time_seconds);
    return f;
}

TEST(ProcessFigures, ReadingThemAllocatesNothing) {
    platform::read_process_figures();  // first-call statics
    const unsigned long before = allocations.load();
    for (int i = 0; i < 100; ++i) platform::read_process_figures();
    EXPECT_EQ(allocations.load() - before, 0u);
}

TEST(ProcessFigures, FollowWhatTheyMeasure) {
    auto f = read_all();
    // One more descriptor is one more, and closing it takes it back.
    const int extra = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(extra, 0);
    EXPECT_EQ(*read_all().open_fds, *f.open_fds + 1);
    ::close(extra);
    EXPECT_EQ(*read_all().open_fds, *f.open_fds);
    // The probe's count holds its own directory's descriptor.
    EXPECT_EQ(static_cast<int>(*f.open_fds) + 1, probe::fd_count(::getpid()));

    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(*f.max_fds, limit.rlim_cur);

    // 64 MiB touched is resident; /proc's own count agrees within 8 MiB.
    constexpr std::size_t size = 64u << 20;
    auto* block = static_cast<char*>(std::malloc(size));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, size);
    const auto grown = read_all();
    const long rss_kib = probe::rss_kib(::getpid());
    EXPECT_GE(*grown.resident_bytes, *f.resident_bytes + size - (4u << 20));
    EXPECT_GE(*grown.virtual_bytes, *grown.resident_bytes);
    EXPECT_NEAR(static_cast<double>(*grown.resident_bytes), rss_kib * 1024.0, 8.0 * (1 << 20));
    volatile char keep = block[size - 1];
    (void)keep;
    std::free(block);

    // CPU burnt is counted, to a clock tick or two, as the process's CPU
    // clock counts it.
    auto cpu_clock = [] {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    const double cpu_before = cpu_clock();
    const double figure_before = *read_all().cpu_seconds;
    volatile unsigned long spin = 0;
    while (cpu_clock() < cpu_before + 0.3) spin = spin + 1;
    const double burnt = *read_all().cpu_seconds - figure_before;
    EXPECT_NEAR(burnt, cpu_clock() - cpu_before, 0.05);

    // The start: before this program loaded, and not long before.
    EXPECT_LE(*f.start_time_seconds, loaded_at + 0.02);
    EXPECT_GT(*f.start_time_seconds, loaded_at - 5.0);
}

}  // namespace
