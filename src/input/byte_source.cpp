// The system's file behind the byte source interface.
#include "input/byte_source.h"

#include <cerrno>

system_file::~system_file() {
    close();
}

bool system_file::open(const char* path, int& error) {
    close();
    stream_ = open_input(path, error);
    stream_position_ = 0;
    return stream_ != nullptr;
}

void system_file::close() {
    if (stream_ != nullptr)
        std::fclose(stream_);
    stream_ = nullptr;
}

std::size_t system_file::read(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) {
    error = 0;
    if (stream_position_ != at) {
        if (seek_stream(stream_, at, SEEK_SET) != 0) {
            error = errno;
            stream_position_ = -1;
            return 0;
        }
        stream_position_ = at;
    }
    const std::size_t got = read_stream(stream_, buffer, count, error);
    stream_position_ += static_cast<std::int64_t>(got);
    if (got != count) {
        // The stream's end-of-file or error mark would stay; where it stands after a failed read
        // is not known.
        std::clearerr(stream_);
        stream_position_ = -1;
    }
    return got;
}

std::size_t system_file::read_positioned(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) {
#ifdef CABDUMP_READ_AHEAD
    return read_file_at(stream_descriptor(stream_), at, buffer, count, error);
#else
    (void)at, (void)buffer, (void)count;
    error = ENOSYS;
    return 0;
#endif
}

bool system_file::positioned_reads() const {
#ifdef CABDUMP_READ_AHEAD
    return true;
#else
    return false;
#endif
}

bool system_file::measure(std::int64_t& length, int& error) {
    // Moving to the end is the measurement: a file whose system does not let it move (a pipe that
    // slipped past the open's checks) fails here with the system's reason.
    stream_position_ = -1;
    if (seek_stream(stream_, 0, SEEK_END) != 0) {
        error = errno;
        return false;
    }
    length = tell_stream(stream_);
    stream_position_ = length;
    return true;
}

file_identity system_file::identity() {
    return identify_file(stream_);
}

bool system_file::next_data(std::int64_t at, std::int64_t length, std::int64_t& data, std::int64_t& hole) {
    // The look-up moves the descriptor's offset behind the stream: the next read moves it back.
    stream_position_ = -1;
    return find_data(stream_, at, length, data, hole);
}

int system_file::mappable_descriptor() const {
#ifdef CABDUMP_READ_AHEAD
    return stream_descriptor(stream_);
#else
    return -1;
#endif
}
