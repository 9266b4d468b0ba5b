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

std::size_t find_candidate(const unsigned char* data, std::size_t from, std::size_t n) {
    return chosen_filter(data, from, n);
}

std::size_t list_candidates(const unsigned char* data, std::size_t from, std::size_t n, std::uint32_t* out,
                            std::size_t capacity) {
    std::size_t count = 0;
    for (std::size_t j = chosen_filter(data, from, n); j < n; j = chosen_filter(data, j + 1, n)) {
        if (count == capacity)
            return capacity + 1;
        out[count++] = static_cast<std::uint32_t>(j);
    }
    return count;
}

std::size_t end_of_m_run(const unsigned char* data, std::size_t from, std::size_t n) {
    return m_run_end(data, from, n);
}
