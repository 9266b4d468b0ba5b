// The cabinet header search: the candidate test, the fast skip held against the plain state
// machine, and the search end to end.
#include <cstdint>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "run_tool.h"
#include "search/filters.h"
#include "search/scanner.h"
#include "search/signature.h"

namespace {

constexpr std::int64_t INT64_LIMIT = std::numeric_limits<std::int64_t>::max();

struct candidate_event {
    std::size_t at;  // index of the accepted candidate's twentieth byte in the whole buffer
    std::uint32_t cabinet_size, files_offset;
    bool operator==(const candidate_event&) const = default;
};

using finder = std::size_t (*)(signature_matcher&, const unsigned char*, std::size_t, std::size_t, chunk_place);

std::size_t find_filtered(signature_matcher& m, const unsigned char* data, std::size_t from, std::size_t n,
                          chunk_place place) {
    return find_cabinet(m, data, from, n, place);
}

// As the search runs over a chunk a reader has read: with the filter's hits listed beforehand, all
// of them or (a list that filled up) only the first few.
template <std::size_t capacity>
std::size_t find_listed(signature_matcher& m, const unsigned char* data, std::size_t from, std::size_t n,
                        chunk_place place) {
    std::vector<listed_hit> hits(capacity == 0 ? n + 1 : capacity);
    const std::size_t count = list_candidates(data, find_candidate(data, from, n), n, hits.data(), hits.size());
    const hit_list list{hits.data(), count, count < hits.size()};
    EXPECT_TRUE(capacity != 0 || list.complete);
    return find_cabinet(m, data, from, n, place, &list);
}

// Feeds `data` in chunks of the given sizes (cycled), as the search does, as part of a file of
// `length` bytes, and lists every accepted candidate, with the matcher's state at the end. After an
// accepted candidate the search goes on with the next byte (the tool would jump to the cabinet's end).
std::vector<candidate_event> run_finder(finder find, const bytes& data, const std::vector<std::size_t>& chunks,
                                        std::int64_t length, signature_matcher& matcher) {
    std::vector<candidate_event> events;
    std::size_t start = 0;
    for (std::size_t k = 0; start < data.size(); ++k) {
        const std::size_t n = std::min(chunks[k % chunks.size()], data.size() - start);
        std::size_t from = 0;
        while (true) {
            const std::size_t at = find(matcher, data.data() + start, from, n, {std::int64_t(start), length});
            if (at == n)
                break;
            events.push_back({start + at, matcher.cabinet_size, matcher.files_offset});
            from = at + 1;
        }
        start += n;
    }
    return events;
}

void expect_same_as_plain(const bytes& data, const std::vector<std::size_t>& chunks) {
    // With a huge length every candidate whose files offset is below its size is accepted; with
    // the buffer's own length, most are rejected.
    for (const std::int64_t length : {std::int64_t(1) << 40, std::int64_t(data.size())}) {
        signature_matcher plain;
        const auto plain_events = run_finder(find_cabinet_plain, data, chunks, length, plain);
        const struct {
            const char* name;
            finder find;
        } finders[] = {{"filtered", find_filtered}, {"listed", find_listed<0>}, {"three listed", find_listed<3>}};
        for (const auto& [name, find] : finders) {
            signature_matcher fast;
            const auto fast_events = run_finder(find, data, chunks, length, fast);
            ASSERT_EQ(fast_events, plain_events) << "length " << length << ", " << name;
            EXPECT_EQ(fast.state, plain.state);
            if (plain.state > 11) {
                EXPECT_EQ(fast.cabinet_size, plain.cabinet_size);
            }
        }
    }
}

bytes from_text(const std::string& text) {
    return bytes(text.begin(), text.end());
}

// What a filter must answer: the first j at or after `from` where an 'M' has an 'F' three bytes on,
// or an 'M' lies in the last three bytes, the length if there is none; and where the run of 'M's
// up to it begins, not before `from`.
candidate_hit first_candidate(const bytes& data, std::size_t from) {
    for (std::size_t j = from; j < data.size(); ++j) {
        if (data[j] == 'M' && (j + 3 >= data.size() || data[j + 3] == 'F')) {
            std::size_t run = j;
            while (run > from && data[run - 1] == 'M')
                --run;
            return {j, run};
        }
    }
    return {data.size(), data.size()};
}

// Bytes drawn from "MSCF" and one other byte: pairs at every lane position of the filters.
bytes signature_bytes(std::size_t size, std::mt19937& random) {
    bytes data(size);
    for (auto& byte : data)
        byte = static_cast<std::uint8_t>("MSCFx"[random() % 5]);
    return data;
}

}  // namespace

TEST(CandidateTest, Table) {
    const struct {
        std::uint32_t cabinet_size, files_offset;
        std::int64_t position, length;
        bool fits;
    } cases[] = {
        {100, 44, 0, 100, true},
        {100, 100, 0, 1000, false},                  // files offset not before the end
        {100, 101, 0, 1000, false},
        {131, 44, 0, 100, true},                     // 31 bytes past the end of the file
        {132, 44, 0, 100, false},                    // 32 bytes past
        {31, 0, 100, 100, true},                     // a header at the very end
        {0x80000000u, 0, 0, 100, false},             // no sign trouble with a large size
        {0x80000000u, 0, 0, 0x80000000LL, true},
        {100, 0x80000000u, 0, 1000, false},          // files offset taken as unsigned here
        {0xFFFFFFF0u, 0x80000000u, 0, 0xFFFFFFF0LL, true},
        {0xFFFFFFF0u, 0x80000000u, 0, 0xFFFFFFF0LL - 32, false},
        {0xFFFFFFFFu, 0xFFFFFFFEu, INT64_LIMIT - 20, INT64_LIMIT, false},
        {51, 50, INT64_LIMIT - 20, INT64_LIMIT, true},  // nothing wraps at the largest length
        {52, 50, INT64_LIMIT - 20, INT64_LIMIT, false},
        {0xFFFFFFFFu, 0, 0, INT64_LIMIT, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cabinet_size << " " << c.files_offset << " " << c.position << " " << c.length);
        EXPECT_EQ(candidate_fits(c.cabinet_size, c.files_offset, c.position, c.length), c.fits);
    }
}

TEST(FastSearch, AgreesWithThePlainStateMachine) {
    std::mt19937 random(20261222);
    const std::string alphabets[] = {"MSCF\x01\x00x", "MMMMSCF", "MSCF", "MSC\x00\xff", "MF"};
    const std::vector<std::vector<std::size_t>> splits = {{32768}, {1}, {2}, {3}, {7, 19, 20, 21}, {64}, {65, 3}};
    for (int round = 0; round < 400; ++round) {
        const std::string& alphabet = alphabets[round % 5];
        bytes data(1 + random() % 700);
        for (auto& byte : data)
            byte = random() % 4 == 0 ? static_cast<std::uint8_t>(random()) : static_cast<std::uint8_t>(alphabet[random() % alphabet.size()]);
        for (const auto& split : splits) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", first chunk " << split[0]);
            expect_same_as_plain(data, split);
        }
        std::vector<std::size_t> random_split;
        for (int k = 0; k < 8; ++k)
            random_split.push_back(1 + random() % 100);
        expect_same_as_plain(data, random_split);
    }
}

TEST(FastSearch, EveryFilterMeetsItsDefinition) {
    std::mt19937 random(128);
    std::vector<bytes> buffers;
    for (const std::size_t size : {1u, 2u, 3u, 4u, 5u, 19u, 63u, 64u, 66u, 67u, 68u, 127u, 128u, 130u, 131u, 132u,
                                   159u, 160u, 161u, 259u, 260u, 300u, 517u})
        buffers.push_back(signature_bytes(size, random));
    // One pair in filler at each place of three 128-byte rounds, and an 'M' alone at each of the
    // last three places, where the byte three on is past the end.
    const std::size_t length = 3 * 128 + 37;
    for (std::size_t at = 0; at < length; ++at) {
        bytes data(length, 'x');
        data[at] = 'M';
        if (at + 3 < length)
            data[at + 3] = 'F';
        buffers.push_back(data);
    }
    for (const candidate_filter& filter : candidate_filters()) {
        for (const bytes& data : buffers) {
            for (std::size_t from = 0; from <= data.size(); from += from < 140 ? 1 : 37) {
                const candidate_hit expected = first_candidate(data, from);
                const candidate_hit found = filter.find(data.data(), from, data.size());
                if (found != expected) {
                    ADD_FAILURE() << filter.name << " filter from " << from << " of " << data.size()
                                  << " bytes: " << found.at << " (run from " << found.run << "), expected "
                                  << expected.at << " (run from " << expected.run << ")";
                    break;
                }
            }
        }
    }
}

TEST(FastSearch, EveryFilterTellsWhereTheRunOfMsBegan) {
    // Runs of 'M's of every length up to 300, at every place of a 128-byte round, ending in an 'M'
    // with an 'F' three on, in a signature, or at the end of the bytes (where the last three bytes'
    // 'M's are hits), after filler or after "MS" pairs; looked at from before the run and from inside.
    const char* const endings[] = {"SCFxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", "xxF", "SCFx", "x", ""};
    const char* const leads[] = {"", "x", "MS", "MSMSMSMSMSx", "MxxM"};
    for (std::size_t length = 0; length <= 300; ++length) {
        for (std::size_t k = 0; k < std::size(endings); ++k) {
            const std::size_t place = (length * 37 + k * 11) % 128;
            std::string text(place, 'x');
            text += leads[length % std::size(leads)];
            const std::size_t run = text.size();
            text += std::string(length, 'M') + endings[k];
            const bytes data = from_text(text);
            for (const candidate_filter& filter : candidate_filters()) {
                for (const std::size_t from : {std::size_t(0), run, run + length / 2, run + length}) {
                    const candidate_hit expected = first_candidate(data, from);
                    const candidate_hit found = filter.find(data.data(), from, data.size());
                    ASSERT_EQ(found, expected) << filter.name << " filter, " << length << " 'M's at " << run
                                               << ", ending " << k << ", from " << from << ": " << found.at
                                               << " (run from " << found.run << "), expected " << expected.at
                                               << " (run from " << expected.run << ")";
                }
            }
            // The list: every hit after the first, with the run before it, not before where the list began.
            for (const std::size_t from : {std::size_t(0), run + length / 2}) {
                std::vector<listed_hit> list(data.size() + 1);
                const std::size_t count =
                    list_candidates(data.data(), find_candidate(data.data(), from, data.size()), data.size(), list.data(), list.size());
                std::vector<candidate_hit> expected, found;
                for (candidate_hit hit = first_candidate(data, from); hit.at < data.size();) {
                    expected.push_back(hit);
                    hit = first_candidate(data, hit.at + 1);
                    while (hit.run > from && data[hit.run - 1] == 'M')
                        --hit.run;
                }
                for (std::size_t c = 0; c < count; ++c)
                    found.push_back({list[c].at, list[c].run});
                ASSERT_EQ(found, expected) << length << " 'M's at " << run << ", ending " << k << ", from " << from;
            }
        }
    }
}

TEST(FastSearch, RunsOfMsBeforeAHit) {
    // The walk behind a run of 'M's of every length up to 300, at every place of a 128-byte round,
    // fed whole or in chunks whose boundaries fall inside the run and near its end: the hit is a
    // signature (found after an even run, used up after an odd one), an 'M' with an 'F' three on, or
    // the end of the bytes. Before the run: filler, "MS" pairs, or a run of 'M's and an 'S', where
    // the state at the run's start is not known without the bytes before it.
    bytes header = from_text("MSCF");
    append(header, bytes{0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 44, 0, 0, 0});
    const bytes endings[] = {bytes(header.begin() + 1, header.end()), from_text("xxF"), from_text("xxFSCF"), {}};
    const std::string leads[] = {"", "x", "MSMSMSMSMSMSMSMSMSMSMS", "MSMSMSMSMSMSMSMSMSMSMSx", std::string(40, 'M') + "S",
                                 std::string(41, 'M') + "S", "MxxM"};
    for (std::size_t length = 0; length <= 300; ++length) {
        for (std::size_t k = 0; k < std::size(endings); ++k) {
            const std::size_t place = (length * 37 + k * 29) % 128;
            bytes data = filler(place, 3);
            append(data, from_text(leads[(length + k) % std::size(leads)]));
            const std::size_t run = data.size();
            append(data, bytes(length, 'M'));
            append(data, endings[k]);
            append(data, bytes(length % 5, 'y'));
            SCOPED_TRACE(testing::Message() << length << " 'M's at " << run << ", ending " << k);
            expect_same_as_plain(data, {32768});
            expect_same_as_plain(data, {run + length / 2, 64});
            expect_same_as_plain(data, {run + length + (length % 3), 1, 128});
        }
    }
}

TEST(FastSearch, SignatureAtEveryPlaceOfARound) {
    // A real signature planted at each offset of a 128-byte round and at both ends, in bytes full of
    // near misses: found where the plain machine finds it, whatever the chunks.
    std::mt19937 random(20);
    bytes header = from_text("MSCF");
    append(header, bytes{0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0, 44, 0, 0, 0});
    const std::size_t length = 2 * 128 + 60;
    std::vector<std::size_t> places;
    for (std::size_t at = 128; at < 256; ++at)
        places.push_back(at);
    places.push_back(0);
    places.push_back(length - header.size());
    for (const std::size_t at : places) {
        SCOPED_TRACE(at);
        bytes data = signature_bytes(length, random);
        std::copy(header.begin(), header.end(), data.begin() + static_cast<std::ptrdiff_t>(at));
        if (at > 0)
            data[at - 1] = 'x';  // nothing before it that could use up its 'M'
        expect_same_as_plain(data, {32768});
        expect_same_as_plain(data, {64, 7});
    }
}

TEST(FastSearch, AdversarialBuffers) {
    bytes signature_runs;
    for (int k = 0; k < 50; ++k) {
        append(signature_runs, from_text("MSCF"));
        append(signature_runs, bytes(16, static_cast<std::uint8_t>(k % 3 == 0 ? 'M' : 0)));
    }
    const bytes cases[] = {
        bytes(300, 'M'),
        [] { bytes b(301, 'M'); b.back() = 'F'; return b; }(),
        from_text(std::string(99, 'M') + "SCF" + std::string(20, 'x')),  // an odd run: no signature
        from_text(std::string(100, 'M') + "SCF" + std::string(20, 'x')), // an even run: one
        from_text("MSMSCF" + std::string(20, 'y') + "MMSCF" + std::string(20, 'y')),
        from_text(std::string(40, 'x') + "MSCMSCF" + std::string(30, 'z')),
        from_text([] { std::string s; for (int k = 0; k < 30; ++k) s += "MSC"; return s + "FMSCF" + std::string(30, 'F'); }()),
        from_text([] { std::string s; for (int k = 0; k < 30; ++k) s += "MS"; return s + "CF" + std::string(30, 'F'); }()),
        signature_runs,
        // A signature inside the 19 bytes after an earlier one's start is part of that candidate.
        from_text("MSCF" "MSCF" "MSCF" "MSCF" "MSCF" "MSCF" "MSCF"),
    };
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        for (std::size_t first = 1; first <= 70; ++first) {
            SCOPED_TRACE(testing::Message() << "case " << k << ", chunks of " << first);
            expect_same_as_plain(cases[k], {first});
            expect_same_as_plain(cases[k], {first, 64 + first});
        }
        expect_same_as_plain(cases[k], {32768});
    }
}

TEST(Search, HeaderSplitAcrossTheChunkBoundary) {
    const bytes cabinet = build(small_cabinet());
    for (std::size_t in_first = 1; in_first <= 20; ++in_first) {
        SCOPED_TRACE(in_first);
        const std::size_t at = SEARCH_CHUNK_SIZE - in_first;
        bytes data = filler(at, 5);
        append(data, cabinet);
        append(data, filler(1000, 6));
        const tool_result run = run_tool(data);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(found_positions(run.out), std::vector<std::int64_t>{static_cast<std::int64_t>(at)});
        EXPECT_TRUE(has_line(run.out, "[New file at offset " + std::to_string(at + 44) + "]"));
        EXPECT_EQ(run.err, "");
    }
}

TEST(Search, WhereHeadersAreAndAreNotFound) {
    const bytes cabinet = build(small_cabinet());  // 83 bytes
    bytes rejected = from_text("MSCF");
    append(rejected, bytes(16, 0));  // cabinet_size 0: rejected
    bytes nested = [&] {
        test_cabinet outer = small_cabinet();
        outer.folders[0].blocks[0].data = cabinet;  // a whole cabinet inside the outer one's data
        return build(outer);
    }();
    const std::size_t near_end = SEARCH_CHUNK_SIZE - 8;
    bytes resume_before_chunk = filler(near_end, 9);
    {
        // The first header, 8 bytes before the end of the first chunk, declares a size of 4, so the
        // search resumes 4 bytes on, before the chunk in which that header's twentieth byte lies;
        // a second header starts there.
        bytes second = cabinet;
        put_u32(second, 4, 4);
        put_u32(second, 12, 0);
        append(resume_before_chunk, from_text("MSCF"));
        append(resume_before_chunk, second);
    }
    const struct {
        const char* what;
        bytes data;
        std::vector<std::int64_t> found;
    } cases[] = {
        {"shorter than a header", from_text("MSCF\x10\0\0\0"), {}},
        {"at the start", cabinet, {0}},
        {"MMSCF: the second M is used up", [&] { bytes b = from_text("M"); append(b, cabinet); return b; }(), {}},
        {"MMMSCF", [&] { bytes b = from_text("MM"); append(b, cabinet); return b; }(), {2}},
        // The byte that breaks a signature is used up, and only it: a cabinet right behind is found.
        {"M and a byte that is not S", [&] { bytes b = from_text("Mx"); append(b, cabinet); return b; }(), {2}},
        {"MS and a byte that is not C", [&] { bytes b = from_text("MSx"); append(b, cabinet); return b; }(), {3}},
        {"MSC and a byte that is not F", [&] { bytes b = from_text("MSCx"); append(b, cabinet); return b; }(), {4}},
        {"MSC and an M: used up", [&] { bytes b = from_text("MSC"); append(b, cabinet); return b; }(), {}},
        {"MSCM: the M that breaks it is used up, and only it",
         [&] { bytes b = from_text("MSCM"); append(b, cabinet); return b; }(), {4}},
        {"inside the 19 bytes after a rejected candidate",
         [&] { bytes b = from_text("MSCF"); append(b, cabinet); return b; }(), {}},
        {"20 bytes after a rejected candidate", [&] { bytes b = rejected; append(b, cabinet); return b; }(), {20}},
        {"back to back", [&] { bytes b = cabinet; append(b, cabinet); return b; }(), {0, 83}},
        {"inside another cabinet's extent", [&] { bytes b = nested; append(b, cabinet); return b; }(),
         {0, static_cast<std::int64_t>(nested.size())}},
        {"a few thousand bytes into the second chunk",
         [&] { bytes b = filler(SEARCH_CHUNK_SIZE + 3000, 4); append(b, cabinet); return b; }(),
         {static_cast<std::int64_t>(SEARCH_CHUNK_SIZE + 3000)}},
        {"resume before the current chunk", resume_before_chunk,
         {static_cast<std::int64_t>(near_end), static_cast<std::int64_t>(near_end + 4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const tool_result run = run_tool(c.data);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(found_positions(run.out), c.found) << run.out;
    }
}

TEST(Search, DeclaredEndJustPastTheEndOfTheFile) {
    for (const std::uint32_t past : {31u, 32u}) {
        SCOPED_TRACE(past);
        bytes data = filler(500, 2);
        bytes cabinet = build(small_cabinet());
        put_u32(cabinet, 8, static_cast<std::uint32_t>(cabinet.size()) + past);
        append(data, cabinet);
        const tool_result run = run_tool(data);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(found_positions(run.out), past == 31 ? std::vector<std::int64_t>{500} : std::vector<std::int64_t>{});
    }
}
