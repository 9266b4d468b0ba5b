// Buffers on a page boundary: the system copies into them several times faster than into ones a
// few bytes off.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

constexpr std::size_t PAGE_ALIGNMENT = 4096;

struct free_pages {
    void operator()(unsigned char* bytes) const { ::operator delete(bytes, std::align_val_t(PAGE_ALIGNMENT)); }
};
using page_buffer = std::unique_ptr<unsigned char, free_pages>;

// `size` bytes on a page boundary, or an empty buffer when there is no memory for them.
inline page_buffer allocate_pages(std::size_t size) {
    return page_buffer(static_cast<unsigned char*>(::operator new(size, std::align_val_t(PAGE_ALIGNMENT), std::nothrow)));
}
