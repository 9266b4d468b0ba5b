// The cabinet header search: a signature state machine over chunks of the file, with a fast skip
// over bytes where no signature can start.
#include "search/scanner.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "driver/input_file.h"
#include "listing/listing.h"
#include "output/progress.h"
#include "search/read_ahead.h"

#if !defined(CABDUMP_PORTABLE_SEARCH) && (defined(__SSE2__) || defined(_M_X64))
#include <emmintrin.h>
#define CABDUMP_HAVE_SSE2 1
#if !defined(CABDUMP_NO_AVX2) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define CABDUMP_HAVE_AVX2 1
#endif
#endif

namespace {

// Consumes one byte. Returns true when it was the twentieth of a candidate.
inline bool step(signature_matcher& m, unsigned char b) {
    switch (m.state) {
    case 0: m.state = b == 'M' ? 1 : 0; return false;
    // A byte that breaks the signature is used up here: the second M of "MMSCF" is consumed
    // matching the S, so no signature starts at it.
    case 1: m.state = b == 'S' ? 2 : 0; return false;
    case 2: m.state = b == 'C' ? 3 : 0; return false;
    case 3: m.state = b == 'F' ? 4 : 0; return false;
    case 8: m.cabinet_size = b; ++m.state; return false;
    case 9: m.cabinet_size |= std::uint32_t(b) << 8; ++m.state; return false;
    case 10: m.cabinet_size |= std::uint32_t(b) << 16; ++m.state; return false;
    case 11: m.cabinet_size |= std::uint32_t(b) << 24; ++m.state; return false;
    case 16: m.files_offset = b; ++m.state; return false;
    case 17: m.files_offset |= std::uint32_t(b) << 8; ++m.state; return false;
    case 18: m.files_offset |= std::uint32_t(b) << 16; ++m.state; return false;
    case 19: m.files_offset |= std::uint32_t(b) << 24; m.state = 0; return true;
    default: ++m.state; return false;  // reserved bytes 4 to 7 and 12 to 15
    }
}

// The position of the header whose twentieth byte is data[at].
inline std::int64_t header_position(chunk_place place, std::size_t at) {
    return place.offset + static_cast<std::int64_t>(at) + 1 - CANDIDATE_SIZE;
}

// The first j in [from, n) where a signature could start: an 'M' with an 'F' three bytes on, or any
// 'M' too close to the end to tell. n if there is none.
std::size_t find_candidate_tail(const unsigned char* data, std::size_t j, std::size_t n) {
    for (; j < n; ++j)
        if (data[j] == 'M' && (j + 3 >= n || data[j + 3] == 'F'))
            return j;
    return n;
}

std::size_t find_candidate_portable(const unsigned char* data, std::size_t j, std::size_t n) {
    // Look for each 'M' and check the byte three ahead.
    while (j + 3 < n) {
        const void* hit = std::memchr(data + j, 'M', n - 3 - j);
        if (hit == nullptr) {
            j = n - 3;
            break;
        }
        j = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
        if (data[j + 3] == 'F')
            return j;
        ++j;
    }
    return find_candidate_tail(data, j, n);
}

#ifdef CABDUMP_HAVE_SSE2

std::size_t find_candidate_sse2(const unsigned char* data, std::size_t j, std::size_t n) {
    const __m128i m = _mm_set1_epi8('M');
    const __m128i f = _mm_set1_epi8('F');
    const auto pair_at = [&](const unsigned char* p) {
        return _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), m),
                             _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3)), f));
    };
    for (; j + 64 + 3 <= n; j += 64) {
        const __m128i a0 = pair_at(data + j), a1 = pair_at(data + j + 16);
        const __m128i a2 = pair_at(data + j + 32), a3 = pair_at(data + j + 48);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a0, a1), _mm_or_si128(a2, a3))) != 0) {
            const std::uint64_t mask = std::uint64_t(unsigned(_mm_movemask_epi8(a0))) |
                                       std::uint64_t(unsigned(_mm_movemask_epi8(a1))) << 16 |
                                       std::uint64_t(unsigned(_mm_movemask_epi8(a2))) << 32 |
                                       std::uint64_t(unsigned(_mm_movemask_epi8(a3))) << 48;
            return j + static_cast<std::size_t>(std::countr_zero(mask));
        }
    }
    for (; j + 16 + 3 <= n; j += 16) {
        const int mask = _mm_movemask_epi8(pair_at(data + j));
        if (mask != 0)
            return j + static_cast<std::size_t>(std::countr_zero(unsigned(mask)));
    }
    return find_candidate_tail(data, j, n);
}

// The first index at or after j whose byte is not 'M', or n.
std::size_t end_of_m_run(const unsigned char* data, std::size_t j, std::size_t n) {
    const __m128i m = _mm_set1_epi8('M');
    for (; j + 16 <= n; j += 16) {
        const unsigned same = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + j)), m)));
        if (same != 0xFFFF)
            return j + static_cast<std::size_t>(std::countr_zero(~same));
    }
    while (j < n && data[j] == 'M')
        ++j;
    return j;
}

#else

std::size_t end_of_m_run(const unsigned char* data, std::size_t j, std::size_t n) {
    while (j < n && data[j] == 'M')
        ++j;
    return j;
}

#endif

#ifdef CABDUMP_HAVE_AVX2

__attribute__((target("avx2"))) std::size_t find_candidate_avx2(const unsigned char* data, std::size_t j,
                                                                std::size_t n) {
    const __m256i m = _mm256_set1_epi8('M');
    const __m256i f = _mm256_set1_epi8('F');
    const auto pair_at = [&](const unsigned char* p) __attribute__((target("avx2"))) {
        return _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), m),
                                _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3)), f));
    };
    for (; j + 128 + 3 <= n; j += 128) {
        const __m256i a0 = pair_at(data + j), a1 = pair_at(data + j + 32);
        const __m256i a2 = pair_at(data + j + 64), a3 = pair_at(data + j + 96);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a0, a1), _mm256_or_si256(a2, a3));
        if (_mm256_movemask_epi8(any) != 0) {
            const std::uint64_t low = std::uint64_t(unsigned(_mm256_movemask_epi8(a0))) |
                                      std::uint64_t(unsigned(_mm256_movemask_epi8(a1))) << 32;
            if (low != 0)
                return j + static_cast<std::size_t>(std::countr_zero(low));
            const std::uint64_t high = std::uint64_t(unsigned(_mm256_movemask_epi8(a2))) |
                                       std::uint64_t(unsigned(_mm256_movemask_epi8(a3))) << 32;
            return j + 64 + static_cast<std::size_t>(std::countr_zero(high));
        }
    }
    return find_candidate_sse2(data, j, n);
}

bool have_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// Chosen once: AVX2 where the processor has it, SSE2 (always there on x86-64) otherwise. The choice
// is made while static objects are built, so the processor is examined here first.
const auto find_candidate = have_avx2() ? find_candidate_avx2 : find_candidate_sse2;

#elif defined(CABDUMP_HAVE_SSE2)
constexpr auto find_candidate = find_candidate_sse2;
#else
constexpr auto find_candidate = find_candidate_portable;
#endif

// Every filter of this build, the fastest first.
constexpr candidate_filter filters[] = {
#ifdef CABDUMP_HAVE_AVX2
    {"AVX2", find_candidate_avx2},
#endif
#ifdef CABDUMP_HAVE_SSE2
    {"SSE2", find_candidate_sse2},
#endif
    {"portable", find_candidate_portable},
};

// Whether a byte within the three before `at` (and not before `from`) is an 'M'. Only an 'M' that
// close can have consumed the byte at `at` while matching a signature.
inline bool m_just_before(const unsigned char* data, std::size_t from, std::size_t at) {
    for (std::size_t k = at > from + 3 ? at - 3 : from; k < at; ++k)
        if (data[k] == 'M')
            return true;
    return false;
}

// How far back from a filter hit to look for a byte that no 'M' can have consumed. Past this (a run
// of 'M's, "MSMSMS..."), replaying from the last byte known to be in state 0 is cheaper.
constexpr std::size_t MAX_BACKUP = 16;

}  // namespace

bool candidate_fits(std::uint32_t cabinet_size, std::uint32_t files_offset, std::int64_t position, std::int64_t length) {
    if (position < 0 || position > length)
        return false;
    // Unsigned 64-bit room: length - position is non-negative, and adding the slack cannot wrap.
    const std::uint64_t room = static_cast<std::uint64_t>(length - position) + VALIDATION_SLACK;
    return files_offset < cabinet_size && cabinet_size < room;
}

std::size_t find_cabinet_plain(signature_matcher& matcher, const unsigned char* data, std::size_t from,
                               std::size_t n, chunk_place place) {
    for (std::size_t i = from; i < n; ++i)
        if (step(matcher, data[i]) &&
            candidate_fits(matcher.cabinet_size, matcher.files_offset, header_position(place, i), place.length))
            return i;
    return n;
}

bool finish_candidate(signature_matcher& matcher, const unsigned char* data, std::size_t& at, std::size_t n,
                      chunk_place place) {
    for (; at < n && matcher.state != 0; ++at)
        if (step(matcher, data[at]) &&
            candidate_fits(matcher.cabinet_size, matcher.files_offset, header_position(place, at), place.length))
            return true;
    return false;
}

std::uint64_t state_zero_entries(const unsigned char* data, std::size_t n, chunk_place place) {
    signature_matcher matcher;
    std::uint64_t entries = 0;
    for (std::size_t i = 0; i < n && i < 64; ++i) {
        if (matcher.state == 0)
            entries |= std::uint64_t(1) << i;
        if (step(matcher, data[i]) &&
            candidate_fits(matcher.cabinet_size, matcher.files_offset, header_position(place, i), place.length))
            break;
    }
    return entries;
}

std::span<const candidate_filter> candidate_filters() {
#ifdef CABDUMP_HAVE_AVX2
    if (!have_avx2())
        return std::span(filters).subspan(1);  // those this processor runs
#endif
    return filters;
}

std::size_t list_candidates(const unsigned char* data, std::size_t n, std::uint32_t* out, std::size_t capacity) {
    std::size_t count = 0;
    for (std::size_t j = find_candidate(data, 0, n); j < n; j = find_candidate(data, j + 1, n)) {
        if (count == capacity)
            return capacity + 1;
        out[count++] = static_cast<std::uint32_t>(j);
    }
    return count;
}

std::size_t find_cabinet(signature_matcher& matcher, const unsigned char* data, std::size_t from, std::size_t n,
                         chunk_place place, const std::uint32_t* hits, std::size_t hit_count) {
    std::size_t i = from;
    // A candidate carried over from the previous chunk is finished byte by byte.
    if (matcher.state != 0 && finish_candidate(matcher, data, i, n, place))
        return i;
    if (matcher.state != 0)
        return n;
    // A whole candidate at p, in the buffer: its fields are read straight from the bytes.
    const auto take = [&](std::size_t p) {
        matcher.cabinet_size = std::uint32_t(data[p + 8]) | std::uint32_t(data[p + 9]) << 8 |
                               std::uint32_t(data[p + 10]) << 16 | std::uint32_t(data[p + 11]) << 24;
        matcher.files_offset = std::uint32_t(data[p + 16]) | std::uint32_t(data[p + 17]) << 8 |
                               std::uint32_t(data[p + 18]) << 16 | std::uint32_t(data[p + 19]) << 24;
        return candidate_fits(matcher.cabinet_size, matcher.files_offset,
                              header_position(place, p + CANDIDATE_SIZE - 1), place.length);
    };
    // From here on the machine is in state 0 at i. A signature can start only at an 'M' with an 'F'
    // three bytes on, and the filter finds no such pair in [i, hit). Whether the machine is in state 0
    // at the hit depends on the 'M's before it (a run of them, or "MSMSCF"), so it is replayed from a
    // byte where the machine is surely in state 0: one with no 'M' in the three bytes before it.
    while (true) {
        // Candidates packed back to back are common in hostile input: take them without a search.
        while (i + CANDIDATE_SIZE <= n && std::memcmp(data + i, "MSCF", 4) == 0) {
            if (take(i))
                return i + CANDIDATE_SIZE - 1;
            i += CANDIDATE_SIZE;
        }
        // The filter's answer: the first place at or after i where a signature could start.
        const std::size_t hit = hits == nullptr ? find_candidate(data, i, n) : [&] {
            const std::uint32_t* next = std::lower_bound(hits, hits + hit_count, i);
            return next == hits + hit_count ? n : std::size_t(*next);
        }();
        if (hit == n)
            return n;
        std::size_t p = hit;
        while (p > i && m_just_before(data, i, p)) {
            if (hit - p == MAX_BACKUP) {
                p = i;
                break;
            }
            --p;
        }
        // Replay states 0 to 3 until the machine has passed the hit in state 0 or found a signature.
        while (p <= hit) {
            if (data[p] != 'M') {
                ++p;
                continue;
            }
            if (p + 1 == n) { matcher.state = 1; return n; }
            if (data[p + 1] == 'M') {
                // In a run of 'M's each pair is a failed match: skip the pairs, keep an odd one.
                const std::size_t run = end_of_m_run(data, p, n) - p;
                p += run & ~std::size_t(1);
                continue;
            }
            if (data[p + 1] != 'S') { p += 2; continue; }
            if (p + 2 == n) { matcher.state = 2; return n; }
            if (data[p + 2] != 'C') { p += 3; continue; }
            if (p + 3 == n) { matcher.state = 3; return n; }
            if (data[p + 3] != 'F') { p += 4; continue; }
            // A signature at p; one that runs past the buffer is finished in the next chunk.
            if (p + CANDIDATE_SIZE > n) {
                matcher.state = 4;
                return find_cabinet_plain(matcher, data, p + 4, n, place);
            }
            if (take(p))
                return p + CANDIDATE_SIZE - 1;
            p += CANDIDATE_SIZE;  // rejected: on in state 0 with the byte after it
        }
        i = p;
    }
}

bool scan_for_cabinets() {
    search_reading reading;
    signature_matcher matcher;
    std::int64_t offset = 0;  // where the next chunk starts
    while (offset < input.length) {
        search_chunk chunk;
        if (!fetch_chunk(offset, chunk))
            return false;
        const chunk_place place{chunk.block_start, input.length};
        std::size_t index = chunk.from;
        while (true) {
            // A header that began in the previous chunk is finished first; from where the machine is
            // back in state 0, the walk the block's reader made may already hold the answer.
            std::size_t last = index;
            if (matcher.state != 0 && finish_candidate(matcher, chunk.block, last, chunk.end, place)) {
                // accepted
            } else if (matcher.state != 0) {
                last = chunk.end;
            } else if (chunk.searched && last < 64 && (chunk.searched_entries >> last & 1) != 0) {
                last = chunk.searched_end;
                matcher = chunk.searched_matcher;
            } else {
                last = find_cabinet(matcher, chunk.block, last, chunk.end, place, chunk.hits, chunk.hit_count);
            }
            if (last == chunk.end) {
                offset = chunk.block_start + static_cast<std::int64_t>(chunk.end);
                note_progress(offset);
                break;
            }
            const std::int64_t position = header_position(place, last);
            hide_progress();
            std::printf("Found cabinet header at offset %" PRId64 "\n", position);
            if (!seek_input(position, seek_origin::from_start))
                return false;
            dump_cabinet();
            // Go on behind the cabinet's declared end, which may lie before the current chunk (a
            // header that began in the previous one) or after it. When it lies inside the chunk,
            // its bytes are used again rather than read again: the same bytes, the same results.
            const std::int64_t resume = position + static_cast<std::int64_t>(matcher.cabinet_size);
            matcher = signature_matcher{};
            if (resume >= chunk.block_start + static_cast<std::int64_t>(chunk.from) &&
                resume < chunk.block_start + static_cast<std::int64_t>(chunk.end)) {
                index = static_cast<std::size_t>(resume - chunk.block_start);
            } else {
                offset = resume;
                break;
            }
        }
    }
    return true;
}
