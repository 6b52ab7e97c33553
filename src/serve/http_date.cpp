#include "serve/http_date.hpp"

#include <chrono>
#include <cstdio>

namespace http {

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of a time in seconds since
// 1970, by the civil-from-days rule, so no system call or locale is
// involved.  Written into text, which it returns.
std::string_view http_date(std::int64_t t, char (&text)[40]) {
    static const char* const days[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::int64_t z = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    const std::int64_t secs = t - z * 86400;
    const char* weekday = days[((z % 7) + 7) % 7];
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2);
    const int n =
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", weekday, static_cast<int>(day),
                      months[month - 1], static_cast<int>(year), static_cast<int>(secs / 3600),
                      static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
    return {text, n > 0 ? static_cast<std::size_t>(n) : 0};
}

std::int64_t now_second() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The Date of an answer now.  Each loop thread formats it at most once a
// second, into a buffer of its own.
std::string_view date_now() {
    thread_local std::int64_t shown_second = -1;
    thread_local char text[40];
    thread_local std::string_view shown;
    const auto now = now_second();
    if (now != shown_second) {
        shown_second = now;
        shown = http_date(now, text);
    }
    return shown;
}

}  // namespace http
