// The chunk job and the one way the search uses its result.
#include "search/chunk_job.h"

#include <cstring>

#include "search/filters.h"

namespace {

hit_list listed(const chunk_result& result) {
    return {result.hits, result.hit_count, result.complete};
}

}  // namespace

void run_chunk_job(const unsigned char* chunk, std::size_t from, std::size_t end, chunk_place place,
                   chunk_result& result) {
    result.from = from;
    result.end = end;
    // Candidates packed back to back from the first place a signature could start: the walk takes
    // them one after the other, and a list would be a pass of the filter over them that nothing uses.
    const candidate_hit first = find_candidate(chunk, from, end);
    constexpr std::size_t TWO_CANDIDATES = 2 * static_cast<std::size_t>(CANDIDATE_SIZE);
    const bool packed = first.at + TWO_CANDIDATES <= end && std::memcmp(chunk + first.at, "MSCF", 4) == 0 &&
                        std::memcmp(chunk + first.at + CANDIDATE_SIZE, "MSCF", 4) == 0;
    result.hit_count = packed ? 0 : list_candidates(chunk, first, end, result.hits, HIT_CAPACITY);
    result.complete = !packed && result.hit_count < HIT_CAPACITY;
    result.walk_matcher = signature_matcher{};
    const hit_list list = listed(result);
    result.walk_end = find_cabinet(result.walk_matcher, chunk, from, end, place, &list);
    result.walk_entries = state_zero_entries(chunk, from, end, place);
}

void clear_result(std::size_t from, std::size_t end, chunk_result& result) {
    result.from = from;
    result.end = end;
    result.hit_count = 0;
    result.complete = false;
    result.walk_entries = 0;
}

std::size_t search_chunk(signature_matcher& matcher, const unsigned char* chunk, std::size_t at, chunk_place place,
                         const chunk_result& result) {
    // A header that began in an earlier chunk is finished first.
    if (matcher.state != 0 && finish_candidate(matcher, chunk, at, result.end, place))
        return at;
    if (matcher.state != 0)
        return result.end;
    // In state 0 at a place where the job's walk stood in state 0, the walk is the answer from here.
    const std::size_t entry = at - result.from;
    if (entry < 64 && (result.walk_entries >> entry & 1) != 0) {
        matcher = result.walk_matcher;
        return result.walk_end;
    }
    const hit_list list = listed(result);
    return find_cabinet(matcher, chunk, at, result.end, place, &list);
}
