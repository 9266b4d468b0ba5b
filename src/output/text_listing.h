// The listing as text for a person reading it: labelled lines aligned in one column, raw values
// beside their meaning, positions in decimal. Every byte from the file that it shows (names, the
// signature) and the path have their control characters replaced on a terminal.
#pragma once

#include <cstdio>

#include "output/sink.h"

class text_listing final : public listing_sink {
public:
    // Writes to the run's standard output, or to `stream` when one is given (then a terminal there
    // is looked up at the run's start).
    explicit text_listing(std::FILE* stream = nullptr) : stream_(stream) {}

    void begin_run(output_state& output) override;
    void banner() override;
    void usage(const char* name) override;
    void begin_input(const char*) override {}
    void examining(const char* path, std::int64_t length) override;
    void end_input(int) override {}
    void found(std::int64_t position) override;
    void header(const header_record& r) override;
    void listing_finding(finding kind, std::int64_t at) override;
    void reserve(const reserve_record& r) override;
    void reserved_area(const reserved_area_record& r) override;
    void link(link_kind kind, const name_field& name) override;
    void section(section_kind kind, std::int64_t at) override;
    void folder(const folder_record& r) override;
    void file(const file_record& r) override;
    void block(const block_record& r) override;
    void report(const report_record&) override {}  // written on standard error by the input layer

private:
    void write(const char* text, const char* end);

    std::FILE* stream_;
    output_state own_;
    output_state* output_ = &own_;
};
