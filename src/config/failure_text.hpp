// Texts bound for an administrator: failures as a message and a trace, and
// any text cut to a size a log line can carry.
#pragma once

#include <cstddef>
#include <exception>
#include <string>

// Any text bound for an error message or a log entry, at most about limit
// bytes: longer text keeps its start and its end (where the reason usually
// is) around " ... ", cut only between UTF-8 characters.
std::string shortened(const std::string& text, std::size_t limit = 240);

// The failure's innermost message, then one line per level of the nested
// chain (outermost first), each ending with a line feed.
std::string failure_message(const std::exception& e);
std::string failure_trace(const std::exception& e);
