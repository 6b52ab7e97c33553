// The collapsing of repeated port events, at chosen times: a repeat is said
// once, then once a period with its count, and a different event first says
// the repeats not said yet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scale/port_events.hpp"

namespace {

using namespace std::chrono_literals;

TEST(RepeatFilter, SaysARepeatOnceThenOncePerPeriodWithItsCount) {
    struct step {
        const char* event;
        std::chrono::milliseconds at;
        std::vector<std::string> said;
    };
    const step steps[] = {
        {"open failed: gone", 0ms, {"open failed: gone"}},
        {"open failed: gone", 1000ms, {}},
        {"open failed: gone", 2000ms, {}},
        {"open failed: gone", 3599999ms, {}},
        {"open failed: gone", 3600000ms, {"open failed: gone (repeated 4 times in the last hour)"}},
        {"open failed: gone", 3601000ms, {}},
        {"open failed: gone", 3602000ms, {}},
        // What ends the run says its repeats first.
        {"opened", 3603000ms, {"open failed: gone (repeated 2 times more)", "opened"}},
        {"closed: read error", 3604000ms, {"closed: read error"}},
        {"open failed: gone", 3605000ms, {"open failed: gone"}},
        // An hour after it was last said, with the one repeat since.
        {"open failed: gone", 7205000ms, {"open failed: gone (repeated 1 time in the last hour)"}},
        {"opened", 7206000ms, {"opened"}},
        // Only the event just before counts as the same: a flapping line
        // says each turn.
        {"closed: read error", 7207000ms, {"closed: read error"}},
        {"opened", 7208000ms, {"opened"}},
    };
    repeat_filter filter(1h);
    const auto start = repeat_filter::clock::time_point{} + 24h;
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.event) + " at " + std::to_string(s.at.count()) + " ms");
        std::vector<std::string> said;
        filter.event(s.event, start + s.at, said);
        EXPECT_EQ(said, s.said);
    }
}

}  // namespace
