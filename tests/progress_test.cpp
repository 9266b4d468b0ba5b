// The progress line's text for each width.
#include <gtest/gtest.h>

#include "output/progress.h"

namespace {

constexpr std::int64_t KIB = 1024, MIB = KIB << 10, GIB = MIB << 10, TIB = GIB << 10;

}  // namespace

TEST(ProgressText, Forms) {
    const struct {
        std::int64_t position, length;
        double rate, left;
        int width;
        std::string text;
    } cases[] = {
        {0, 0, -1, -1, 80, "cabdump: 0 of 0 B (100%)"},
        {512, 1000, 100, 4.88, 80, "cabdump: 512 of 1000 B (51%), 100 B/s, 5 s left"},
        {1536, 10 * KIB, 2 * KIB, 4.2, 80, "cabdump: 1.5 of 10.0 KiB (15%), 2.0 KiB/s, 5 s left"},
        {3 * MIB, 12 * MIB, 1.5 * MIB, 6, 80, "cabdump: 3.0 of 12.0 MiB (25%), 1.5 MiB/s, 6 s left"},
        {0, MIB - 1, -1, -1, 80, "cabdump: 0.0 of 1.0 MiB (0%)"},       // 1023.999 KiB shows as MiB
        {MIB - 1, MIB, 1000, 0.001, 80, "cabdump: 1.0 of 1.0 MiB (99%), 1000 B/s, 1 s left"},  // 100% only at the end
        {4 * MIB, 4 * MIB, 700 * KIB, 0, 80, "cabdump: 4.0 of 4.0 MiB (100%), 700.0 KiB/s, 0 s left"},
        {MIB, 4 * MIB, -1, -1, 80, "cabdump: 1.0 of 4.0 MiB (25%)"},    // rate not known yet
        {MIB, 4 * MIB, 1000, -1, 80, "cabdump: 1.0 of 4.0 MiB (25%), 1000 B/s"},
        {GIB, 4 * GIB, 1, 125, 80, "cabdump: 1.0 of 4.0 GiB (25%), 1 B/s, 2 min 5 s left"},
        {TIB, 3 * TIB, 512 * MIB, 4096, 80, "cabdump: 1.0 of 3.0 TiB (33%), 512.0 MiB/s, 1 h 8 min left"},
        {TIB, 4096 * TIB, -1, -1, 80, "cabdump: 1.0 of 4096.0 TiB (0%)"},
        // The example of a terminal at each width: the longest form shorter than the width.
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 80, "cabdump: 12.3 of 20.0 GiB (61%), 1.4 GiB/s, 6 s left"},
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 53, "cabdump: 12.3 of 20.0 GiB (61%), 1.4 GiB/s, 6 s left"},
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 52, "cabdump: 12.3 of 20.0 GiB (61%), 1.4 GiB/s"},
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 40, "cabdump: 12.3 of 20.0 GiB (61%)"},
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 20, "cabdump: 61%"},
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 10, "61%"},
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 3, ""},
        {GIB, 20 * GIB, 1.4 * GIB, 6, 3, "5%"},
        {GIB * 123 / 10, 20 * GIB, 1.4 * GIB, 6, 0, "cabdump: 12.3 of 20.0 GiB (61%), 1.4 GiB/s, 6 s left"},  // unknown: 80
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " at width " + std::to_string(c.width));
        EXPECT_EQ(format_progress(c.position, c.length, c.rate, c.left, c.width), c.text);
    }
}
