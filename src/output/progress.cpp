// The progress line on standard error: its text, when it is drawn, and how it is erased.
#include "output/progress.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/platform.h"

namespace {

using progress_clock = std::chrono::steady_clock;

// The clock is read at the first note and then once every this many: a note per chunk costs a
// count and a test.
constexpr unsigned CLOCK_EVERY = 16;
// The same for the entries of a listing: each costs a microsecond or so, a few hundred a fraction of
// a millisecond.
constexpr unsigned LISTING_CLOCK_EVERY = 256;
// The line is drawn at most this often.
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(250);
// While standard output is the terminal too, the line is drawn only after this long with nothing
// written there: between the lines of a listing it would only flicker.
constexpr auto QUIET_SPELL = std::chrono::seconds(1);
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

struct short_text {
    char text[40];
};

// `value` bytes in `unit`, without the unit's name: whole bytes, or one decimal.
short_text amount(double value, int unit) {
    short_text out;
    if (unit == 0)
        std::snprintf(out.text, sizeof out.text, "%.0f", value);
    else
        std::snprintf(out.text, sizeof out.text, "%.1f", value / static_cast<double>(std::uint64_t(1) << (10 * unit)));
    return out;
}

// The time left, without the word "left".
short_text time_left(double seconds) {
    // Rounded up, so that the line says 0 s only when the search is done.
    const double whole = std::ceil(seconds);
    const long long total = whole < 1e12 ? static_cast<long long>(whole) : 1000000000000LL;
    short_text out;
    if (total < 60)
        std::snprintf(out.text, sizeof out.text, "%lld s", total);
    else if (total < 3600)
        std::snprintf(out.text, sizeof out.text, "%lld min %lld s", total / 60, total % 60);
    else
        std::snprintf(out.text, sizeof out.text, "%lld h %lld min", total / 3600, total % 3600 / 60);
    return out;
}

progress_clock::duration clock_now() {
    return progress_clock::now().time_since_epoch();
}

// What erases the line: back to its first column, and the line cleared from there. The Windows
// console does not take escape sequences unless asked to, so there the text is blanked out.
void erase_line(progress_line& line) {
#ifdef _WIN32
    std::fputs("\r", line.stream);
    for (std::size_t k = 0; k < line.drawn; ++k)
        std::fputs(" ", line.stream);
    std::fputs("\r", line.stream);
#else
    std::fputs("\r\x1b[K", line.stream);
#endif
    std::fflush(line.stream);
    line.shown = false;
    line.drawn = 0;
}

void look_at_clock(progress_line& line);

void draw(progress_line& line, progress_clock::duration now) {
    line.next_draw = now + REDRAW_INTERVAL;
    const double elapsed = std::chrono::duration<double>(now - line.started).count();
    double rate = -1, left = -1;
    if (elapsed >= MIN_RATE_SECONDS && line.position > 0) {
        rate = static_cast<double>(line.position) / elapsed;
        left = static_cast<double>(line.length - line.position) / rate;
    }
    // The width is read at each draw, which is rare, so that a resized terminal is followed.
    const progress_text shown = format_progress(line.position, line.length, rate, left, terminal_columns(line.stream));
    const std::size_t size = std::strlen(shown.text);
    if (size == 0) {
        if (line.shown)
            erase_line(line);
        return;
    }
    // The listing's lines already written come first on the screen they share.
    if (line.shares_screen)
        flush_output(*line.output);
    std::fputs("\r", line.stream);
    std::fputs(shown.text, line.stream);
#ifdef _WIN32
    // Blanks over what is left of a longer text drawn before.
    for (std::size_t k = size; line.shown && k < line.drawn; ++k)
        std::fputs(" ", line.stream);
#else
    std::fputs("\x1b[K", line.stream);
#endif
    std::fflush(line.stream);
    line.shown = true;
    line.drawn = size;
}

}  // namespace

progress_text format_progress(std::int64_t position, std::int64_t length, double bytes_per_second,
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
    const short_text done = amount(static_cast<double>(position), unit);
    const short_text total = amount(static_cast<double>(length), unit);
    // The forms from the longest; the first that fits is taken. Without a rate the longer two are
    // the third, and without a time left the first is the second.
    progress_text forms[5];
    std::snprintf(forms[2].text, PROGRESS_TEXT_SIZE, "cabdump: %s of %s %s (%d%%)", done.text, total.text,
                  UNITS[unit], percent);
    forms[1] = forms[2];
    if (bytes_per_second >= 0) {
        const int rate_unit = unit_for(bytes_per_second);
        const short_text rate = amount(bytes_per_second, rate_unit);
        std::snprintf(forms[1].text, PROGRESS_TEXT_SIZE, "cabdump: %s of %s %s (%d%%), %s %s/s", done.text,
                      total.text, UNITS[unit], percent, rate.text, UNITS[rate_unit]);
        forms[0] = forms[1];
        if (seconds_left >= 0)
            std::snprintf(forms[0].text, PROGRESS_TEXT_SIZE, "cabdump: %s of %s %s (%d%%), %s %s/s, %s left",
                          done.text, total.text, UNITS[unit], percent, rate.text, UNITS[rate_unit],
                          time_left(seconds_left).text);
    } else {
        forms[0] = forms[1];
    }
    std::snprintf(forms[3].text, PROGRESS_TEXT_SIZE, "cabdump: %d%%", percent);
    std::snprintf(forms[4].text, PROGRESS_TEXT_SIZE, "%d%%", percent);
    for (const progress_text& form : forms)
        if (std::strlen(form.text) < static_cast<std::size_t>(width))
            return form;
    return progress_text{};
}

void start_progress(progress_line& line, output_state& output, std::FILE* errors, bool errors_terminal,
                    std::int64_t length, int delay_ms) {
    line = progress_line{};
    line.stream = errors;
    line.output = &output;
    line.active = errors_terminal && !is_pipe(output.stream);
    line.shares_screen = output.terminal;
    line.length = length;
    line.started = clock_now();
    line.next_draw = line.started + std::chrono::milliseconds(delay_ms > 0 ? delay_ms : 0);
}

void note_progress(progress_line& line, std::int64_t position) {
    if (!line.active)
        return;
    line.position = position;
    if (line.notes++ % CLOCK_EVERY != 0)
        return;
    look_at_clock(line);
}

void note_entries(progress_line& line) {
    if (line.entries++ % LISTING_CLOCK_EVERY != 0)
        return;
    look_at_clock(line);
}

namespace {

void look_at_clock(progress_line& line) {
    const progress_clock::duration now = clock_now();
    if (line.written) {
        // The listing went on on the screen: the line waits for a quiet spell.
        line.written = false;
        line.next_draw = std::max(line.next_draw, now + std::chrono::duration_cast<progress_clock::duration>(QUIET_SPELL));
        return;
    }
    if (now >= line.next_draw)
        draw(line, now);
}

}  // namespace

void before_output(progress_line& line) {
    if (!line.shares_screen)
        return;
    line.written = true;
    hide_progress(line);
}

void hide_progress(progress_line& line) {
    if (line.shown)
        erase_line(line);
}

void stop_progress(progress_line& line) {
    hide_progress(line);
    line.active = false;
}
