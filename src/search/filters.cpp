// The candidate filters: fast scans for the places where a cabinet signature could start, and the
// hit list built from them.
#include "search/filters.h"

#include <bit>
#include <cstring>

#if !defined(CABDUMP_PORTABLE_SEARCH) && (defined(__SSE2__) || defined(_M_X64))
#include <emmintrin.h>
#define CABDUMP_HAVE_SSE2 1
#if !defined(CABDUMP_NO_AVX2) && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define CABDUMP_HAVE_AVX2 1
#endif
#endif

namespace {

// The first hit in data[j, n), byte by byte, given that every byte of data[run, j) is an 'M'. The
// run it gives begins at `run` or later.
candidate_hit find_candidate_tail(const unsigned char* data, std::size_t j, std::size_t run, std::size_t n) {
    for (; j < n; ++j) {
        if (data[j] != 'M')
            run = j + 1;
        else if (j + 3 >= n || data[j + 3] == 'F')
            return {j, run};
    }
    return {n, n};
}

candidate_hit find_candidate_portable(const unsigned char* data, std::size_t from, std::size_t n) {
    // Look for each 'M' and check the byte three ahead. An 'M' found right where the last one was
    // passed goes on that one's run; one found further on starts a run, as the bytes skipped are not
    // 'M's.
    std::size_t j = from, run = from;
    while (j + 3 < n) {
        const void* found = std::memchr(data + j, 'M', n - 3 - j);
        const std::size_t next =
            found == nullptr ? n - 3 : static_cast<std::size_t>(static_cast<const unsigned char*>(found) - data);
        if (next != j)
            run = next;
        j = next;
        if (found == nullptr)
            break;
        if (data[j + 3] == 'F')
            return {j, run};
        ++j;
    }
    return find_candidate_tail(data, j, run, n);
}

#ifdef CABDUMP_HAVE_SSE2

// The start of the run of 'M's that ends at `at`, not before `low`: back from `at` byte by byte.
std::size_t run_back_scalar(const unsigned char* data, std::size_t low, std::size_t at) {
    while (at > low && data[at - 1] == 'M')
        --at;
    return at;
}

// The start of the run of 'M's that ends at `at`, not before `low`, looking back 16 bytes at a time.
std::size_t run_back_sse2(const unsigned char* data, std::size_t low, std::size_t at) {
    const __m128i m = _mm_set1_epi8('M');
    for (; at >= low + 16; at -= 16) {
        const auto same = static_cast<std::uint16_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at - 16)), m)));
        if (same != 0xFFFF)
            return at - static_cast<std::size_t>(std::countl_one(same));
    }
    return run_back_scalar(data, low, at);
}

// The start of the run of 'M's that ends at a hit, not before `from`, found by a vector filter whose
// round at j holds the hit and which knew every byte of data[run, j) to be an 'M': back from the hit
// within the round, then, when the round is all 'M's up to the hit, back from `run`. Either look
// covers less than a round.
std::size_t run_start_vector(const unsigned char* data, std::size_t from, std::size_t run, std::size_t j,
                             std::size_t at) {
    const std::size_t k = run_back_sse2(data, j, at);
    return k > j ? k : run_back_sse2(data, from, run);
}

// The SSE2 filter from data[j] on, with every byte of data[run, j) an 'M' (from <= run <= j). Each
// round also tells whether all its bytes are 'M's, from the compares it makes for the 'M' anyway:
// `run` stays where a series of such rounds began.
candidate_hit find_candidate_sse2_at(const unsigned char* data, std::size_t from, std::size_t j, std::size_t run,
                                     std::size_t n) {
    const __m128i m = _mm_set1_epi8('M');
    const __m128i f = _mm_set1_epi8('F');
    const auto ms_at = [&](const unsigned char* p) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), m);
    };
    const auto fs_at = [&](const unsigned char* p) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 3)), f);
    };
    for (; j + 64 + 3 <= n; j += 64) {
        const __m128i m0 = ms_at(data + j), m1 = ms_at(data + j + 16);
        const __m128i m2 = ms_at(data + j + 32), m3 = ms_at(data + j + 48);
        const __m128i a0 = _mm_and_si128(m0, fs_at(data + j)), a1 = _mm_and_si128(m1, fs_at(data + j + 16));
        const __m128i a2 = _mm_and_si128(m2, fs_at(data + j + 32)), a3 = _mm_and_si128(m3, fs_at(data + j + 48));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a0, a1), _mm_or_si128(a2, a3))) != 0) {
            const std::uint64_t mask = std::uint64_t(unsigned(_mm_movemask_epi8(a0))) |
                                       std::uint64_t(unsigned(_mm_movemask_epi8(a1))) << 16 |
                                       std::uint64_t(unsigned(_mm_movemask_epi8(a2))) << 32 |
                                       std::uint64_t(unsigned(_mm_movemask_epi8(a3))) << 48;
            const std::size_t at = j + static_cast<std::size_t>(std::countr_zero(mask));
            return {at, run_start_vector(data, from, run, j, at)};
        }
        const __m128i all = _mm_and_si128(_mm_and_si128(m0, m1), _mm_and_si128(m2, m3));
        run = _mm_movemask_epi8(all) == 0xFFFF ? run : j + 64;
    }
    for (; j + 16 + 3 <= n; j += 16) {
        const __m128i m0 = ms_at(data + j);
        const int mask = _mm_movemask_epi8(_mm_and_si128(m0, fs_at(data + j)));
        if (mask != 0) {
            const std::size_t at = j + static_cast<std::size_t>(std::countr_zero(unsigned(mask)));
            return {at, run_start_vector(data, from, run, j, at)};
        }
        run = _mm_movemask_epi8(m0) == 0xFFFF ? run : j + 16;
    }
    // A round that is not all 'M's may end in some: the run of a hit in the tail may begin there.
    candidate_hit hit = find_candidate_tail(data, j, run, n);
    if (hit.at < n)
        hit.run = run_back_sse2(data, from, hit.run);
    return hit;
}

candidate_hit find_candidate_sse2(const unsigned char* data, std::size_t from, std::size_t n) {
    return find_candidate_sse2_at(data, from, from, from, n);
}

// The first index at or after j whose byte is not 'M', or n.
std::size_t m_run_end(const unsigned char* data, std::size_t j, std::size_t n) {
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

std::size_t m_run_end(const unsigned char* data, std::size_t j, std::size_t n) {
    while (j < n && data[j] == 'M')
        ++j;
    return j;
}

#endif

#ifdef CABDUMP_HAVE_AVX2

__attribute__((target("avx2"))) candidate_hit find_candidate_avx2(const unsigned char* data, std::size_t from,
                                                                  std::size_t n) {
    const __m256i m = _mm256_set1_epi8('M');
    const __m256i f = _mm256_set1_epi8('F');
    const __m256i ones = _mm256_set1_epi8(-1);
    const auto ms_at = [&](const unsigned char* p) __attribute__((target("avx2"))) {
        return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), m);
    };
    const auto fs_at = [&](const unsigned char* p) __attribute__((target("avx2"))) {
        return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3)), f);
    };
    // As the SSE2 filter: `run` stays where a series of rounds of nothing but 'M's began.
    std::size_t j = from, run = from;
    for (; j + 128 + 3 <= n; j += 128) {
        const __m256i m0 = ms_at(data + j), m1 = ms_at(data + j + 32);
        const __m256i m2 = ms_at(data + j + 64), m3 = ms_at(data + j + 96);
        const __m256i a0 = _mm256_and_si256(m0, fs_at(data + j)), a1 = _mm256_and_si256(m1, fs_at(data + j + 32));
        const __m256i a2 = _mm256_and_si256(m2, fs_at(data + j + 64)), a3 = _mm256_and_si256(m3, fs_at(data + j + 96));
        const __m256i any = _mm256_or_si256(_mm256_or_si256(a0, a1), _mm256_or_si256(a2, a3));
        if (_mm256_movemask_epi8(any) != 0) {
            const std::uint64_t low = std::uint64_t(unsigned(_mm256_movemask_epi8(a0))) |
                                      std::uint64_t(unsigned(_mm256_movemask_epi8(a1))) << 32;
            const std::uint64_t high = std::uint64_t(unsigned(_mm256_movemask_epi8(a2))) |
                                       std::uint64_t(unsigned(_mm256_movemask_epi8(a3))) << 32;
            const std::size_t at = j + static_cast<std::size_t>(low != 0 ? std::countr_zero(low) : 64 + std::countr_zero(high));
            return {at, run_start_vector(data, from, run, j, at)};
        }
        const __m256i all = _mm256_and_si256(_mm256_and_si256(m0, m1), _mm256_and_si256(m2, m3));
        run = _mm256_testc_si256(all, ones) != 0 ? run : j + 128;
    }
    return find_candidate_sse2_at(data, from, j, run, n);
}

bool have_avx2() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// Chosen once: AVX2 where the processor has it, SSE2 (always there on x86-64) otherwise. The choice
// is made while static objects are built, so the processor is examined here first.
const auto chosen_filter = have_avx2() ? find_candidate_avx2 : find_candidate_sse2;

#elif defined(CABDUMP_HAVE_SSE2)
constexpr auto chosen_filter = find_candidate_sse2;
#else
constexpr auto chosen_filter = find_candidate_portable;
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

}  // namespace

std::span<const candidate_filter> candidate_filters() {
#ifdef CABDUMP_HAVE_AVX2
    if (!have_avx2())
        return std::span(filters).subspan(1);  // those this processor runs
#endif
    return filters;
}

candidate_hit find_candidate(const unsigned char* data, std::size_t from, std::size_t n) {
    return chosen_filter(data, from, n);
}

std::size_t list_candidates(const unsigned char* data, candidate_hit first, std::size_t n, listed_hit* out,
                            std::size_t capacity) {
    std::size_t count = 0;
    for (candidate_hit hit = first; hit.at < n && count < capacity;) {
        out[count++] = {static_cast<std::uint32_t>(hit.at), static_cast<std::uint32_t>(hit.run)};
        candidate_hit next = chosen_filter(data, hit.at + 1, n);
        if (next.run == hit.at + 1)
            next.run = hit.run;  // the hit is an 'M' too: a run up to the next one goes on back
        hit = next;
    }
    return count;
}

std::size_t end_of_m_run(const unsigned char* data, std::size_t from, std::size_t n) {
    return m_run_end(data, from, n);
}
