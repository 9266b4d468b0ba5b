// The handler that erases the progress line before SIGINT, SIGTERM or SIGHUP end the tool.
#include "platform/signals.h"

#if defined(_WIN32) || defined(__EMSCRIPTEN__)

// The Windows console blanks the line with spaces, and a console's Ctrl-C handler runs on a
// thread of its own; the browser has no terminal. The line stays there.
void catch_interrupts(std::FILE*, const char*, std::size_t) {}
void mark_line_shown(bool) {}
void release_interrupts() {}

#else

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

// The handler's state is file-scope: it has no other way to reach it. The handler reads only
// lock-free atomics and the actions saved before it was installed, and calls only write,
// sigaction and raise, which are safe in a signal handler.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<const char*>::is_always_lock_free && std::atomic<std::size_t>::is_always_lock_free);

constexpr int CAUGHT[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int CAUGHT_COUNT = sizeof CAUGHT / sizeof CAUGHT[0];

struct caught_signal {
    struct sigaction previous {};
    bool installed = false;
};

caught_signal caught[CAUGHT_COUNT];
std::atomic<int> erase_descriptor{-1};
std::atomic<const char*> erase_text{nullptr};
std::atomic<std::size_t> erase_size{0};
std::atomic<bool> line_shown{false};

void on_interrupt(int number) {
    const int saved_errno = errno;
    if (line_shown.load()) {
        // A short or failed write leaves the line as it is: nothing more can be done here.
        const ssize_t written = write(erase_descriptor.load(), erase_text.load(), erase_size.load());
        (void)written;
    }
    for (int k = 0; k < CAUGHT_COUNT; ++k)
        if (CAUGHT[k] == number)
            sigaction(number, &caught[k].previous, nullptr);
    // The signal is blocked while its handler runs: raised again, it is taken as soon as the handler
    // returns, under the action from before, and ends the tool as it would have without the line.
    raise(number);
    errno = saved_errno;  // cppcheck-suppress unreachableCode ; raise returns, the signal blocked
}

}  // namespace

void catch_interrupts(std::FILE* stream, const char* erase, std::size_t size) {
    erase_descriptor.store(fileno(stream));
    erase_text.store(erase);
    erase_size.store(size);
    line_shown.store(false);
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int number : CAUGHT)
        sigaddset(&action.sa_mask, number);  // one handler at a time: the line is erased once
    for (int k = 0; k < CAUGHT_COUNT; ++k) {
        caught_signal& entry = caught[k];
        if (entry.installed || sigaction(CAUGHT[k], nullptr, &entry.previous) != 0)
            continue;
        // Ignored (nohup, a shell's trap ''), the signal is none of the line's business.
        if ((entry.previous.sa_flags & SA_SIGINFO) == 0 && entry.previous.sa_handler == SIG_IGN)
            continue;
        entry.installed = sigaction(CAUGHT[k], &action, nullptr) == 0;
    }
}

void mark_line_shown(bool shown) {
    line_shown.store(shown);
}

void release_interrupts() {
    for (int k = 0; k < CAUGHT_COUNT; ++k) {
        caught_signal& entry = caught[k];
        if (entry.installed)
            sigaction(CAUGHT[k], &entry.previous, nullptr);
        entry.installed = false;
    }
    line_shown.store(false);
}

#endif
