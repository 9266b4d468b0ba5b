// Numbers and texts written by hand into a buffer, for the listing's fixed formats: a general printf
// costs more than the rest of an entry's listing. Each call writes at `out` and returns the end.
#pragma once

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

// `value` in decimal, right-aligned in `width` columns padded with `pad` (' ' or '0').
inline char* put_unsigned(char* out, std::uint64_t value, int width = 0, char pad = ' ') {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int k = n; k < width; ++k)
        *out++ = pad;
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

// `value` in decimal as printf's %Nd shows it: the sign inside the padding.
inline char* put_signed(char* out, std::int64_t value, int width = 0) {
    const bool negative = value < 0;
    const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    char digits[21];
    int n = 0;
    std::uint64_t rest = magnitude;
    do {
        digits[n++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (negative)
        digits[n++] = '-';
    for (int k = n; k < width; ++k)
        *out++ = ' ';
    while (n > 0)
        *out++ = digits[--n];
    return out;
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
