// Mappings of the input and the bus error guard.
#include "platform/mapping.h"

#ifdef CABDUMP_MAPPING

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace {

// The guard's state is the signal handler's, and so file-scope: the handler has no other way to
// reach it. It touches only lock-free atomics and errno, and calls only mmap, sigaction, raise and
// the handler from before it.
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

struct guarded_mapping {
    std::atomic<std::uintptr_t> begin{0};  // 0: a free entry
    std::atomic<std::uintptr_t> end{0};    // rounded up to a whole page, as the system maps it
    std::atomic<unsigned char*> bytes{nullptr};  // where it begins, for the addresses to map there
    std::atomic<bool> faulted{false};
};

constexpr int MAX_MAPPINGS = 8;
guarded_mapping guarded[MAX_MAPPINGS];
std::atomic<std::uintptr_t> page_bytes{4096};
struct sigaction previous_action {};
std::atomic<bool> handler_installed{false};

void take_default_action() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(SIGBUS, &default_action, nullptr);
}

// Takes the action from before the guard, for a bus error that is not a fault in a guarded mapping.
void act_as_before(int signal, siginfo_t* info, void* context, bool fault) {
    // An earlier handler is called every time, and the guard stays.
    const bool ignored = previous_action.sa_handler == SIG_IGN;
    if (!ignored && previous_action.sa_handler != SIG_DFL) {
        if ((previous_action.sa_flags & SA_SIGINFO) != 0)
            previous_action.sa_sigaction(signal, info, context);
        else
            previous_action.sa_handler(signal);
        return;
    }
    // A signal sent while it was ignored stays ignored, and the guard stays.
    if (!fault && ignored)
        return;
    // Else it ends the tool, as a bus error does: a fault comes again when the handler returns (one
    // cannot be ignored); a sent signal is sent again, to be taken once this handler returns.
    take_default_action();
    if (!fault)
        raise(SIGBUS);
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
    // The code the signal interrupted may be about to read errno.
    const int saved_errno = errno;
    // Codes above 0 are the kernel's own, for a fault; kill, sigqueue and tgkill send 0 or less.
    const bool fault = info->si_code > 0;
    if (fault) {
        const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (guarded_mapping& mapping : guarded) {
            const std::uintptr_t begin = mapping.begin.load();
            const std::uintptr_t end = mapping.end.load();
            if (begin == 0 || address < begin || address >= end)
                continue;
            // The mark comes first: a thread that reads one of the zeros put there below has read
            // it after the mark, and looks at the mark after it has used the bytes.
            mapping.faulted.store(true);
            // Zeros from the faulting page to the mapping's end, in one mapping: page by page, every
            // page lost would cost a fault of its own. Without them the fault comes again, and ends
            // the tool as a bus error does.
            const std::uintptr_t page = address & ~(page_bytes.load() - 1);
            void* zeros = mmap(mapping.bytes.load() + (page - begin), end - page, PROT_READ,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (zeros == MAP_FAILED)
                take_default_action();
            errno = saved_errno;
            return;  // the load that faulted runs again, and reads a zero
        }
    }
    act_as_before(signal, info, context, fault);
    errno = saved_errno;
}

void install_handler() {
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0)
        page_bytes.store(static_cast<std::uintptr_t>(page));
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    // A bus error sent while the process ignored it must not cut short the system calls it lands
    // in, as it did not before the guard.
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_action);
}

std::int64_t page_size() {
    return static_cast<std::int64_t>(page_bytes.load());
}

}  // namespace

#if defined(__SANITIZE_THREAD__)
#define CABDUMP_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CABDUMP_THREAD_SANITIZER 1
#endif
#endif
#ifdef CABDUMP_THREAD_SANITIZER
// ThreadSanitizer takes the handler's mmap for a write of every byte it covers, racing with the
// other threads that read the zeros there without faulting. Those reads are the guard at work: any
// bytes of a shared mapping may change under a reader (another process writes the file), the mark
// comes before the zeros, and nothing read from a marked mapping is used.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
    return "race:on_bus_error\n";
}
#endif

bool map_file(int descriptor, std::int64_t length, file_mapping& mapping) {
    if (length <= 0)
        return false;
    // Mappings are made and unmapped by the search's own thread, before and after its readers run.
    if (!handler_installed.exchange(true))
        install_handler();
    // A bus error blocked in the mask the tool was started with would kill it at the first fault,
    // whatever the handler: unblocked here, before the threads that inherit the mask start.
    sigset_t bus_error;
    sigemptyset(&bus_error);
    sigaddset(&bus_error, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus_error, nullptr);
    void* bytes = mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, descriptor, 0);
    if (bytes == MAP_FAILED)
        return false;
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes);
    const std::uintptr_t page = page_bytes.load();
    const std::uintptr_t end = begin + (static_cast<std::uintptr_t>(length) + page - 1) / page * page;
    for (int k = 0; k < MAX_MAPPINGS; ++k) {
        // The entry is taken by its end; the handler looks at an entry only once its start is set.
        std::uintptr_t free = 0;
        if (guarded[k].end.compare_exchange_strong(free, end)) {
            guarded[k].faulted.store(false);
            guarded[k].bytes.store(static_cast<unsigned char*>(bytes));
            guarded[k].begin.store(begin);
            mapping = file_mapping{static_cast<const unsigned char*>(bytes), length, k};
            return true;
        }
    }
    munmap(bytes, static_cast<std::size_t>(length));
    return false;
}

void unmap_file(file_mapping& mapping) {
    if (mapping.bytes == nullptr)
        return;
    guarded_mapping& entry = guarded[mapping.entry];
    const std::uintptr_t begin = entry.begin.load();
    const std::uintptr_t end = entry.end.load();
    entry.begin.store(0);
    entry.end.store(0);
    // The whole range: the file's pages and any zeros the guard put in their place.
    munmap(entry.bytes.load(), end - begin);
    mapping = file_mapping{};
}

bool mapping_faulted(const file_mapping& mapping) {
    return mapping.bytes != nullptr && guarded[mapping.entry].faulted.load();
}

void drop_mapped_pages(const file_mapping& mapping, std::int64_t from, std::int64_t to) {
    const std::int64_t page = page_size();
    from = (from + page - 1) / page * page;
    to = std::min(to, mapping.length) / page * page;
    if (to > from)
        (void)madvise(const_cast<unsigned char*>(mapping.bytes) + from, static_cast<std::size_t>(to - from),
                      MADV_DONTNEED);
}

bool mostly_cached(const file_mapping& mapping) {
    constexpr int SAMPLES = 32;
    constexpr std::int64_t SAMPLE_PAGES = 16;
    const std::int64_t page = page_size();
    const std::int64_t pages = (mapping.length + page - 1) / page;
    unsigned char resident[SAMPLE_PAGES];
    std::int64_t seen = 0;
    std::int64_t cached = 0;
    for (int k = 0; k < SAMPLES; ++k) {
        const std::int64_t first = pages * k / SAMPLES;
        const std::int64_t count = std::min(SAMPLE_PAGES, pages - first);
        if (count <= 0)
            continue;
        if (mincore(const_cast<unsigned char*>(mapping.bytes) + first * page, static_cast<std::size_t>(count * page),
                    resident) != 0)
            return false;
        for (std::int64_t i = 0; i < count; ++i)
            cached += resident[i] & 1;
        seen += count;
    }
    return seen > 0 && 2 * cached >= seen;
}

#endif
