// Read-only mappings of the input, for the search to scan the file's cached pages where they lie
// instead of copying them, and the guard against bus errors in them. A page of a mapped file faults
// when it is touched after the file was cut short under the mapping, or when it cannot be read; the
// guard then puts zeros in the place of the mapping from that page to its end, marks the mapping
// faulted and lets the code that touched it run on to its normal end. Whoever scanned mapped bytes
// asks afterwards whether the mapping faulted, and throws away what it learnt from them if so.
// 64-bit POSIX systems only: elsewhere map_file always fails, and the search reads.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(_WIN32) && !defined(__EMSCRIPTEN__) && UINTPTR_MAX > 0xFFFFFFFFu
#define CABDUMP_MAPPING 1
#endif

struct file_mapping {
    const unsigned char* bytes = nullptr;  // the file's bytes from position 0
    std::int64_t length = 0;
    int entry = -1;  // its place in the guard's table
};

#ifdef CABDUMP_MAPPING

// Maps the whole file of `length` bytes read-only and puts the mapping under the guard. False when
// it cannot be mapped (a file the system does not map, no address space for it, or the guard's
// table is full). Call it before starting the threads that will touch the mapping: it unblocks the
// bus error signal in the calling thread, and threads inherit their mask.
bool map_file(int descriptor, std::int64_t length, file_mapping& mapping);
// Unmaps it; no thread may touch it any more.
void unmap_file(file_mapping& mapping);

// Whether a page of the mapping has faulted since it was made. Once true, stays true; bytes of the
// mapping read after the fault (on any thread) may be zeros that the file never held, and so may
// bytes read before it that the caller has not yet checked this for.
bool mapping_faulted(const file_mapping& mapping);

// Lets the system take back the pages of bytes [from, to) from this process (they stay in the
// file's cache): what the search has passed no longer counts to its resident memory. A later touch
// maps them again.
void drop_mapped_pages(const file_mapping& mapping, std::int64_t from, std::int64_t to);

// Whether at least half of the mapped file's pages are in the system's cache, judged from a few
// samples spread over the file (mincore): a few dozen system calls for a file of any size.
bool mostly_cached(const file_mapping& mapping);

#else

inline bool map_file(int, std::int64_t, file_mapping&) {
    return false;
}
inline void unmap_file(file_mapping&) {}
inline bool mapping_faulted(const file_mapping&) {
    return false;
}
inline void drop_mapped_pages(const file_mapping&, std::int64_t, std::int64_t) {}
inline bool mostly_cached(const file_mapping&) {
    return false;
}

#endif
