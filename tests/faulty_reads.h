// Stand-ins for the system's reads, put in front of the opened file: one that passes everything
// on, for tests to build on, one that counts the bytes read, and one that fails from a chosen position on, as if the file had been
// cut there after it was measured (error 0), or the device had failed there (error set).
#pragma once

#include <atomic>
#include <cstdint>

#include "driver/cabdump.h"

// Passes every call on to the file behind it. Its reads must be met, so the search never maps
// the file around it.
class forwarding_reads : public read_stand_in {
public:
    void put_in_front_of(byte_source& file) override { file_ = &file; }
    std::size_t read(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override {
        return file_->read(at, buffer, count, error);
    }
    std::size_t read_positioned(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override {
        return file_->read_positioned(at, buffer, count, error);
    }
    bool positioned_reads() const override { return file_->positioned_reads(); }
    bool measure(std::int64_t& length, int& error) override { return file_->measure(length, error); }
    file_identity identity() override { return file_->identity(); }
    bool next_data(std::int64_t at, std::int64_t length, std::int64_t& data, std::int64_t& hole) override {
        return file_->next_data(at, length, data, hole);
    }
    int mappable_descriptor() const override { return -1; }

protected:
    byte_source* file_ = nullptr;
};

// Counts the bytes asked for, by the search's own thread and the readers.
class counted_reads final : public forwarding_reads {
public:
    std::atomic<std::uint64_t> bytes{0};
    std::size_t read(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override {
        bytes += count;
        return file_->read(at, buffer, count, error);
    }
    std::size_t read_positioned(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override {
        bytes += count;
        return file_->read_positioned(at, buffer, count, error);
    }
};

struct read_fault {
    std::int64_t at = -1;  // every read of file bytes at or beyond this fails; off while negative
    int error = 0;
    bool positioned_only = false;  // only the reader threads' reads fail: a fault gone when read again
};

class faulty_reads final : public forwarding_reads {
public:
    explicit faulty_reads(const read_fault& fault) : fault_(fault) {}
    std::size_t read(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override;
    std::size_t read_positioned(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override;

private:
    read_fault fault_;
};
