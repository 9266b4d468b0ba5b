// Runs the built cabdump binary and collects what it printed, for end-to-end tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cabinet_builder.h"
#include "driver/cabdump.h"
#include "output/text_listing.h"

struct tool_result {
    std::string out;   // standard output (both streams when merged)
    std::string err;   // standard error
    int status = -1;   // exit status, or 128 + signal number
};

struct run_options {
    bool merge_streams = false;   // standard error into the same pipe as standard output
    std::string stdout_path;      // send standard output to this file instead of a pipe
    std::string stdin_path;       // read standard input from this file (default /dev/null)
    bool stdin_pipe = false;      // give the tool an empty pipe as standard input
    std::vector<std::string> prefix;  // a command to run the tool under (for instance setpriv)
    // Standard output and standard error on one pseudo-terminal (in raw mode, so that line ends
    // stay LF), read into `out`. The test skips where there are no pseudo-terminals.
    bool terminal = false;
    bool errors_piped = false;    // with `terminal`: standard error to its own pipe, read into `err`
    // With `terminal`: standard output to a pipe (read into `out`) or to `stdout_path`, and standard
    // error alone on the terminal, read into `err`.
    bool output_off_terminal = false;
    unsigned short columns = 0;   // with `terminal`: the width it reports (0: none)
};

// Whether pseudo-terminals can be opened here.
bool have_pseudo_terminals();

// The binary under test: CABDUMP_TEST_BINARY if set, else the one built with the tests.
// CABDUMP_TEST_LAUNCHER, if set, is put in front of it (for instance "wine"); a cross build puts
// its emulator there by default.
std::vector<std::string> tool_command();
// cabdump-json: CABDUMP_TEST_JSON_BINARY if set, else the one beside CABDUMP_TEST_BINARY if that is
// set, else the one built with the tests; through the same launcher.
std::vector<std::string> json_command();
tool_result run_json_args(const std::vector<std::string>& arguments, const run_options& options = {});
// The tool built with the tests that draws its progress line from the search's first block on,
// through the same launcher.
std::vector<std::string> probe_command();
tool_result run_tool_args(const std::vector<std::string>& arguments, const run_options& options = {});
// Runs the shell script `script` (for instance a pipeline), in which "$@" is the tool, as every
// test starts it, with `arguments`.
tool_result run_tool_in_shell(const std::string& script, const std::vector<std::string>& arguments,
                              const run_options& options = {});
// Runs any command (its first word found on PATH) as run_tool_args runs the tool.
tool_result run_command(std::vector<std::string> command, const run_options& options = {});

// Whether this build runs under AddressSanitizer or ThreadSanitizer (the tool built with it too):
// they reserve address space of their own and take bus errors for their own.
bool sanitized_build();

// Whether the binary under test is a Windows build (CABDUMP_TEST_BINARY names an .exe, run through
// CABDUMP_TEST_LAUNCHER=wine): tests of POSIX-only inputs (/dev/null, named pipes) then skip.
bool foreign_binary();

// Output kept from one stream of a run; a fault that makes the tool print without end then fails
// its test on the time limit instead of filling the disk or the memory.
constexpr std::size_t OUTPUT_CAP = std::size_t(64) << 20;
void keep(std::string& text, const char* data, std::size_t size);

// Collects what this process writes to a file descriptor (1 or 2) from construction to finish().
class output_capture {
public:
    explicit output_capture(int fd);
    ~output_capture();
    output_capture(const output_capture&) = delete;
    output_capture& operator=(const output_capture&) = delete;
    std::string finish();

private:
    int fd_;
    int saved_ = -1;
    std::string text_;
    std::thread drain_;
};

// Runs the tool inside this process on `path` with the given settings and seams, capturing both
// output streams.
tool_result run_in_process(const std::string& path, const run_settings& settings = run_settings{},
                           const run_seams& seams = run_seams{});

// Writes `file` to a fresh temporary file and runs the tool on it.
tool_result run_tool(const bytes& file, const run_options& options = {});

// A path in this test process's own temporary folder, removed when the process ends.
std::string temp_path(const std::string& name);
void write_file(const std::string& path, const bytes& data);
std::string read_text_file(const std::string& path);

// One run's context over bytes in memory, as the driver would make it for a file of those bytes
// named `path`, with the input at `position` and both output streams kept in memory: the input's
// operations, the listing and the search run on it without a file or a process.
class memory_run {
public:
    explicit memory_run(const bytes& data, std::int64_t position = 0, const std::string& path = "memory.bin");
    ~memory_run();
    memory_run(const memory_run&) = delete;
    memory_run& operator=(const memory_run&) = delete;

    run_context& context() { return *run_; }
    // The run's findings go to `sink` (which writes to the kept standard output) instead of the text.
    void use(listing_sink& sink) {
        run_->sink = &sink;
        sink.begin_run(run_->output);
    }
    const std::string& path() const { return path_; }
    std::string out();  // written to standard output so far
    std::string err();  // written to standard error so far

private:
    class memory_bytes;
    std::string path_;
    std::unique_ptr<memory_bytes> bytes_;
    std::unique_ptr<run_context> run_;
    text_listing text_;
    char* out_text_ = nullptr;
    std::size_t out_size_ = 0;
    char* err_text_ = nullptr;
    std::size_t err_size_ = 0;
};

// Standard output without the banner line.
std::string body(const std::string& out);
// Whether `line` stands in `text` as a whole line.
bool has_line(const std::string& text, const std::string& line);
// The positions of the "Found cabinet header at offset" lines, in order.
std::vector<std::int64_t> found_positions(const std::string& out);
// Number of times `needle` occurs in `text`.
std::size_t count_of(const std::string& text, const std::string& needle);
