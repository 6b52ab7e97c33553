// The frame the tests and the benchmark tool send most: a weight as ALG3
// (and ALG1) reads it, "+<weight>kg" between STX and ETX.
#pragma once

#include <cstddef>
#include <string>

namespace harness {

// With bytes, filler before the ETX makes the frame that long (one already
// longer stays as it is), so a run can choose the frame size it measures.
inline std::string frame(unsigned long long weight, std::size_t bytes = 0) {
    std::string f = "\x02+" + std::to_string(weight) + "kg";
    if (f.size() + 1 < bytes) f.append(bytes - 1 - f.size(), 'x');
    f += '\x03';
    return f;
}

}  // namespace harness
