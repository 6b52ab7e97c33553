// scale_sim: a simulated weighing scale on a pseudo-terminal.
//
// It creates a pty, publishes the slave's path as a symlink, and sends
// readings the way real scales do, or forwards exact bytes from its stdin.
// An "unplug" closes the master, which hangs up whoever has the slave open
// (their reads fail with EIO/POLLHUP, as with a pulled USB cable), removes
// the symlink, waits, and plugs a fresh pty in at the same symlink.
//
// The pty is a pty_line (pty_line.hpp), which the tests' pty_scale uses
// too: it knows whether anyone has the slave open, and readings sent to
// nobody are dropped, as on a real line, instead of piling up in the pty
// and reaching the next reader stale.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "pty_line.hpp"
#include "uart_model.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::milliseconds;

// Named as started: scale_sim in the build, weightd-sim as installed.
std::string program = "scale_sim";

const char usage_text[] =
    " --link PATH [options]\n"
    "\n"
    "Simulated weighing scale on a pseudo-terminal whose slave is published\n"
    "as the symlink PATH.\n"
    "\n"
    "Readings (the default mode):\n"
    "  --format F      stx-etx     STX \"+00125kg\" ETX                (ALG3, ALG1)\n"
    "                  stx-cr-etx  STX \"+00125kg\" CR ETX             (ALG2, also ALG1/ALG3)\n"
    "                  mixed       STX \"ST,GS,+00125kg\" CR LF ETX    (ALG1)\n"
    "                  stream      \"W:+125kg\" CR LF, unframed        (ALG4)\n"
    "                  toledo      STX SWA SWB SWC weight tare CR [checksum]  (TOLEDO)\n"
    "                  toledo-short  the same without the tare\n"
    "                  sics        \"S S      1.25 kg\" CR LF           (SICS)\n"
    "                  sma         LF \" 1G      1.25kg \" CR            (SMA)\n"
    "                  default stx-etx\n"
    "  --checksum on|off  Toledo checksum byte after CR (default on)\n"
    "  --decimals D    the protocols show the weight with D decimals: 1250\n"
    "                  with 2 is 12.50 (0-5, default 0)\n"
    "  --tare T        the protocols send net weights: the weight less T,\n"
    "                  negative below it (default: gross)\n"
    "  --capacity C    weights above C are sent as overload (default: none)\n"
    "                  A weight that differs from the one before is sent as\n"
    "                  in motion, one that stays as stable.\n"
    "\n"
    "Commands (zero, tare, clear tare), taken in every readings mode:\n"
    "  SICS \"Z\", \"T\", \"TAC\" CR LF answer \"Z A\", \"T S <tare> kg\", \"TAC A\";\n"
    "  in motion \"Z I\", \"T I\"; a zero outside the zero range \"Z +\" or \"Z -\",\n"
    "  a tare below 0 \"T -\", above the capacity \"T +\"; any other command \"ES\".\n"
    "  SMA LF \"Z\", \"T\", \"C\" CR answer with a reading (status Z, mode N,\n"
    "  mode G), a refused zero with an E frame, a refused tare with a T frame.\n"
    "  Toledo and the other formats take the letters Z, T and C (CR and LF\n"
    "  after them ignored) and answer nothing: the readings show the effect.\n"
    "  The zero range is 2 %% of --capacity (of --max without one) either side\n"
    "  of the power-up zero; a zero also clears the tare.\n"
    "  --on-request    send nothing unasked; answer each request with one\n"
    "                  reading: SICS \"SI\" or \"S\" CR LF, SMA LF \"W\" CR,\n"
    "                  Toledo \"P\" CR (an LF may follow); commands as below\n"
    "  --rate N        readings per second, fractions allowed; 0 = as fast as\n"
    "                  the reader takes them (default 5)\n"
    "  --pattern P     fixed | ramp | walk (default fixed)\n"
    "  --weight W      the fixed weight, or where ramp and walk start (default 125)\n"
    "  --min W --max W range of ramp and walk (default 0 and 1000)\n"
    "  --step S        ramp increment, or largest walk step (default 1)\n"
    "  --seed N        random walk seed (default 1)\n"
    "  --count N       stop after N readings, keeping the line plugged in\n"
    "\n"
    "Exact bytes (instead of readings; each piece is one write, delivered only\n"
    "once a reader has the line open, never dropped):\n"
    "  --send TEXT     send TEXT; escapes \\xHH \\r \\n \\t \\\\; repeatable, pieces\n"
    "                  are --gap MS apart (default 100)\n"
    "  --raw           forward standard input, each chunk as read\n"
    "\n"
    "The line (default: whatever the reader sets, every byte arrives):\n"
    "  --line RATE-FMT send at that rate and format, e.g. 2400-7E1: a reader\n"
    "                  that set another rate on the pty receives what a UART at\n"
    "                  its rate would make of the bit stream (garbage, as on a\n"
    "                  real line), and commands it sends arrive so too.  A pty\n"
    "                  carries no data bits or parity: at the right rate the\n"
    "                  bytes arrive whole, cut to the data bits\n"
    "\n"
    "Unplugging (close the pty, remove the symlink, wait, plug a new one in):\n"
    "  --unplug-every S  unplug every S seconds\n"
    "  --unplug-for S    stay unplugged S seconds (default 2)\n"
    "  SIGUSR1           unplug now\n"
    "\n"
    "Output, one line each, flushed: \"plugged PATH -> /dev/pts/N\",\n"
    "\"unplugged PATH for S s\", \"exit sent N dropped M\"; with --trace also\n"
    "\"sent SEQ WEIGHT\", \"dropped SEQ WEIGHT\", \"forwarded N bytes\" and\n"
    "\"asked COMMAND\" and, with --on-request, \"received N bytes\".\n"
    "SIGINT/SIGTERM end it, removing the symlink.\n";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), what.c_str());
    std::exit(1);
}

[[noreturn]] void die_errno(const std::string& what) { die(what + ": " + std::strerror(errno)); }

[[noreturn]] void bad_usage(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n(see %s --help)\n", program.c_str(), what.c_str(), program.c_str());
    std::exit(2);
}

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// ---- signals, through a self-pipe so every wait can notice them ----------

int signal_pipe[2] = {-1, -1};
volatile std::sig_atomic_t quit_requested = 0;
volatile std::sig_atomic_t unplug_requested = 0;

void on_signal(int sig) {
    const int saved = errno;
    if (sig == SIGUSR1)
        unplug_requested = 1;
    else
        quit_requested = 1;
    const char byte = 0;
    (void)!::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

void install_signals() {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) die_errno("pipe");
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
        if (::sigaction(sig, &sa, nullptr) != 0) die_errno("sigaction");
    std::signal(SIGPIPE, SIG_IGN);
}

void drain_signal_pipe() {
    char buf[64];
    while (::read(signal_pipe[0], buf, sizeof buf) > 0) {}
}

// ---- options ---------------------------------------------------------------

enum class format { stx_etx, stx_cr_etx, mixed, stream, toledo, toledo_short, sics, sma };
enum class pattern { fixed, ramp, walk };

struct options {
    std::string link;
    format form = format::stx_etx;
    double rate = 5;
    pattern shape = pattern::fixed;
    std::uint64_t weight = 125, min = 0, max = 1000, step = 1, seed = 1, count = 0;
    std::vector<std::string> pieces;
    milliseconds gap{100};
    bool raw = false;
    double unplug_every = 0, unplug_for = 2;
    bool trace = false;
    bool checksum = true, on_request = false, net = false;
    std::uint64_t decimals = 0, tare = 0, capacity = UINT64_MAX;
    bool modelled = false;  // --line given
    uart::line_format line;
};

// What the commands changed: the zero (in the pattern's weights) and the tare.
struct scale_state {
    std::int64_t zero = 0;
    bool net = false;
    std::int64_t tare = 0;
    // The last reading sent, and whether it was in motion.
    std::uint64_t weight = 0;
    bool motion = false;

    std::int64_t gross(std::uint64_t w) const { return static_cast<std::int64_t>(w) - zero; }
    // What the display shows for the pattern's weight w.
    std::int64_t shown_counts(std::uint64_t w) const { return gross(w) - (net ? tare : 0); }
};

uart::line_format line_format_of(const std::string& v) {
    const std::size_t dash = v.find('-');
    const std::string f = dash == std::string::npos ? std::string() : v.substr(dash + 1);
    if (dash == 0 || dash == std::string::npos || f.size() != 3 || f[0] < '5' || f[0] > '8' ||
        std::string("NEO").find(f[1]) == std::string::npos || (f[2] != '1' && f[2] != '2') ||
        v.find_first_not_of("0123456789") != dash)
        bad_usage("--line is RATE-FORMAT like 2400-7E1, not " + v);
    uart::line_format l;
    try {
        l.baud = static_cast<std::uint32_t>(std::stoul(v.substr(0, dash)));
    } catch (const std::exception&) {
        bad_usage("--line rate out of range: " + v);
    }
    if (l.baud == 0) bad_usage("--line rate 0");
    l.data_bits = f[0] - '0';
    l.parity = f[1];
    l.stop_bits = f[2] - '0';
    return l;
}

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        switch (c) {
            case 'r': out += '\r'; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case '\\': out += '\\'; break;
            case 'x': {
                const std::string hex = text.substr(i + 1, 2);
                if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                    bad_usage("bad escape \\x" + hex + " in --send");
                out += static_cast<char>(std::stoi(hex, nullptr, 16));
                i += 2;
                break;
            }
            default: bad_usage(std::string("unknown escape \\") + c + " in --send");
        }
    }
    return out;
}

std::uint64_t whole_number(const std::string& name, const std::string& value) {
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        bad_usage(name + " needs a whole number, not \"" + value + "\"");
    try {
        return std::stoull(value);
    } catch (const std::exception&) {
        bad_usage(name + " value too large: " + value);
    }
}

double seconds_value(const std::string& name, const std::string& value) {
    std::size_t used = 0;
    double v = -1;
    try {
        v = std::stod(value, &used);
    } catch (const std::exception&) {}
    if (used != value.size() || !(v >= 0) || v > 1e9) bad_usage(name + " needs a number >= 0, not \"" + value + "\"");
    return v;
}

options parse_options(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("usage: %s%s", program.c_str(), usage_text);
            std::exit(0);
        }
        if (arg == "--raw") {
            o.raw = true;
            continue;
        }
        if (arg == "--trace") {
            o.trace = true;
            continue;
        }
        if (arg == "--on-request") {
            o.on_request = true;
            continue;
        }
        if (i + 1 >= argc) bad_usage("unknown option or missing value: " + arg);
        const std::string v = argv[++i];
        if (arg == "--link")
            o.link = v;
        else if (arg == "--format") {
            if (v == "stx-etx")
                o.form = format::stx_etx;
            else if (v == "stx-cr-etx")
                o.form = format::stx_cr_etx;
            else if (v == "mixed")
                o.form = format::mixed;
            else if (v == "stream")
                o.form = format::stream;
            else if (v == "toledo")
                o.form = format::toledo;
            else if (v == "toledo-short")
                o.form = format::toledo_short;
            else if (v == "sics")
                o.form = format::sics;
            else if (v == "sma")
                o.form = format::sma;
            else
                bad_usage("unknown --format " + v);
        } else if (arg == "--pattern") {
            if (v == "fixed")
                o.shape = pattern::fixed;
            else if (v == "ramp")
                o.shape = pattern::ramp;
            else if (v == "walk")
                o.shape = pattern::walk;
            else
                bad_usage("unknown --pattern " + v);
        } else if (arg == "--rate")
            o.rate = seconds_value(arg, v);
        else if (arg == "--weight")
            o.weight = whole_number(arg, v);
        else if (arg == "--min")
            o.min = whole_number(arg, v);
        else if (arg == "--max")
            o.max = whole_number(arg, v);
        else if (arg == "--step")
            o.step = whole_number(arg, v);
        else if (arg == "--seed")
            o.seed = whole_number(arg, v);
        else if (arg == "--count")
            o.count = whole_number(arg, v);
        else if (arg == "--checksum") {
            if (v != "on" && v != "off") bad_usage("--checksum is on or off, not " + v);
            o.checksum = v == "on";
        } else if (arg == "--decimals") {
            o.decimals = whole_number(arg, v);
            if (o.decimals > 5) bad_usage("--decimals is 0 to 5");
        } else if (arg == "--tare") {
            o.tare = whole_number(arg, v);
            o.net = true;
        } else if (arg == "--capacity")
            o.capacity = whole_number(arg, v);
        else if (arg == "--line") {
            o.line = line_format_of(v);
            o.modelled = true;
        } else if (arg == "--send")
            o.pieces.push_back(unescape(v));
        else if (arg == "--gap")
            o.gap = milliseconds(whole_number(arg, v));
        else if (arg == "--unplug-every")
            o.unplug_every = seconds_value(arg, v);
        else if (arg == "--unplug-for")
            o.unplug_for = seconds_value(arg, v);
        else
            bad_usage("unknown option " + arg);
    }
    if (o.link.empty()) bad_usage("--link PATH is required");
    if (o.on_request && o.form != format::toledo && o.form != format::toledo_short && o.form != format::sics &&
        o.form != format::sma)
        bad_usage("--on-request needs --format toledo, toledo-short, sics or sma");
    if (o.min > o.max) bad_usage("--min is above --max");
    if (o.shape != pattern::fixed && (o.weight < o.min || o.weight > o.max))
        bad_usage("--weight must lie within --min and --max for ramp and walk");
    return o;
}

// ---- readings ----------------------------------------------------------------

class weights {
public:
    explicit weights(const options& o) : o_(o), now_(o.weight), random_(o.seed) {}

    std::uint64_t next() {
        const std::uint64_t w = now_;
        if (o_.shape == pattern::ramp) {
            now_ = (o_.max - now_ < o_.step) ? o_.min : now_ + o_.step;
        } else if (o_.shape == pattern::walk && o_.step > 0) {
            std::uniform_int_distribution<std::uint64_t> pick(0, 2 * o_.step);
            const std::uint64_t r = pick(random_);
            if (r >= o_.step)
                now_ = (o_.max - now_ < r - o_.step) ? o_.max : now_ + (r - o_.step);
            else
                now_ = (now_ - o_.min < o_.step - r) ? o_.min : now_ - (o_.step - r);
        }
        return w;
    }

private:
    const options& o_;
    std::uint64_t now_;
    std::mt19937_64 random_;
};

// The weight in display counts as the protocols show it: D decimals,
// a sign, no leading zeros ("-12.50").
std::string shown(std::int64_t counts, std::uint64_t decimals) {
    const std::uint64_t magnitude = counts < 0 ? 0 - static_cast<std::uint64_t>(counts) : counts;
    std::string digits = std::to_string(magnitude);
    if (decimals > 0) {
        if (digits.size() <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
        digits.insert(digits.size() - decimals, 1, '.');
    }
    return (counts < 0 ? "-" : "") + digits;
}

std::string right_aligned(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// A reading of the makers' protocols: previous is the weight sent before
// (motion when it differs).
// error: an SMA frame of status E or T (dashes for the value) instead.
std::string protocol_reading(const options& o, const scale_state& st, std::uint64_t w, bool motion, char error = 0) {
    const bool overload = w > o.capacity;
    const std::int64_t counts = st.shown_counts(w);
    const std::string value = shown(counts, o.decimals);
    switch (o.form) {
        case format::toledo:
        case format::toledo_short: {
            char digits[16];
            const std::uint64_t magnitude = counts < 0 ? 0 - static_cast<std::uint64_t>(counts) : counts;
            std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(magnitude % 1000000));
            std::string f = "\x02";
            f += static_cast<char>(0x20 | 0x08 | (2 + o.decimals));  // x1, point
            f += static_cast<char>((st.net ? 0x01 : 0) | (counts < 0 ? 0x02 : 0) | (overload ? 0x04 : 0) |
                                   (motion ? 0x08 : 0) | 0x10);  // kg
            f += static_cast<char>(0x20);
            f += digits;
            if (o.form == format::toledo) {
                const std::uint64_t tare = st.net && st.tare > 0 ? static_cast<std::uint64_t>(st.tare) : 0;
                std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(tare % 1000000));
                f += digits;
            }
            f += '\r';
            if (o.checksum) {
                unsigned sum = 0;
                for (unsigned char c : f) sum += c & 0x7F;
                f += static_cast<char>((0x100 - (sum & 0xFF)) & 0x7F);
            }
            return f;
        }
        case format::sics:
            if (overload) return "S +\r\n";
            return std::string(motion ? "S D " : "S S ") + right_aligned(value, 10) + " kg\r\n";
        case format::sma: {
            std::string f = "\n";
            f += error ? error : overload ? 'O' : counts == 0 ? 'Z' : ' ';
            f += '1';
            f += st.net ? 'N' : 'G';
            f += motion ? 'M' : ' ';
            f += ' ';
            f += overload || error ? std::string(10, '-') : right_aligned(value, 10);
            f += "kg \r";
            return f;
        }
        default: return {};
    }
}

std::string reading(format f, std::int64_t counts) {
    const std::uint64_t magnitude = counts < 0 ? 0 - static_cast<std::uint64_t>(counts) : counts;
    const std::string sign = counts < 0 ? "-" : "+";
    char digits[32];
    std::snprintf(digits, sizeof digits, "%05llu", static_cast<unsigned long long>(magnitude));
    switch (f) {
        case format::stx_etx: return "\x02" + sign + digits + "kg\x03";
        case format::stx_cr_etx: return "\x02" + sign + digits + "kg\r\x03";
        case format::mixed: return "\x02ST,GS," + sign + digits + "kg\r\n\x03";
        case format::stream: return "W:" + sign + std::to_string(magnitude) + "kg\r\n";
        default: break;
    }
    return {};
}

// What a zero or a tare does to the scale, or why it refuses: in motion, or
// outside its range.
enum class outcome { done, motion, above, below };
outcome zero_scale(const options& o, scale_state& st) {
    const std::uint64_t capacity = o.capacity != UINT64_MAX ? o.capacity : o.max;
    const std::int64_t range = static_cast<std::int64_t>(capacity / 50);
    const std::int64_t from_power_up = static_cast<std::int64_t>(st.weight);
    if (st.motion) return outcome::motion;
    if (from_power_up > range) return outcome::above;
    if (from_power_up < -range) return outcome::below;
    st.zero = from_power_up;
    st.net = false;
    st.tare = 0;
    return outcome::done;
}

outcome tare_scale(const options& o, scale_state& st) {
    if (st.motion) return outcome::motion;
    const std::int64_t gross = st.gross(st.weight);
    if (gross < 0) return outcome::below;
    if (o.capacity != UINT64_MAX && gross > static_cast<std::int64_t>(o.capacity)) return outcome::above;
    st.net = true;
    st.tare = gross;
    return outcome::done;
}

// The answer to a SICS command line: "" for one that asks for a reading.
std::string sics_answer(const options& o, scale_state& st, const std::string& asked) {
    static const char* const signs[] = {"A", "I", "+", "-"};
    if (asked == "SI" || asked == "S") return "";
    if (asked == "Z") return std::string("Z ") + signs[static_cast<int>(zero_scale(o, st))] + "\r\n";
    if (asked == "T") {
        const outcome r = tare_scale(o, st);
        if (r != outcome::done) return std::string("T ") + signs[static_cast<int>(r)] + "\r\n";
        return "T S " + right_aligned(shown(st.tare, o.decimals), 10) + " kg\r\n";
    }
    if (asked == "TAC") {
        st.net = false;
        st.tare = 0;
        return "TAC A\r\n";
    }
    return "ES\r\n";
}

// Sleeps until `until` or a signal; false if asked to quit.
bool pause_until(clock_type::time_point until) {
    while (!quit_requested) {
        const auto left = std::chrono::ceil<milliseconds>(until - clock_type::now()).count();
        if (left <= 0) return true;
        pollfd p{signal_pipe[0], POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        drain_signal_pipe();
    }
    return false;
}

// The rate the reader set on the pty, which its master sees; 0 when it is
// none of the standard ones.
std::uint32_t pty_rate(int master) {
    termios t{};
    if (::tcgetattr(master, &t) != 0) return 0;
    struct entry {
        speed_t code;
        std::uint32_t baud;
    };
    static const entry table[] = {
        {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
        {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
        {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
    };
    const speed_t code = ::cfgetospeed(&t);
    for (const entry& e : table)
        if (e.code == code) return e.baud;
    return 0;
}

// What crosses the line from a sender at `from` to a receiver at `to`.
std::string across(const std::string& bytes, const uart::line_format& from, const uart::line_format& to) {
    if (from.baud == to.baud || from.baud == 0 || to.baud == 0) {
        // The pty cannot show a format mismatch: the bytes, cut to the data bits.
        std::string out = bytes;
        const unsigned mask = (1u << from.data_bits) - 1;
        for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(c) & mask);
        return out;
    }
    return uart::receive(bytes, from, to).bytes;
}

clock_type::duration secs(double s) { return std::chrono::duration_cast<clock_type::duration>(duration<double>(s)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc > 0 && *argv[0]) {
        program = argv[0];
        program.erase(0, program.rfind('/') + 1);
    }
    const options o = parse_options(argc, argv);
    install_signals();

    const bool exact = o.raw || !o.pieces.empty();
    const auto period = o.rate > 0 ? secs(1.0 / o.rate) : clock_type::duration::zero();
    const auto poll_listener = milliseconds(20);  // how often to look for a reader

    pty_line scale(o.link);
    const auto plug = [&] {
        try {
            scale.plug();
        } catch (const std::runtime_error& e) {
            die(e.what());
        }
        say("plugged %s -> %s", o.link.c_str(), scale.device().c_str());
    };
    const auto unplug = [&] {
        if (const int err = scale.unplug())
            std::fprintf(stderr, "%s: unlink %s: %s\n", program.c_str(), o.link.c_str(), std::strerror(err));
    };
    plug();

    weights pattern_of(o);
    std::uint64_t seq = 0, sent = 0, dropped = 0;
    const bool protocol =
        o.form == format::toledo || o.form == format::toledo_short || o.form == format::sics || o.form == format::sma;
    scale_state st;
    st.net = o.net;
    st.tare = static_cast<std::int64_t>(o.tare);
    st.weight = o.weight;
    auto next_text = [&](std::uint64_t w) {
        const bool motion = w != st.weight;
        std::string text = protocol ? protocol_reading(o, st, w, motion) : reading(o.form, st.shown_counts(w));
        st.weight = w;
        st.motion = motion;
        return text;
    };
    std::string asked;  // SICS and SMA: the command being received
    // Answers not yet sent, in order: "" asks for the next reading.
    std::deque<std::string> answers_due;
    // A command received, answered (or not) as the scale would.
    const auto take_command = [&](const std::string& command) {
        const bool readings_left = o.count == 0 || seq < o.count;
        if (o.form == format::sics) {
            std::string answer = sics_answer(o, st, command);
            if (!answer.empty() || readings_left) answers_due.push_back(std::move(answer));
        } else if (o.form == format::sma) {
            const auto frame = [&](char error) { return protocol_reading(o, st, st.weight, st.motion, error); };
            if (command == "W" && readings_left)
                answers_due.push_back("");
            else if (command == "Z")
                answers_due.push_back(frame(zero_scale(o, st) == outcome::done ? 0 : 'E'));
            else if (command == "T")
                answers_due.push_back(frame(tare_scale(o, st) == outcome::done ? 0 : 'T'));
            else if (command == "C") {
                st.net = false;
                st.tare = 0;
                answers_due.push_back(frame(0));
            }
        } else if (command == "P") {
            if (o.on_request && readings_left) answers_due.push_back("");
        } else if (command == "Z") {
            zero_scale(o, st);
        } else if (command == "T") {
            tare_scale(o, st);
        } else if (command == "C") {
            st.net = false;
            st.tare = 0;
        }
    };

    // Exact-bytes mode: chunks still to deliver, each one write.
    std::deque<std::string> chunks(o.pieces.begin(), o.pieces.end());
    std::size_t pieces_left = o.pieces.size();  // the --send pieces head the queue
    bool stdin_open = o.raw;

    std::string pending;  // the reading or chunk being written
    std::uint64_t pending_weight = 0;
    bool pending_is_piece = false;
    bool pending_is_answer = false;  // an answer to a command, no reading
    bool pending_on_line = false;    // --line: pending is what the reader receives
    // --line: the scale's format at the reader's rate, the pty's side.
    const auto reader_side = [&] {
        uart::line_format f = o.line;
        f.baud = pty_rate(scale.master());
        return f;
    };

    auto now = clock_type::now();
    auto next_reading = now;
    auto next_chunk = now;
    auto next_unplug = now + secs(o.unplug_every);

    while (!quit_requested) {
        now = clock_type::now();
        if (unplug_requested || (o.unplug_every > 0 && now >= next_unplug)) {
            unplug_requested = 0;
            unplug();
            say("unplugged %s for %g s", o.link.c_str(), o.unplug_for);
            if (!pause_until(clock_type::now() + secs(o.unplug_for))) break;
            plug();
            // A reading cut short by the unplug is lost, as on a real line;
            // exact bytes are resent whole.
            if (!exact) {
                pending.clear();
                pending_on_line = false;
                pending_is_answer = false;
                answers_due.clear();
            }
            now = clock_type::now();
            next_unplug = now + secs(o.unplug_every);
            next_reading = std::max(next_reading, now);
            continue;
        }

        const bool listener = scale.listened_to();

        if (pending.empty() && !answers_due.empty()) {
            std::string answer = std::move(answers_due.front());
            answers_due.pop_front();
            if (!answer.empty()) {
                pending = std::move(answer);
                pending_is_answer = true;
            } else {
                const std::uint64_t w = pattern_of.next();
                ++seq;
                pending = next_text(w);
                pending_weight = w;
            }
        }
        if (pending.empty() && !exact && !o.on_request && (o.count == 0 || seq < o.count) && now >= next_reading) {
            const std::uint64_t w = pattern_of.next();
            ++seq;
            if (listener) {
                pending = next_text(w);
                pending_weight = w;
            } else {
                ++dropped;
                if (o.trace)
                    say("dropped %llu %llu", static_cast<unsigned long long>(seq), static_cast<unsigned long long>(w));
            }
            // Keep the rate, but after a stall start afresh instead of
            // sending a burst to catch up.  With no reader and no rate,
            // look again shortly rather than spin.
            next_reading += (period.count() == 0 && !listener) ? clock_type::duration(poll_listener) : period;
            if (next_reading < now - std::chrono::seconds(1)) next_reading = now;
        }
        if (pending.empty() && exact && !chunks.empty() && now >= next_chunk) {
            pending = std::move(chunks.front());
            chunks.pop_front();
            pending_is_piece = pieces_left > 0;
            if (pieces_left > 0) --pieces_left;
        }

        if (!pending.empty()) {
            if (listener && o.modelled && !pending_on_line) {
                pending = across(pending, o.line, reader_side());
                pending_on_line = true;
            }
            if (listener) {
                const std::size_t total = pending.size();
                // EIO: the reader hung up just now; the next turn sees it gone.
                const long n = scale.write_some(pending);
                if (n < 0 && errno != EIO) die_errno("write to " + scale.device());
                pending.erase(0, n < 0 ? 0 : static_cast<std::size_t>(n));
                if (pending.empty()) {
                    pending_on_line = false;
                    if (pending_is_answer) {
                        pending_is_answer = false;
                    } else if (!exact) {
                        ++sent;
                        if (o.trace)
                            say("sent %llu %llu", static_cast<unsigned long long>(seq),
                                static_cast<unsigned long long>(pending_weight));
                    } else {
                        sent += 1;
                        if (o.trace) say("forwarded %zu bytes", total);
                        if (pending_is_piece) next_chunk = clock_type::now() + o.gap;
                    }
                }
            } else if (!exact) {
                pending.clear();  // the reader left mid-reading
                pending_on_line = false;
                if (!pending_is_answer) ++dropped;
                pending_is_answer = false;
            }
        }

        // Wait for whatever can happen next.
        now = clock_type::now();
        auto wake = now + std::chrono::hours(1);
        if (o.unplug_every > 0) wake = std::min(wake, next_unplug);
        std::vector<pollfd> fds{{signal_pipe[0], POLLIN, 0}};
        if (!pending.empty()) {
            if (listener)
                fds.push_back({scale.master(), POLLOUT, 0});
            else
                wake = std::min(wake, now + poll_listener);
        } else if (!answers_due.empty()) {
            wake = now;
        } else if (!exact && !o.on_request && (o.count == 0 || seq < o.count)) {
            wake = std::min(wake, next_reading);
        } else if (exact && !chunks.empty()) {
            wake = std::min(wake, next_chunk);
        }
        const bool take_stdin = stdin_open && chunks.size() < 1024;
        if (take_stdin) fds.push_back({STDIN_FILENO, POLLIN, 0});
        // Commands from the reader; nobody listening, nothing to read (and
        // the master would only report the hangup).
        const bool take_commands = !exact && listener;
        if (take_commands) {
            fds.push_back({scale.master(), POLLIN, 0});
        } else if (!exact) {
            wake = std::min(wake, now + poll_listener);
        }

        const auto left = std::chrono::ceil<milliseconds>(wake - now).count();
        const int timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) die_errno("poll");
        drain_signal_pipe();

        if (take_commands && (fds.back().revents & POLLIN)) {
            char raw_buf[256];
            const ssize_t got = ::read(scale.master(), raw_buf, sizeof raw_buf);
            if (got > 0 && o.trace) say("received %zd bytes", got);
            std::string buf = got > 0 ? std::string(raw_buf, static_cast<std::size_t>(got)) : std::string();
            if (o.modelled) buf = across(buf, reader_side(), o.line);
            const ssize_t n = static_cast<ssize_t>(buf.size());
            // SICS and SMA commands end with CR; the others are one letter.
            const bool lines = o.form == format::sics || o.form == format::sma;
            for (ssize_t i = 0; i < n; ++i) {
                const char c = buf[static_cast<std::size_t>(i)];
                if (c == '\n') continue;  // SMA's leading LF, SICS's trailing one
                if (!lines) {
                    if (c == '\r') continue;
                    asked.assign(1, c);
                } else if (c != '\r') {
                    if (asked.size() < 64) asked += c;
                    continue;
                }
                if (o.trace) say("asked %s", asked.c_str());
                take_command(asked);
                asked.clear();
            }
            fds.pop_back();
        }
        if (take_stdin && (fds.back().revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[4096];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n > 0)
                chunks.emplace_back(buf, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN))
                stdin_open = false;  // end of input: keep the line plugged in
        }
    }

    unplug();
    say("exit sent %llu dropped %llu", static_cast<unsigned long long>(sent), static_cast<unsigned long long>(dropped));
    return 0;
}
