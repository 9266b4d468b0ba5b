// The sample cabinet cut at every length: the tool never fails, and reports at most once.
#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "run_tool.h"

TEST(Truncation, SampleCutAtEveryLength) {
    const bytes sample = build(sample_cabinet());
    const std::string path = temp_path("truncated.cab");
    for (std::size_t length = 0; length <= sample.size(); ++length) {
        SCOPED_TRACE(length);
        write_file(path, bytes(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(length)));
        const tool_result run = run_tool_args({path});
        ASSERT_EQ(run.status, 0) << run.err;
        // One cabinet in the file: one failure report at most, and only a report.
        EXPECT_LE(count_of(run.err, "\n"), 1u) << run.err;
        if (!run.err.empty()) {
            EXPECT_EQ(run.err, path + ": unexpected end of file\n");
        }
        // The header is accepted once the declared end lies less than 32 bytes past the end.
        EXPECT_EQ(count_of(run.out, "Found cabinet header"), length + 31 >= sample.size() && length >= 20 ? 1u : 0u);
    }
}
