// Where the input's bytes come from. The tool reads its file through the system (system_file);
// tests and fuzzing put stand-ins in front of it that fail where they choose, change the file or
// count what is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

class byte_source {
public:
    virtual ~byte_source() = default;

    // Reads up to `count` bytes at file position `at`, going on from where the last of these reads
    // ended (a read elsewhere moves there first): the reads of the search's own thread and of the
    // listing. Returns how many were read; `error` is the errno of a failed move or read, or 0 when
    // the file ended first.
    virtual std::size_t read(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) = 0;

    // The same without disturbing `read`, from several threads at once (the search's reader
    // threads). Called only where positioned_reads() is true.
    virtual std::size_t read_positioned(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) = 0;
    virtual bool positioned_reads() const = 0;

    // The file's length, measured at its end. False, with `error`, where it cannot be measured.
    virtual bool measure(std::int64_t& length, int& error) = 0;

    // What the file is now: its length and modification time.
    virtual file_identity identity() = 0;

    // Where the next data begins at or after `at` in a file of `length` bytes, and the hole after
    // it (see find_data). False where the system cannot tell: then every byte is data.
    virtual bool next_data(std::int64_t at, std::int64_t length, std::int64_t& data, std::int64_t& hole) = 0;

    // The descriptor whose bytes the search may scan in a mapping instead of reading them, or -1
    // where they may not be: a stand-in whose reads must be met is never mapped around.
    virtual int mappable_descriptor() const = 0;
};

// The file the path names, read through the system.
class system_file final : public byte_source {
public:
    system_file() = default;
    ~system_file() override;
    system_file(const system_file&) = delete;
    system_file& operator=(const system_file&) = delete;

    // Opens the path for reading (see open_input). False with the errno to report in `error`.
    bool open(const char* path, int& error);
    void close();

    std::size_t read(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override;
    std::size_t read_positioned(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override;
    bool positioned_reads() const override;
    bool measure(std::int64_t& length, int& error) override;
    file_identity identity() override;
    bool next_data(std::int64_t at, std::int64_t length, std::int64_t& data, std::int64_t& hole) override;
    int mappable_descriptor() const override;

private:
    std::FILE* stream_ = nullptr;
    std::int64_t stream_position_ = -1;  // where the stream stands; -1 when unknown
};
