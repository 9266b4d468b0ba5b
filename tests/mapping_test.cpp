// The bus error guard of mapped files: a page lost under a mapping reads as zeros and marks the
// mapping, however often and on whichever thread it happens, with the signal blocked or not; a bus
// error that is not such a fault ends the process as it would without the guard.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "platform/mapping.h"
#include "run_tool.h"

#ifdef CABDUMP_MAPPING

namespace {

constexpr std::size_t PAGE = 4096;

// A mapped file of `pages` pages of 'x', open for the test to cut.
struct mapped_file {
    std::string path;
    file_mapping mapping;
    int descriptor = -1;
    mapped_file(const std::string& name, std::size_t pages) : path(temp_path(name)) {
        write_file(path, bytes(pages * PAGE, 'x'));
        descriptor = open(path.c_str(), O_RDONLY);
        EXPECT_GE(descriptor, 0);
        EXPECT_TRUE(map_file(descriptor, static_cast<std::int64_t>(pages * PAGE), mapping));
    }
    ~mapped_file() {
        unmap_file(mapping);
        close(descriptor);
    }
    unsigned char at(std::size_t offset) const {
        return static_cast<const volatile unsigned char*>(mapping.bytes)[offset];
    }
};

}  // namespace

TEST(FaultGuard, LostPagesReadAsZerosAndMarkTheMapping) {
#ifdef CABDUMP_DEFAULT_LAUNCHER
    GTEST_SKIP() << "an emulator, which runs these tests too, passes on no bus error a program can recover from";
#endif
    for (const bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "bus error blocked in the mask" : "bus error not blocked");
        sigset_t bus_error, before;
        sigemptyset(&bus_error);
        sigaddset(&bus_error, SIGBUS);
        pthread_sigmask(blocked ? SIG_BLOCK : SIG_SETMASK, blocked ? &bus_error : nullptr, &before);
        {
            mapped_file file("guarded.bin", 8);
            EXPECT_EQ(file.at(5 * PAGE), 'x');
            EXPECT_FALSE(mapping_faulted(file.mapping));
            ASSERT_EQ(truncate(file.path.c_str(), static_cast<off_t>(2 * PAGE)), 0);
            EXPECT_EQ(file.at(PAGE + 7), 'x');  // still in the file
            EXPECT_EQ(file.at(5 * PAGE), 0);
            EXPECT_TRUE(mapping_faulted(file.mapping));
            EXPECT_EQ(file.at(8 * PAGE - 1), 0);  // zeros to the end, from the one fault
            // Cut again, further down: this thread's second fault, on another thread a third.
            ASSERT_EQ(truncate(file.path.c_str(), 0), 0);
            EXPECT_EQ(file.at(PAGE), 0);
            unsigned char seen = 1;
            std::thread([&] { seen = file.at(0); }).join();
            EXPECT_EQ(seen, 0);
        }
        {
            // A new mapping starts unmarked.
            mapped_file file("guarded-again.bin", 2);
            EXPECT_FALSE(mapping_faulted(file.mapping));
            ASSERT_EQ(truncate(file.path.c_str(), 0), 0);
            EXPECT_EQ(file.at(PAGE), 0);
            EXPECT_TRUE(mapping_faulted(file.mapping));
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
}

TEST(FaultGuardDeathTest, BusErrorSentByAnotherProcessEndsTheProcess) {
    if (sanitized_build())
        GTEST_SKIP() << "the sanitizers take bus errors for their own";
#ifdef CABDUMP_DEFAULT_LAUNCHER
    GTEST_SKIP() << "an emulator, which runs these tests too, has signals of its own";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, the guard not yet installed
    const auto sent_while_guarded = [] {
        mapped_file file("sent.bin", 1);
        kill(getpid(), SIGBUS);
        std::_Exit(0);
    };
    EXPECT_EXIT(sent_while_guarded(), testing::KilledBySignal(SIGBUS), "");
    // Ignored before the guard came: ignored still, as without it, and the guard stays for a page
    // lost later.
    const auto sent_while_ignored = [] {
        signal(SIGBUS, SIG_IGN);
        mapped_file file("ignored.bin", 1);
        kill(getpid(), SIGBUS);
        if (file.at(0) != 'x' || truncate(file.path.c_str(), 0) != 0)
            std::_Exit(2);
        std::_Exit(file.at(0) == 0 && mapping_faulted(file.mapping) ? 0 : 3);
    };
    EXPECT_EXIT(sent_while_ignored(), testing::ExitedWithCode(0), "");
}

#endif
