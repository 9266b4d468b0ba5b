// Read-only mappings of the input, for the search to scan the file's cached pages where they lie
// instead of copying them, and the guard that turns a bus error in a mapped file's bytes (the file
// was cut short under the mapping, or a page could not be read) into a plain failure of the work
// that met it. 64-bit POSIX systems only: elsewhere the search always reads.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(_WIN32) && !defined(__EMSCRIPTEN__) && UINTPTR_MAX > 0xFFFFFFFFu
#define CABDUMP_MAPPING 1
#endif

struct file_mapping {
    const unsigned char* bytes = nullptr;  // the file's bytes from position 0
    std::int64_t length = 0;
};

#ifdef CABDUMP_MAPPING

// Maps the whole file of `length` bytes read-only. False when it cannot be mapped (a file the
// system does not map, or no address space for it).
bool map_file(int descriptor, std::int64_t length, file_mapping& mapping);
void unmap_file(file_mapping& mapping);

// Lets the system take back the pages of bytes [from, to) from this process (they stay in the
// file's cache): what the search has passed no longer counts to its resident memory. A later touch
// maps them again.
void drop_mapped_pages(const file_mapping& mapping, std::int64_t from, std::int64_t to);

// Whether at least half of the mapped file's pages are in the system's cache, judged from a few
// samples spread over the file (mincore): a few dozen system calls for a file of any size.
bool mostly_cached(const file_mapping& mapping);
#endif

// Runs work(context) and returns true; or returns false as soon as the work meets a bus error in
// the bytes of a mapped file, on whatever thread it runs. A bus error anywhere else ends the tool
// as it would without this.
bool run_guarded(void (*work)(void*), void* context);
