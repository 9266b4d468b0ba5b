// Reads that fail where a test says.
#include "faulty_reads.h"

namespace {

// The part of a read of `count` bytes at `at` that lies before the fault.
std::size_t before_fault(const read_fault& fault, std::int64_t at, std::size_t count) {
    if (fault.at < 0 || at + static_cast<std::int64_t>(count) <= fault.at)
        return count;
    return at >= fault.at ? 0 : static_cast<std::size_t>(fault.at - at);
}

}  // namespace

std::size_t faulty_reads::read(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) {
    const std::size_t allowed = fault_.positioned_only ? count : before_fault(fault_, at, count);
    error = 0;
    const std::size_t got = allowed == 0 ? 0 : file_->read(at, buffer, allowed, error);
    if (got == allowed && got < count)
        error = fault_.error;
    return got;
}

std::size_t faulty_reads::read_positioned(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) {
    const std::size_t allowed = before_fault(fault_, at, count);
    error = 0;
    const std::size_t got = allowed == 0 ? 0 : file_->read_positioned(at, buffer, allowed, error);
    if (got == allowed && got < count)
        error = fault_.error;
    return got;
}
