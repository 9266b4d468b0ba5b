// Reads that fail where a test says.
#include "faulty_reads.h"

#include "platform/platform.h"

namespace {

// The part of a read of `count` bytes at `at` that lies before the fault.
std::size_t before_fault(const read_fault& fault, std::int64_t at, std::size_t count) {
    if (fault.at < 0 || at + static_cast<std::int64_t>(count) <= fault.at)
        return count;
    return at >= fault.at ? 0 : static_cast<std::size_t>(fault.at - at);
}

std::size_t faulty_stream_read(void* context, std::FILE* stream, std::int64_t at, unsigned char* buffer,
                               std::size_t count, int& error) {
    const read_fault& fault = *static_cast<const read_fault*>(context);
    const std::size_t allowed = fault.positioned_only ? count : before_fault(fault, at, count);
    error = 0;
    const std::size_t got = allowed == 0 ? 0 : read_stream(stream, buffer, allowed, error);
    if (got == allowed && got < count)
        error = fault.error;
    return got;
}

#ifdef CABDUMP_READ_AHEAD
std::size_t faulty_positioned_read(void* context, int descriptor, std::int64_t at, unsigned char* buffer,
                                   std::size_t count, int& error) {
    const read_fault& fault = *static_cast<const read_fault*>(context);
    const std::size_t allowed = before_fault(fault, at, count);
    error = 0;
    const std::size_t got = allowed == 0 ? 0 : read_file_at(descriptor, at, buffer, allowed, error);
    if (got == allowed && got < count)
        error = fault.error;
    return got;
}
#endif

}  // namespace

run_settings with_fault(run_settings settings, read_fault& fault) {
    settings.reads.from_stream = faulty_stream_read;
#ifdef CABDUMP_READ_AHEAD
    settings.reads.positioned = faulty_positioned_read;
#endif
    settings.reads.context = &fault;
    return settings;
}
