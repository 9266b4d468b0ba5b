// The command line, opening and measuring the input, failure reports and the exit status.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "cabinet_builder.h"
#include "driver/cabdump.h"
#include "run_tool.h"

namespace {

const std::string BANNER = "cabdump " CABDUMP_VERSION " - Microsoft Cabinet structure lister\n";

std::string examining(const std::string& path, long long length) {
    return "Examining file \"" + path + "\" (" + std::to_string(length) + " bytes)...\n";
}

}  // namespace

TEST(Driver, NoArgumentPrintsUsage) {
    const tool_result run = run_tool_args({});
    EXPECT_EQ(run.status, 1);
    if (foreign_binary()) {
        EXPECT_TRUE(run.out.starts_with(BANNER + "Usage: ")) << run.out;  // the name as that system gives it
        EXPECT_TRUE(run.out.ends_with(" <file.cab>\n")) << run.out;
    } else {
        EXPECT_EQ(run.out, BANNER + "Usage: " CABDUMP_BINARY " <file.cab>\n");
    }
    EXPECT_EQ(run.err, "");
}

TEST(Driver, UsageWithoutAnInvocationName) {
    char empty[] = "";
    char* none[] = {nullptr};
    char* unnamed[] = {empty, nullptr};
    for (const auto& [argc, argv] : {std::pair{0, none}, std::pair{1, unnamed}}) {
        output_capture out(STDOUT_FILENO);
        EXPECT_EQ(run_cabdump(argc, argv), 1);
        EXPECT_EQ(out.finish(), BANNER + "Usage: cabdump <file.cab>\n");
    }
}

TEST(Driver, OnlyTheFirstArgumentIsExamined) {
    const std::string path = temp_path("first.bin");
    write_file(path, bytes(10, 'x'));
    const tool_result run = run_tool_args({path, "/no/such/second", "--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, BANNER + examining(path, 10));
    EXPECT_EQ(run.err, "");
}

TEST(Driver, OptionLikeArgumentsArePaths) {
    for (const char* name : {"-", "--help", "--version"}) {
        SCOPED_TRACE(name);
        const tool_result run = run_tool_args({name});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, BANNER);
        EXPECT_EQ(run.err, std::string(name) + ": " + std::strerror(ENOENT) + "\n");
    }
}

TEST(Driver, InputsThatCannotBeExamined) {
    const std::string directory = temp_path("a-directory");
    std::filesystem::create_directory(directory);
    const std::string fifo = temp_path("a-fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = temp_path("a-link-to-a-fifo");
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    // A socket in the file system (where its path fits in an address): the system refuses to open it.
    const std::string socket_path = temp_path("a-socket");
    const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const bool have_socket = socket_path.size() < sizeof address.sun_path;
    if (have_socket) {
        std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
        ASSERT_EQ(bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    }
    const struct {
        std::string path;
        std::string report;
    } cases[] = {
        {"/no/such/file.cab", "/no/such/file.cab: " + std::string(std::strerror(ENOENT)) + "\n"},
        {directory, directory + ": " + std::strerror(EISDIR) + "\n"},
        // A pipe with no writer: opening it would block for ever; it is refused unopened.
        {fifo, fifo + ": " + std::strerror(ESPIPE) + "\n"},
        {link, link + ": " + std::strerror(ESPIPE) + "\n"},
#if defined(__linux__)
        {socket_path, socket_path + ": " + std::strerror(ENXIO) + "\n"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if ((c.path == fifo || c.path == link || c.path == socket_path) && foreign_binary())
            continue;  // no named pipes or sockets on that system
        if (c.path == socket_path && !have_socket)
            continue;
        const tool_result run = run_tool_args({c.path});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, BANNER);
        EXPECT_EQ(run.err, c.report);
    }
    close(listening);
}

TEST(Driver, StandardInputAsAPipeCannotBeMeasured) {
    if (foreign_binary())
        GTEST_SKIP() << "POSIX special files";
    run_options options;
    options.stdin_pipe = true;
    const tool_result run = run_tool_args({"/dev/stdin"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, BANNER);
    EXPECT_EQ(run.err, "/dev/stdin: " + std::string(std::strerror(ESPIPE)) + "\n");
}

TEST(Driver, UnreadableFileIsReported) {
    if (foreign_binary())
        GTEST_SKIP() << "POSIX special files";
    // Root reads any file, so as root the tool runs as the unprivileged user "nobody".
    run_options options;
    if (geteuid() == 0) {
        if (access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "running as root without setpriv to drop privileges";
        options.prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    const std::string folder = temp_path("unreadable");
    std::filesystem::create_directory(folder);
    chmod(temp_path("").c_str(), 0711);  // the folders can be passed through, the file not read
    chmod(folder.c_str(), 0711);
    const std::string path = folder + "/unreadable.bin";
    write_file(path, bytes(40, 0));
    chmod(path.c_str(), 0);
    const tool_result run = run_tool_args({path}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, BANNER);
    EXPECT_EQ(run.err, path + ": " + std::strerror(EACCES) + "\n");
}

TEST(Driver, EmptyInputs) {
    const std::string empty = temp_path("empty.bin");
    write_file(empty, bytes());
    for (const std::string& path : {empty, std::string("/dev/null")}) {
        SCOPED_TRACE(path);
        if (path == "/dev/null" && foreign_binary())
            continue;
        const tool_result run = run_tool_args({path});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, BANNER + examining(path, 0));
        EXPECT_EQ(run.err, "");
    }
}

TEST(Driver, FileWithoutCabinets) {
    const bytes data = filler(100000, 3);
    const std::string path = temp_path("nocab.bin");
    write_file(path, data);
    const tool_result run = run_tool_args({path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, BANNER + examining(path, 100000));
    EXPECT_EQ(run.err, "");
}

TEST(Driver, WriteErrorOnStandardOutput) {
    if (foreign_binary())
        GTEST_SKIP() << "POSIX special files";
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    run_options options;
    options.stdout_path = "/dev/full";
    const tool_result run = run_tool(build(small_cabinet()), options);
    // The reason is that of the first flush that failed, not of a later one that found the buffer
    // empty and succeeded.
    const std::string full = "cabdump: write error: " + std::string(std::strerror(ENOSPC)) + "\n";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, full);

    // The report of a failed open keeps its own reason although the flush before it fails.
    const tool_result missing = run_tool_args({"/no/such/file.cab"}, options);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "/no/such/file.cab: " + std::string(std::strerror(ENOENT)) + "\n" + full);
}

TEST(Driver, ReportsFollowTheLinesBeforeThemOnASharedStream) {
    // Two cabinets whose listings each end in a failed read. On one stream, each report must stand
    // right after the last line its cabinet printed.
    bytes data = cabinet_reading_past_its_end();
    bytes second = build(small_cabinet());
    put_u16(second, 26, 3);               // three folders, the file ending 4 bytes into the first
    second.resize(40);
    put_u32(second, 8, 40 + 31);          // declared end 31 bytes past the end of the file
    append(data, second);
    const std::string path = temp_path("two-reports.bin");
    write_file(path, data);
    run_options options;
    options.merge_streams = true;
    const tool_result run = run_tool_args({path}, options);
    EXPECT_EQ(run.status, 0);
    const std::string report = path + ": unexpected end of file\n";
    const std::string first_end = "Block      0: offset           70 / csum 12345678 / c=60000 / u=    5 INVALID\n" +
                                  report + "Found cabinet header at offset 83\n";
    EXPECT_NE(run.out.find(first_end), std::string::npos) << run.out;
    const std::string second_end = "\n[New folder at offset 123]\n"
                                   "Offset of folder       = 153\n"
                                   "Num. blocks in folder  = 0\n"
                                   "Compression type       = 0x0000 [stored]\n" +
                                   report;
    ASSERT_GE(run.out.size(), second_end.size());
    EXPECT_EQ(run.out.substr(run.out.size() - second_end.size()), second_end) << run.out;
    EXPECT_EQ(count_of(run.out, report), 2u);
}

TEST(Driver, FileShorterThanItsMeasuredLength) {
    // Some files under /sys measure a page but read a few bytes: the search's read runs out of file,
    // is reported, and the run ends with status 1, the rest of the file unexamined.
    const std::string path = "/sys/devices/system/cpu/online";
    struct stat info {};
    if (foreign_binary() || stat(path.c_str(), &info) != 0 || info.st_size <= static_cast<off_t>(read_text_file(path).size()))
        GTEST_SKIP() << "no file here that reads shorter than it measures";
    const tool_result run = run_tool_args({path});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, BANNER + examining(path, info.st_size));
    EXPECT_EQ(run.err, path + ": unexpected end of file\n");
}

TEST(Driver, FilesLargerThan2And4GiB) {
    // Sparse files with a cabinet just past 2 GiB (beyond a signed 32-bit position) and just past
    // 4 GiB (beyond an unsigned one): the lengths and positions printed in full.
    for (const long long cabinet_at : {(1LL << 31) + 4096, (1LL << 32) + 4096}) {
        SCOPED_TRACE(cabinet_at);
        const std::string path = temp_path("sparse.bin");
        const bytes cabinet = build(small_cabinet());
        {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, cabinet.data(), cabinet.size(), cabinet_at), static_cast<ssize_t>(cabinet.size()));
            ASSERT_EQ(ftruncate(fd, cabinet_at + 100000), 0);
            close(fd);
        }
        const tool_result run = run_tool_args({path});
        std::filesystem::remove(path);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(has_line(run.out, "Examining file \"" + path + "\" (" + std::to_string(cabinet_at + 100000) + " bytes)..."));
        EXPECT_TRUE(has_line(run.out, "Found cabinet header at offset " + std::to_string(cabinet_at))) << run.out;
        EXPECT_TRUE(has_line(run.out, "Offset of files        = " + std::to_string(cabinet_at + 44)));
        EXPECT_TRUE(has_line(run.out, "[New file at offset " + std::to_string(cabinet_at + 44) + "]"));
        EXPECT_TRUE(has_line(run.out, "Block      0: offset   " + std::to_string(cabinet_at + 70) +
                                          " / csum 12345678 / c=    5 / u=    5"));
    }
}

TEST(Driver, PipelineClosedEarlyEndsQuietly) {
    // `cabdump FILE | head` must end without an error message: the closed pipe ends the tool
    // through SIGPIPE, as it does any filter.
    if (foreign_binary())
        GTEST_SKIP() << "POSIX pipeline";
    test_cabinet cabinet = small_cabinet();
    const test_file file = cabinet.files[0];  // a copy: assign() must not be handed its own element
    cabinet.files.assign(20000, file);        // about 5 MB of listing
    const std::string path = temp_path("long-listing.cab");
    write_file(path, build(cabinet));
    // The tool as every test starts it (through the launcher, if any), at the head of a pipeline.
    const tool_result run = run_tool_in_shell("\"$@\" | head -n 5", {path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(count_of(run.out, "\n"), 5u);
    EXPECT_EQ(run.err, "");
}

TEST(Driver, PipelineClosedEarlyWithSigpipeIgnored) {
    // Where SIGPIPE is ignored, the closed pipe is a write error like any other: one report, with
    // the reason of the flush that failed, and status 1. Here an earlier flush succeeded (before a
    // report on a truncated cabinet), while errno still held what an earlier call had left there.
    if (foreign_binary())
        GTEST_SKIP() << "POSIX pipeline";
    bytes data = cabinet_reading_past_its_end();
    append(data, header_run(1, 40, 40, 36, 65535));  // declares 40 bytes, but 65535 folders: a long listing
    append(data, bytes(50000, 0));
    const std::string path = temp_path("report-then-long-listing.bin");
    write_file(path, data);
    const tool_result run =
        run_tool_in_shell("trap '' PIPE; { \"$@\"; echo \"status $?\" >&2; } | head -n 100 >/dev/null", {path});
    // The first cabinet's listing ends at the end of the file; the second's, which would too, ends
    // at the first write after the pipe closed, without a report.
    const std::string report = path + ": unexpected end of file\n";
    EXPECT_EQ(run.err, report + "cabdump: write error: " + std::strerror(EPIPE) + "\nstatus 1\n");
}

TEST(Driver, PathWithCharactersOutsideAnyCodePage) {
    // Greek and Chinese in one name: on Windows no ANSI code page holds both, so the path must be
    // opened as UTF-16 and printed as UTF-8.
    const std::string path = temp_path("\xCE\xBA\xCE\xB1\xCE\xB2-\xE6\x96\x87\xE4\xBB\xB6.cab");
    write_file(path, build(small_cabinet()));
    const tool_result run = run_tool_args({path});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(has_line(run.out, "Examining file \"" + path + "\" (83 bytes)...")) << run.out;
    EXPECT_TRUE(has_line(run.out, "Found cabinet header at offset 0"));
}
