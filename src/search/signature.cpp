// The signature state machine, the candidate test and the fast walk over a chunk.
#include "search/signature.h"

#include <algorithm>
#include <cstring>

#include "listing/cabinet_records.h"
#include "search/filters.h"

namespace {

// The header's bytes that the search reads: the signature, then the two fields up to the files offset.
static_assert(HEADER_SIGNATURE == 0 && HEADER_FILES_OFFSET + 4 == CANDIDATE_SIZE);
constexpr int SIZE_AT = static_cast<int>(HEADER_CABINET_SIZE);
constexpr int FILES_AT = static_cast<int>(HEADER_FILES_OFFSET);
constexpr unsigned char SIGNATURE[] = {'M', 'S', 'C', 'F'};

// Adds byte k (0 to 3) of a little-endian 32-bit field.
inline void add_byte(std::uint32_t& field, unsigned char b, int k) {
    field = k == 0 ? b : field | std::uint32_t(b) << (8 * k);
}

// Consumes one byte. Returns true when it was the twentieth of a candidate.
inline bool step(signature_matcher& m, unsigned char b) {
    const int state = m.state;
    if (state < 4) {
        // A byte that breaks the signature is used up here: the second M of "MMSCF" is consumed
        // matching the S, so no signature starts at it.
        m.state = b == SIGNATURE[state] ? state + 1 : 0;
        return false;
    }
    if (state >= SIZE_AT && state < SIZE_AT + 4)
        add_byte(m.cabinet_size, b, state - SIZE_AT);
    else if (state >= FILES_AT)
        add_byte(m.files_offset, b, state - FILES_AT);
    if (state == CANDIDATE_SIZE - 1) {
        m.state = 0;
        return true;
    }
    m.state = state + 1;  // reserved bytes 4 to 7 and 12 to 15 are only counted
    return false;
}

// Whether a byte within the three before `at` (and not before `from`) is an 'M'. Only an 'M' that
// close can have consumed the byte at `at` while matching a signature.
inline bool m_just_before(const unsigned char* data, std::size_t from, std::size_t at) {
    for (std::size_t k = at > from + 3 ? at - 3 : from; k < at; ++k)
        if (data[k] == 'M')
            return true;
    return false;
}

// How far back from the start of the run of 'M's before a filter hit to look for a byte that no 'M'
// can have consumed. Past this ("MSMSMS..." before the run), replaying from the last byte known to be
// in state 0 is cheaper.
constexpr std::size_t MAX_BACKUP = 16;

// The signature as the little-endian word its four bytes make.
constexpr std::uint32_t SIGNATURE_WORD = std::uint32_t('M') | std::uint32_t('S') << 8 | std::uint32_t('C') << 16 |
                                         std::uint32_t('F') << 24;

}  // namespace

bool candidate_fits(std::uint32_t cabinet_size, std::uint32_t files_offset, std::int64_t position, std::int64_t length) {
    if (position < 0 || position > length)
        return false;
    // Unsigned 64-bit room: length - position is non-negative, and adding the slack cannot wrap.
    const std::uint64_t room = static_cast<std::uint64_t>(length - position) + VALIDATION_SLACK;
    return files_offset < cabinet_size && cabinet_size < room;
}

std::size_t find_cabinet_plain(signature_matcher& matcher, const unsigned char* data, std::size_t from,
                               std::size_t n, chunk_place place) {
    for (std::size_t i = from; i < n; ++i)
        if (step(matcher, data[i]) &&
            candidate_fits(matcher.cabinet_size, matcher.files_offset, header_position(place, i), place.length))
            return i;
    return n;
}

bool finish_candidate(signature_matcher& matcher, const unsigned char* data, std::size_t& at, std::size_t n,
                      chunk_place place) {
    for (; at < n && matcher.state != 0; ++at)
        if (step(matcher, data[at]) &&
            candidate_fits(matcher.cabinet_size, matcher.files_offset, header_position(place, at), place.length))
            return true;
    return false;
}

std::uint64_t state_zero_entries(const unsigned char* data, std::size_t from, std::size_t n, chunk_place place) {
    signature_matcher matcher;
    std::uint64_t entries = 0;
    for (std::size_t i = from; i < n && i - from < 64; ++i) {
        if (matcher.state == 0)
            entries |= std::uint64_t(1) << (i - from);
        if (step(matcher, data[i]) &&
            candidate_fits(matcher.cabinet_size, matcher.files_offset, header_position(place, i), place.length))
            break;
    }
    return entries;
}

std::size_t find_cabinet(signature_matcher& matcher, const unsigned char* data, std::size_t from, std::size_t n,
                         chunk_place place, const hit_list* list) {
    std::size_t i = from;
    // A candidate carried over from the previous chunk is finished byte by byte.
    if (matcher.state != 0 && finish_candidate(matcher, data, i, n, place))
        return i;
    if (matcher.state != 0)
        return n;
    // A whole candidate at p, in the buffer: its fields are read straight from the bytes, once.
    const auto take = [&](std::size_t p) {
        const std::uint32_t cabinet_size = get_u32(data + p, HEADER_CABINET_SIZE);
        const std::uint32_t files_offset = get_u32(data + p, HEADER_FILES_OFFSET);
        if (files_offset >= cabinet_size ||
            !candidate_fits(cabinet_size, files_offset, header_position(place, p + CANDIDATE_SIZE - 1), place.length))
            return false;
        matcher.cabinet_size = cabinet_size;
        matcher.files_offset = files_offset;
        return true;
    };
    // The first place at or after `at` where a signature could start, from the list while it knows.
    const listed_hit* next = list != nullptr ? list->hits : nullptr;
    const auto next_hit = [&](std::size_t at) -> candidate_hit {
        if (list != nullptr) {
            const listed_hit* const last = list->hits + list->count;
            next = std::lower_bound(next, last, at, [](const listed_hit& h, std::size_t v) { return h.at < v; });
            if (next != last)
                return {next->at, std::max(std::size_t(next->run), at)};
            if (list->complete)
                return {n, n};
        }
        return find_candidate(data, at, n);
    };
    // From here on the machine is in state 0 at i. A signature can start only at an 'M' with an 'F'
    // three bytes on, and the filter finds no such pair in [i, hit). Whether the machine is in state 0
    // at the hit depends on the 'M's before it (a run of them, or "MSMSCF"). In a run of 'M's that
    // starts in state 0 each pair is a failed match (the second 'M' is used up matching the 'S'), so
    // the state at the hit follows from where the run began, which the filter tells; the machine is
    // surely in state 0 there when no 'M' lies in the three bytes before (or it is i). Otherwise the
    // machine is replayed from a byte where it is surely in state 0: one with no 'M' in the three
    // bytes before it.
    while (true) {
        // Candidates packed back to back are common in hostile input: take them without a search.
        while (i + CANDIDATE_SIZE <= n && get_u32(data + i, HEADER_SIGNATURE) == SIGNATURE_WORD) {
            if (take(i))
                return i + CANDIDATE_SIZE - 1;
            i += CANDIDATE_SIZE;
        }
        const candidate_hit hit = next_hit(i);
        if (hit.at == n)
            return n;
        const std::size_t run = hit.run;  // i <= run <= hit.at, and data[run, hit.at) are 'M's
        std::size_t p = run;
        if (run == i || !m_just_before(data, i, run)) {
            p = run + ((hit.at - run) & ~std::size_t(1));  // in state 0 at the run's even places
        } else {
            while (p > i && m_just_before(data, i, p)) {
                if (run - p == MAX_BACKUP) {
                    p = i;
                    break;
                }
                --p;
            }
        }
        // Replay states 0 to 3 until the machine has passed the hit in state 0 or found a signature.
        while (p <= hit.at) {
            if (data[p] != 'M') {
                ++p;
                continue;
            }
            if (p + 1 == n) { matcher.state = 1; return n; }
            if (data[p + 1] == 'M') {
                // In a run of 'M's each pair is a failed match: skip the pairs, keep an odd one. The
                // hit's run is known to reach the hit, and goes on at most three bytes past it.
                const std::size_t end = end_of_m_run(data, p >= run ? hit.at : p, n);
                p += (end - p) & ~std::size_t(1);
                continue;
            }
            if (data[p + 1] != 'S') { p += 2; continue; }
            if (p + 2 == n) { matcher.state = 2; return n; }
            if (data[p + 2] != 'C') { p += 3; continue; }
            if (p + 3 == n) { matcher.state = 3; return n; }
            if (data[p + 3] != 'F') { p += 4; continue; }
            // A signature at p; one that runs past the buffer is finished in the next chunk.
            if (p + CANDIDATE_SIZE > n) {
                matcher.state = 4;
                return find_cabinet_plain(matcher, data, p + 4, n, place);
            }
            if (take(p))
                return p + CANDIDATE_SIZE - 1;
            p += CANDIDATE_SIZE;  // rejected: on in state 0 with the byte after it
        }
        i = p;
    }
}
