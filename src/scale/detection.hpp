// Finding a new scale's line settings and format (weightd --detect): the
// settings a field technician would try, in their order; what the bytes
// received at one setting say (a pure function of the bytes and the
// driver's error counts, so a model of the line can feed it as well as a
// port); the ranking of the settings tried; and the config.txt lines for
// the best.  The run itself, on a port, is detection_run.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_port.hpp"
#include "scale/algorithms.hpp"

namespace detection {

struct line_setting {
    std::uint32_t baud_rate = 9600;
    int data_bits = 8;
    serial::parity parity = serial::parity::none;
    int stop_bits = 1;
};

// "9600 8N1".
std::string name_of(const line_setting& s);
// "9600-8N1" or "9600 8N1" (parity N, E or O; 5-8 data bits; 1 or 2 stop bits).
std::optional<line_setting> parse_setting(std::string_view text);
// A comma-separated list of those; nothing when any entry is bad or the list is empty.
std::optional<std::vector<line_setting>> parse_settings(std::string_view text);

// 9600 8N1, 9600 7E1, 2400 7E1, 4800 7E1, 19200 8N1, 1200 7E1, 2400 8N1,
// 4800 8N1, 38400 8N1, 115200 8N1, 9600 7O1: the likeliest first.
const std::vector<line_setting>& technician_order();

// What the driver counted while the bytes came (where it tells).
using line_errors = serial::line_error_counts;

// What one format made of the bytes.
struct format_result {
    const algorithm* alg = nullptr;
    std::size_t frames = 0;   // well-formed frames, with a value or not
    std::size_t weights = 0;  // of them, those with a value
    std::size_t bad = 0;      // frames dropped for a wrong checksum
    // The share of what came that lies in well-formed frames (ALG4: that
    // is printable text, given two weights).
    double coverage = 0;
};

// What the bytes heard at one setting say.
struct verdict {
    std::size_t bytes = 0;
    std::optional<line_errors> errors;
    std::vector<format_result> formats;  // one per row judged, in their order
    int best = -1;                       // index into formats; -1: no format gave enough weights
    // Enough weights (two frames; ALG4 one from 40 characters) from
    // frames that cover half of what came.
    bool readable = false;
    // 1 for a line without errors and without bytes above 7F (text
    // protocols are ASCII: a high bit is a parity bit read as data), less
    // as either grows.
    double cleanliness = 1;

    const format_result* best_format() const { return best < 0 ? nullptr : &formats[static_cast<std::size_t>(best)]; }
};

// The bytes judged as each of the rows (the table of algorithms, unless
// given) would read them.
verdict judge(const std::vector<std::uint8_t>& bytes, const std::optional<line_errors>& errors,
              algorithm_rows formats = all_algorithms());

// One setting tried.
struct trial {
    line_setting setting;
    verdict heard;
    bool asked = false;   // the bytes came after read requests
    std::string failure;  // the port refused this setting, or a write failed: why
};

// Indices of trials, best first: readable ones by cleanliness, then the
// others by how much of a format they showed; ties in the order tried.
std::vector<std::size_t> rank(const std::vector<trial>& trials);

// Whether no setting tried after this one can rank above it: readable
// frames that hold nearly all that came, as clean as the ranking tells
// apart (a later one can at best tie, and a tie goes to the earlier), so
// the run may stop here.
bool beyond_doubt(const trial& t);

// The ranked table, one line a setting, with a heading.
std::string table(const std::vector<trial>& trials, const std::vector<std::size_t>& order);

// The config.txt lines for a readable trial, ready to paste into the
// object (each but the last ending in a comma): the serial keys,
// "ParserAlgorithm", and "PollCommand" when the scale answered requests.
std::vector<std::string> config_lines(const std::string& device, const trial& t);

// What came, in a few words, for a run where nothing was readable.
std::string what_was_seen(const std::vector<trial>& trials);

// The run on a port (detection_run.cpp).
struct options {
    std::string device;
    bool listen_only = false;
    std::vector<line_setting> settings = technician_order();
    std::chrono::milliseconds listen{1000};       // at each setting
    std::chrono::milliseconds after_asking{800};  // after the first read requests
};

// Exit status of an interrupted run.
constexpr int interrupted_status = 130;

// Tries each setting on the device, prints progress on standard error and
// the table and the config lines on standard output.  Returns 0 when a
// setting was readable, 1 when none was (or the port cannot be opened at
// all), interrupted_status after stop().  Every open leaves the port's
// settings as they were found.
int run(const options& o);

// Ends a run within a tenth of a second.  From any thread.
void stop() noexcept;

}  // namespace detection
