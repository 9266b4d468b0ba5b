// The bus error guard of mapped files: a page lost under a mapping reads as zeros and marks the
// mapping, however often and on whichever thread it happens, with the signal blocked or not; a bus
// error that is not such a fault ends the process as it would without the guard.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

volatile sig_atomic_t earlier_calls = 0;
void earlier_handler(int, siginfo_t* info, void*) {
    if (info->si_code > 0)
        _exit(5);  // a fault in the guarded mapping, which the guard should have taken
    earlier_calls = earlier_calls + 1;
    errno = EIO;  // as careless handlers do
}

// The handler from before the guard, installed as a test's program would have.
void install_earlier_handler() {
    struct sigaction action {};
    action.sa_sigaction = earlier_handler;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

TEST(FaultGuardDeathTest, ActionsFromBeforeTheGuardStay) {
    if (sanitized_build())
        GTEST_SKIP() << "the sanitizers take bus errors for their own";
#ifdef CABDUMP_DEFAULT_LAUNCHER
    GTEST_SKIP() << "an emulator, which runs these tests too, has signals of its own";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, the guard not yet installed
    // A handler installed before the guard is called for every bus error sent, and the guard stays
    // for a page lost later.
    const auto chained_every_time = [] {
        install_earlier_handler();
        mapped_file file("chained.bin", 1);
        for (int k = 0; k < 3; ++k)
            kill(getpid(), SIGBUS);
        if (earlier_calls != 3)
            std::_Exit(2);
        if (file.at(0) != 'x' || truncate(file.path.c_str(), 0) != 0)
            std::_Exit(3);
        std::_Exit(file.at(0) == 0 && mapping_faulted(file.mapping) && earlier_calls == 3 ? 0 : 4);
    };
    EXPECT_EXIT(chained_every_time(), testing::ExitedWithCode(0), "");
    // What the interrupted code had in errno is what it finds after the handlers ran.
    const auto errno_kept = [] {
        install_earlier_handler();
        mapped_file file("errno.bin", 1);
        errno = ENOENT;
        raise(SIGBUS);
        std::_Exit(earlier_calls == 1 && errno == ENOENT ? 0 : 2);
    };
    EXPECT_EXIT(errno_kept(), testing::ExitedWithCode(0), "");
    // Ignored before the guard: a blocking read it lands in goes on, as it did without the guard,
    // and does not fail with EINTR.
    const auto restarted = [] {
        signal(SIGBUS, SIG_IGN);
        mapped_file file("restart.bin", 1);
        int ends[2];
        if (pipe(ends) != 0)
            std::_Exit(2);
        const pthread_t reading = pthread_self();
        std::thread sender([&] {
            usleep(50 * 1000);  // for the read to block
            pthread_kill(reading, SIGBUS);
            usleep(50 * 1000);
            const char byte = 'b';
            if (write(ends[1], &byte, 1) != 1)
                std::_Exit(3);
        });
        char got = 0;
        const ssize_t n = read(ends[0], &got, 1);
        sender.join();
        std::_Exit(n == 1 && got == 'b' ? 0 : 4);
    };
    EXPECT_EXIT(restarted(), testing::ExitedWithCode(0), "");
}

#endif
