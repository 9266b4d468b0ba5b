// Mappings of the input and the bus error guard.
#include "platform/mapping.h"

#ifdef CABDUMP_MAPPING

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

// The mapped files' address ranges, read by the signal handler: atomics, no locks.
constexpr int MAX_MAPPINGS = 8;
std::atomic<std::uintptr_t> mapped_begin[MAX_MAPPINGS];
std::atomic<std::uintptr_t> mapped_end[MAX_MAPPINGS];
std::mutex mapping_table_lock;  // for adding and removing entries, never in the handler

// Where a thread that runs guarded work goes back to after a bus error in mapped bytes.
thread_local sigjmp_buf* recovery = nullptr;

struct sigaction previous_action {};
std::once_flag handler_installed;

bool in_mapping(std::uintptr_t address) {
    for (int k = 0; k < MAX_MAPPINGS; ++k)
        if (address >= mapped_begin[k].load() && address < mapped_end[k].load())
            return true;
    return false;
}

void on_bus_error(int signal, siginfo_t* info, void* context) {
    if (recovery != nullptr && in_mapping(reinterpret_cast<std::uintptr_t>(info->si_addr)))
        siglongjmp(*recovery, 1);
    // Not in the search's mapped bytes: put back what was there before and let the fault come
    // again, to end the tool as it would have.
    sigaction(SIGBUS, &previous_action, nullptr);
    (void)signal, (void)context;
}

void install_handler() {
    struct sigaction action {};
    action.sa_sigaction = on_bus_error;
    // Not blocked while handled: the jump out of the handler leaves the signal mask as it was.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous_action);
}

}  // namespace

bool map_file(int descriptor, std::int64_t length, file_mapping& mapping) {
    if (length <= 0)
        return false;
    std::call_once(handler_installed, install_handler);
    void* bytes = mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, descriptor, 0);
    if (bytes == MAP_FAILED)
        return false;
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes);
    std::lock_guard<std::mutex> hold(mapping_table_lock);
    for (int k = 0; k < MAX_MAPPINGS; ++k) {
        if (mapped_end[k].load() == 0) {
            mapped_begin[k].store(begin);
            mapped_end[k].store(begin + static_cast<std::uintptr_t>(length));
            mapping = file_mapping{static_cast<const unsigned char*>(bytes), length};
            return true;
        }
    }
    munmap(bytes, static_cast<std::size_t>(length));
    return false;
}

void unmap_file(file_mapping& mapping) {
    if (mapping.bytes == nullptr)
        return;
    const auto begin = reinterpret_cast<std::uintptr_t>(mapping.bytes);
    {
        std::lock_guard<std::mutex> hold(mapping_table_lock);
        for (int k = 0; k < MAX_MAPPINGS; ++k) {
            if (mapped_begin[k].load() == begin) {
                mapped_end[k].store(0);
                mapped_begin[k].store(0);
            }
        }
    }
    munmap(const_cast<unsigned char*>(mapping.bytes), static_cast<std::size_t>(mapping.length));
    mapping = file_mapping{};
}

namespace {

std::int64_t page_size() {
    static const std::int64_t size = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    return size;
}

}  // namespace

void drop_mapped_pages(const file_mapping& mapping, std::int64_t from, std::int64_t to) {
    const std::int64_t page = page_size();
    from = (from + page - 1) / page * page;
    to = std::min(to, mapping.length) / page * page;
    if (to > from)
        (void)madvise(const_cast<unsigned char*>(mapping.bytes) + from, static_cast<std::size_t>(to - from), MADV_DONTNEED);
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

bool run_guarded(void (*work)(void*), void* context) {
    sigjmp_buf here;
    sigjmp_buf* const outer = recovery;
    if (sigsetjmp(here, 0) != 0) {
        recovery = outer;
        return false;
    }
    recovery = &here;
    work(context);
    recovery = outer;
    return true;
}

#else

bool run_guarded(void (*work)(void*), void* context) {
    work(context);
    return true;
}

#endif
