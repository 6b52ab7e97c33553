// The table behind decimal_digit_value, generated from the Unicode
// Character Database by tools/gen_unicode_digits.py.
#pragma once

#include <cstddef>

// First code point of every run of ten decimal digits (general category Nd),
// ascending.  A digit's value is its offset from the start of its run.
extern const char32_t nd_run_starts[];
extern const std::size_t nd_run_count;
