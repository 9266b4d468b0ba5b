// Numbers and texts written by hand into a buffer, for the listing's fixed formats: a general printf
// costs more than the rest of an entry's listing. Each call writes at `out` and returns the end.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

// A literal, without its NUL.
template <std::size_t N>
inline char* put(char* out, const char (&text)[N]) {
    std::memcpy(out, text, N - 1);
    return out + N - 1;
}

inline char* put_text(char* out, const char* text, std::size_t size) {
    std::memcpy(out, text, size);
    return out + size;
}

// "00" to "99": two digits for each division.
inline constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of `value`: from its bit length, then one comparison.
inline int digit_count(std::uint64_t value) {
    static constexpr std::uint64_t POWERS[20] = {1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull,
        10000000ull, 100000000ull, 1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull,
        10000000000000ull, 100000000000000ull, 1000000000000000ull, 10000000000000000ull,
        100000000000000000ull, 1000000000000000000ull, 10000000000000000000ull};
    const int bits = 64 - std::countl_zero(value | 1);
    const int guess = (bits * 1233) >> 12;  // bits * log10(2), at most one too small
    return guess + (guess == 0 || value >= POWERS[guess] ? 1 : 0);
}

// The decimal digits of `value` written backwards from `end`, two for each division.
inline void digits_before(char* end, std::uint64_t value) {
    while (value >= 100) {
        const std::size_t pair = static_cast<std::size_t>(value % 100) * 2;
        value /= 100;
        end -= 2;
        end[0] = DIGIT_PAIRS[pair];
        end[1] = DIGIT_PAIRS[pair + 1];
    }
    if (value >= 10) {
        const std::size_t pair = static_cast<std::size_t>(value) * 2;
        end[-2] = DIGIT_PAIRS[pair];
        end[-1] = DIGIT_PAIRS[pair + 1];
    } else {
        end[-1] = static_cast<char>('0' + value);
    }
}

// `value` in decimal, right-aligned in `width` columns padded with `pad` (' ' or '0').
inline char* put_unsigned(char* out, std::uint64_t value, int width = 0, char pad = ' ') {
    const int n = digit_count(value);
    for (int k = n; k < width; ++k)
        *out++ = pad;
    digits_before(out + n, value);
    return out + n;
}

// `value` in decimal as printf's %Nd shows it: the sign inside the padding.
inline char* put_signed(char* out, std::int64_t value, int width = 0) {
    const bool negative = value < 0;
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    const int n = digit_count(magnitude) + (negative ? 1 : 0);
    for (int k = n; k < width; ++k)
        *out++ = ' ';
    if (negative)
        *out = '-';
    digits_before(out + n, magnitude);
    return out + n;
}

// `value` in lower-case hexadecimal, at least `width` digits (leading zeros), as %0Nx shows it.
inline char* put_hex(char* out, std::uint64_t value, int width) {
    static constexpr char HEX[] = "0123456789abcdef";
    char digits[16];
    int n = 0;
    do {
        digits[n++] = HEX[value & 0xF];
        value >>= 4;
    } while (value != 0);
    for (int k = n; k < width; ++k)
        *out++ = '0';
    while (n > 0)
        *out++ = digits[--n];
    return out;
}
