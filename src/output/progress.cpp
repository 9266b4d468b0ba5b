// The progress line on standard error: its text, when it is drawn, and how it is erased.
#include "output/progress.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cmath>
#include <cstdio>

#include "output/output.h"
#include "platform/platform.h"

namespace {

using progress_clock = std::chrono::steady_clock;

// The clock is read at the first note and then once every this many: a note per block costs a
// count and a test.
constexpr unsigned CLOCK_EVERY = 16;
// The line is drawn at most this often.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(250);
// Below this much time since the start, a rate would be noise and is not shown.
constexpr double MIN_RATE_SECONDS = 0.1;
constexpr int DEFAULT_COLUMNS = 80;

constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB"};
constexpr int LARGEST_UNIT = 4;

// The unit in which `value` bytes are shown: bytes below 1 KiB, else the smallest unit in which
// it shows with one decimal as less than 1024 (TiB at most).
int unit_for(double value) {
    int unit = 0;
    double scaled = value;
    while (unit < LARGEST_UNIT && (unit == 0 ? scaled >= 1024 : scaled >= 1023.95)) {
        scaled /= 1024;
        ++unit;
    }
    return unit;
}

// `value` bytes in `unit`, without the unit's name: whole bytes, or one decimal.
std::string amount(double value, int unit) {
    char text[32];
    if (unit == 0)
        std::snprintf(text, sizeof text, "%.0f", value);
    else
        std::snprintf(text, sizeof text, "%.1f", std::ldexp(value, -10 * unit));
    return text;
}

std::string time_left(double seconds) {
    // Rounded up, so that the line says 0 s only when the search is done.
    const double whole = std::ceil(seconds);
    const long long total = whole < 1e12 ? static_cast<long long>(whole) : 1000000000000LL;
    char text[64];
    if (total < 60)
        std::snprintf(text, sizeof text, "%lld s left", total);
    else if (total < 3600)
        std::snprintf(text, sizeof text, "%lld min %lld s left", total / 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lld h %lld min left", total / 3600, total % 3600 / 60);
    return text;
}

struct progress_state {
    bool active = false;  // started with standard error at a terminal, and not stopped
    bool shown = false;
    std::int64_t length = 0;
    std::int64_t position = 0;
    unsigned notes = 0;
    // Times since the clock's epoch: a time_point's constructor is not declared noexcept.
    progress_clock::duration started{};
    progress_clock::duration next_draw{};
    std::size_t drawn = 0;  // columns of the text on the screen
};

constinit progress_state state{};

// What erases the line: back to its first column, and the line cleared from there. The Windows
// console does not take escape sequences unless asked to, so there the text is blanked out.
void erase_line() {
#ifdef _WIN32
    std::string blank(state.drawn + 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    std::fwrite(blank.data(), 1, blank.size(), stderr);
#else
    std::fputs("\r\x1b[K", stderr);
#endif
    std::fflush(stderr);
    state.shown = false;
    state.drawn = 0;
}

void draw(progress_clock::duration now) {
    state.next_draw = now + REDRAW_INTERVAL;
    const double elapsed = std::chrono::duration<double>(now - state.started).count();
    double rate = -1, left = -1;
    if (elapsed >= MIN_RATE_SECONDS && state.position > 0) {
        rate = static_cast<double>(state.position) / elapsed;
        left = static_cast<double>(state.length - state.position) / rate;
    }
    // The width is read at each draw, which is rare, so that a resized terminal is followed.
    const std::string text = format_progress(state.position, state.length, rate, left, terminal_columns(stderr));
    if (text.empty()) {
        if (state.shown)
            erase_line();
        return;
    }
    flush_output();
    std::string line = "\r";
    line += text;
#ifdef _WIN32
    // Blanks over what is left of a longer text drawn before.
    if (state.shown && state.drawn > text.size())
        line.append(state.drawn - text.size(), ' ');
#else
    line += "\x1b[K";
#endif
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    state.shown = true;
    state.drawn = text.size();
}

}  // namespace

std::string format_progress(std::int64_t position, std::int64_t length, double bytes_per_second,
                            double seconds_left, int width) {
    if (width <= 0)
        width = DEFAULT_COLUMNS;
    if (length < 0)
        length = 0;
    if (position > length)
        position = length;
    if (position < 0)
        position = 0;
    int percent = 100;
    if (position < length) {
        const double exact = std::floor(100.0 * static_cast<double>(position) / static_cast<double>(length));
        percent = exact < 99 ? static_cast<int>(exact) : 99;
    }
    const int unit = unit_for(static_cast<double>(length));
    const std::string done = std::to_string(percent) + "%";
    const std::string amounts = amount(static_cast<double>(position), unit) + " of " +
                                amount(static_cast<double>(length), unit) + " " + UNITS[unit] + " (" + done + ")";
    std::string forms[5];
    forms[2] = "cabdump: " + amounts;
    forms[1] = forms[2];
    if (bytes_per_second >= 0) {
        const int rate_unit = unit_for(bytes_per_second);
        forms[1] += ", " + amount(bytes_per_second, rate_unit) + " " + UNITS[rate_unit] + "/s";
    }
    forms[0] = forms[1];
    if (bytes_per_second >= 0 && seconds_left >= 0)
        forms[0] += ", " + time_left(seconds_left);
    forms[3] = "cabdump: " + done;
    forms[4] = done;
    const auto fits = std::find_if(std::begin(forms), std::end(forms),
                                   [&](const std::string& form) { return form.size() < static_cast<std::size_t>(width); });
    return fits != std::end(forms) ? *fits : std::string();
}

void start_progress(std::int64_t length, bool terminal, int delay_ms) {
    state = progress_state{};
    state.active = terminal;
    state.length = length;
    state.started = progress_clock::now().time_since_epoch();
    state.next_draw = state.started + std::chrono::milliseconds(delay_ms > 0 ? delay_ms : 0);
}

void note_progress(std::int64_t position) {
    if (!state.active)
        return;
    state.position = position;
    if (state.notes++ % CLOCK_EVERY != 0)
        return;
    const progress_clock::duration now = progress_clock::now().time_since_epoch();
    if (now >= state.next_draw)
        draw(now);
}

void hide_progress() {
    if (state.shown)
        erase_line();
}

void stop_progress() {
    hide_progress();
    state.active = false;
}
