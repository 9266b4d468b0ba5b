// The scan loop: chunks of the file in order, the signature search in each, a found line and a
// listing for each accepted header, and the resume behind the cabinet's declared end.
#include "search/scanner.h"

#include <algorithm>

#include "input/input_file.h"
#include "listing/listing.h"
#include "output/output.h"
#include "output/progress.h"
#include "search/chunk_source.h"
#include "search/signature.h"

namespace {

// Holes in the file, on file systems that say where they are: a hole reads as zeros, in which no
// signature starts, so a chunk that is hole from the search's place to its end is skipped unread.
// Only a candidate carried into the hole looks at its zeros.
class hole_skipper {
public:
    hole_skipper(run_context& run, std::size_t chunk_size)
        : run_(run), chunk_size_(static_cast<std::int64_t>(chunk_size)) {}

    // Where the search, about to read at `offset`, may go on instead: the next data when the rest of
    // the chunk at `offset` is hole, otherwise `offset` itself.
    std::int64_t next_read(std::int64_t offset) {
        if (!usable_ || (offset >= data_from_ && offset < data_until_))
            return offset;
        std::int64_t data = 0, hole = 0;
        if (!input_next_data(run_, offset, data, hole)) {
            usable_ = false;  // the system cannot tell: every byte is read
            return offset;
        }
        data_from_ = data;
        data_until_ = hole;
        const std::int64_t chunk_end = std::min(run_.input.length, (offset / chunk_size_ + 1) * chunk_size_);
        return data >= chunk_end ? data : offset;
    }

private:
    run_context& run_;
    std::int64_t chunk_size_;
    bool usable_ = true;
    std::int64_t data_from_ = 0;  // the last data found: [data_from_, data_until_)
    std::int64_t data_until_ = 0;
};

}  // namespace

bool change_watch::unchanged(run_context& run) {
    // Packed cabinets list by the hundred thousand from bytes read once: a look for each would cost
    // more than the listings.
    if (looked_ && reads_ == run.input.read_count)
        return true;
    if (!input_unchanged(run))
        return false;
    looked_ = true;
    reads_ = run.input.read_count;
    return true;
}

bool list_found_cabinet(run_context& run, std::int64_t position, change_watch& watch, search_report* report) {
    // Bytes from a file that has changed since it was measured may lie past its end now.
    if (!watch.unchanged(run))
        return false;
    if (report != nullptr)
        ++report->listed;
    note_progress(run.progress, position);  // a long listing shows the line at its cabinet's place
    before_output(run.progress);
    run.sink->found(position);
    if (output_failed(run.output) || !seek_input(run, position, seek_origin::from_start))
        return false;
    dump_cabinet(run);
    // A write that failed ends the run at once: nothing printed after it can arrive.
    return !output_failed(run.output) && watch.unchanged(run);
}

bool scan_for_cabinets(run_context& run, const search_settings& settings, const search_knobs& knobs) {
    chunk_source source(run, settings, knobs);
    if (!source.start()) {
        report_out_of_memory(run);
        return false;
    }
    if (knobs.report != nullptr) {
        knobs.report->readers = source.readers();
        knobs.report->mapped = source.mapped();
    }
    const std::int64_t length = run.input.length;
    signature_matcher matcher;
    hole_skipper holes(run, source.chunk_size());
    change_watch watch;
    std::int64_t offset = 0;  // where the next chunk starts
    while (offset < length) {
        if (const std::int64_t data = holes.next_read(offset); data > offset) {
            // A hole from here: a candidate carried into it is finished on its zeros, exactly as if
            // they had been read; then the search goes on where the data begins.
            static constexpr unsigned char zeros[CANDIDATE_SIZE] = {};
            const chunk_place place{offset, length};
            std::size_t at = 0;
            const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(CANDIDATE_SIZE, data - offset));
            if (matcher.state != 0 && finish_candidate(matcher, zeros, at, n, place)) {
                const std::int64_t position = header_position(place, at);
                if (!list_found_cabinet(run, position, watch, knobs.report))
                    return false;
                offset = position + static_cast<std::int64_t>(matcher.cabinet_size);
                matcher = signature_matcher{};
                continue;
            }
            offset = data;
            note_progress(run.progress, offset);
            continue;
        }
        if (knobs.observer != nullptr)
            knobs.observer->before_fetch(offset);
        held_chunk c;
        if (!source.fetch(offset, c))
            return false;
        watch.fetched();
        const chunk_place place{c.start, length};
        std::size_t index = static_cast<std::size_t>(offset - c.start);
        while (true) {
            std::size_t last = 0;
            if (!search_held(source, matcher, c, length, index, last)) {
                // Mapped bytes faulted (the file was cut short under the mapping, or a page could
                // not be read): the search goes on through reads, which report what they find.
                if (!source.fetch_again(c.start + static_cast<std::int64_t>(index), c))
                    return false;
                watch.fetched();
                continue;
            }
            if (last == c.end) {
                offset = c.start + static_cast<std::int64_t>(c.end);
                note_progress(run.progress, offset);
                break;
            }
            const std::int64_t position = header_position(place, last);
            if (!list_found_cabinet(run, position, watch, knobs.report))
                return false;
            // Go on behind the cabinet's declared end, which may lie before the current chunk (a
            // header that began in the previous one) or after it. When it lies among the bytes held,
            // they are used again rather than read again: the same bytes, the same results.
            const std::int64_t resume = position + static_cast<std::int64_t>(matcher.cabinet_size);
            matcher = signature_matcher{};
            if (resume >= c.start + static_cast<std::int64_t>(c.result->scanned_from) &&
                resume < c.start + static_cast<std::int64_t>(c.end)) {
                index = static_cast<std::size_t>(resume - c.start);
            } else {
                offset = resume;
                break;
            }
        }
    }
    // A file cut short after the last chunk was read must not pass for one searched whole.
    return input_unchanged(run);
}
