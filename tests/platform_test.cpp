// The process facilities of the platform layer that a thread may call at
// any moment.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace {

// The main thread and the reader each hand memory back at start, and may
// do so at the same moment: in a sanitizer build, the first calls at once
// crashed the process about nine runs in ten.  A fresh process each run,
// since only the first calls race.
TEST(ReleaseFreeMemory, IsSafeFromSeveralThreadsAtOnce) {
    constexpr int threads = 5;
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < threads; ++i) {
        callers.emplace_back([&] {
            ++ready;
            while (ready < threads) std::this_thread::yield();
            platform::release_free_memory();
        });
    }
    for (auto& t : callers) t.join();
    SUCCEED();
}

// The name pages show in their title: whole, without the terminating NUL
// the system calls write (GetComputerNameExW counts it differently when
// asked for the size and when it succeeds).
TEST(HostName, IsTheWholeNameAndNothingMore) {
    const std::string name = platform::host_name();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(name.find('\0'), std::string::npos) << name.size();
    EXPECT_LT(name.size(), 256u);
}

}  // namespace
