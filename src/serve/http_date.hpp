// The Date of HTTP answers, made without a system call or the locale.
#pragma once

#include <cstdint>
#include <string_view>

namespace http {

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT", always 29 characters) of a
// time in seconds since 1970, written into text, which it returns.
std::string_view http_date(std::int64_t t, char (&text)[40]);

// Seconds since 1970 now.
std::int64_t now_second();

// The Date of an answer now.  Each thread formats it at most once a
// second, into a buffer of its own.
std::string_view date_now();

}  // namespace http
