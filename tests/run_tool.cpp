// Spawns the tool with pipes on both output streams and reads them until it exits.
#include "run_tool.h"

#include "driver/cabdump.h"
#include "input/input_file.h"
#include "platform/platform.h"


#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

// Runs the program under test for the test cases, either as a child process or inside the test
// process with its streams kept in memory. For a child, the command is put together from
// environment variables with compiled-in defaults, and run_command() spawns it, drains its output
// and error streams together and returns both texts with the exit status. Pseudo-terminals can
// stand in for one of the pipes. Text gathered from pipes and cookie streams goes through keep(),
// which limits its size while the reading goes on. Input files are written to one temporary folder
// that lasts as long as the test process.
extern char** environ;

namespace {

struct temp_folder {
    std::string path;
    temp_folder() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp() replaces the X characters in place, so the
        // pattern must be a writable string, and it holds the real path afterwards.
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/cabdump-test-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~temp_folder() {
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// The folder is made on the first call and removed when the static object is destroyed at normal
// exit. A process killed by a signal leaves it behind.
const std::string& folder() {
    static temp_folder instance;
    return instance.path;
}

// Splits at white space and knows no quoting, so a launcher word cannot contain a space. Blank
// text gives no words at all.
std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

}  // namespace

// Bytes beyond the cap are dropped without an error: with 10 bytes of room and 30 arriving, the
// first 10 are kept. The size test comes first so that the subtraction cannot wrap. Callers go on
// reading past the cap, or the writer would block on a full pipe.
void keep(std::string& text, const char* data, std::size_t size) {
    if (text.size() < OUTPUT_CAP)
        text.append(data, std::min(size, OUTPUT_CAP - text.size()));
}

// Builds the path without creating the file, though the first call creates the folder. Equal names
// give equal paths.
std::string temp_path(const std::string& name) {
    return folder() + "/" + name;
}

void write_file(const std::string& path, const bytes& data) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr)
        throw std::runtime_error("cannot write " + path);
    if (!data.empty())
        std::fwrite(data.data(), 1, data.size(), out);
    std::fclose(out);
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string read_text_file(const std::string& path) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr)
        return std::string();
    std::string text;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
        text.append(chunk, got);
    std::fclose(in);
    return text;
}

namespace {

// A pseudo-terminal: the controlling side read by the test, the other side's name for the tool.
struct pseudo_terminal {
    // A value of -1 means that no descriptor is held. The destructor closes whatever is not -1, so
    // code that takes a descriptor over or closes it must store -1 here.
    int master = -1;
    int slave = -1;  // held open until the tool has opened it, so that its settings stay
    std::string slave_name;
    // With 0 columns the terminal reports a size of 0 by 0, and otherwise 24 rows of the given
    // width. After a failure the descriptors opened so far stay in the object and are closed by
    // the destructor.
    bool open(unsigned short columns = 0) {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr)
            return false;
        slave_name = ptsname(master);
        slave = ::open(slave_name.c_str(), O_RDWR | O_NOCTTY);
        termios settings{};
        if (slave < 0 || tcgetattr(slave, &settings) != 0)
            return false;
        settings.c_oflag &= ~tcflag_t(OPOST);  // no LF to CR LF
        settings.c_lflag &= ~tcflag_t(ECHO | ICANON);
        winsize size{};
        size.ws_col = columns;
        size.ws_row = columns != 0 ? 24 : 0;
        return tcsetattr(slave, TCSANOW, &settings) == 0 && ioctl(slave, TIOCSWINSZ, &size) == 0;
    }
    ~pseudo_terminal() {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
};

}  // namespace

// Opens a terminal and drops it again, so tests can find out beforehand whether run_command()
// could get one.
bool have_pseudo_terminals() {
    pseudo_terminal probe;
    return probe.open();
}

namespace {

std::vector<std::string> launcher_words() {
#ifdef CABDUMP_DEFAULT_LAUNCHER
    const char* launcher = CABDUMP_DEFAULT_LAUNCHER;
#else
    const char* launcher = "";
#endif
    // A variable that is set but empty still replaces the default, which makes it possible to run
    // without any launcher. The variables that choose a binary work differently: there, empty
    // counts as unset.
    if (const char* chosen = std::getenv("CABDUMP_TEST_LAUNCHER"); chosen != nullptr)
        launcher = chosen;
    return split_words(launcher);
}

}  // namespace

std::vector<std::string> tool_command() {
    std::vector<std::string> command = launcher_words();
    const char* binary = std::getenv("CABDUMP_TEST_BINARY");
    command.push_back(binary != nullptr && *binary != '\0' ? binary : CABDUMP_BINARY);
    return command;
}

// Looks in three places in turn: the variable for this program, then the folder of the chosen text
// program, then the compiled-in path.
std::vector<std::string> json_command() {
    std::vector<std::string> command = launcher_words();
    const char* binary = std::getenv("CABDUMP_TEST_JSON_BINARY");
    if (binary != nullptr && *binary != '\0') {
        command.push_back(binary);
        return command;
    }
    // Beside the text program under test, when that is chosen (a Windows build under wine).
    const char* text = std::getenv("CABDUMP_TEST_BINARY");
    if (text != nullptr && *text != '\0') {
        std::filesystem::path path = text;
        // The extension is carried over, so "/x/cabdump.exe" leads to "/x/cabdump-json.exe".
        path.replace_filename("cabdump-json" + path.extension().string());
        command.push_back(path.string());
        return command;
    }
    command.push_back(CABDUMP_JSON_BINARY);
    return command;
}

tool_result run_json_args(const std::vector<std::string>& arguments, const run_options& options) {
    std::vector<std::string> command = options.prefix;
    const std::vector<std::string> tool = json_command();
    command.insert(command.end(), tool.begin(), tool.end());
    command.insert(command.end(), arguments.begin(), arguments.end());
    run_options rest = options;
    // The prefix is already at the front of the command, and run_command() inserts options.prefix
    // itself, so it would appear twice if it were not cleared here.
    rest.prefix.clear();
    return run_command(command, rest);
}

std::vector<std::string> probe_command() {
    std::vector<std::string> command = launcher_words();
    command.push_back(CABDUMP_PROGRESS_PROBE);
    return command;
}

// The resulting order is prefix, launcher, binary, arguments, so a prefix program wraps the
// launcher too.
tool_result run_tool_args(const std::vector<std::string>& arguments, const run_options& options) {
    std::vector<std::string> command = options.prefix;
    const std::vector<std::string> tool = tool_command();
    command.insert(command.end(), tool.begin(), tool.end());
    command.insert(command.end(), arguments.begin(), arguments.end());
    run_options rest = options;
    rest.prefix.clear();
    return run_command(command, rest);
}

tool_result run_tool_in_shell(const std::string& script, const std::vector<std::string>& arguments,
                              const run_options& options) {
    // The last "sh" becomes $0 of the script, so the tool's command and its arguments are "$@".
    // The prefix stays in the options and is put before /bin/sh by run_command().
    std::vector<std::string> command = {"/bin/sh", "-c", script, "sh"};
    const std::vector<std::string> tool = tool_command();
    command.insert(command.end(), tool.begin(), tool.end());
    command.insert(command.end(), arguments.begin(), arguments.end());
    return run_command(command, options);
}

// The command is taken by value because the prefix is inserted into it and argv later points into
// its strings.
tool_result run_command(std::vector<std::string> command, const run_options& options) {
    command.insert(command.begin(), options.prefix.begin(), options.prefix.end());

    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Nothing is written to this pipe, and its writing end stays open until both output streams
    // have ended. The child therefore finds an input that neither delivers data nor ends, and one
    // that waits for its end would not finish.
    if (options.stdin_pipe) {
        if (pipe(in_pipe) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    } else {
        const std::string in = options.stdin_path.empty() ? "/dev/null" : options.stdin_path;
        posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    }
    pseudo_terminal terminal;
    // With a terminal, exactly one of two layouts applies: standard output is on it, or, with
    // output_off_terminal, standard error is.
    const bool output_at_terminal = options.terminal && !options.output_off_terminal;
    if (options.terminal && !terminal.open(options.columns))
        throw std::runtime_error("no pseudo-terminal");
    if (output_at_terminal)
        posix_spawn_file_actions_addopen(&actions, 1, terminal.slave_name.c_str(), O_RDWR | O_NOCTTY, 0);
    else if (!options.stdout_path.empty())
        posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    else
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    // File actions run in the order they were added, so descriptor 1 is already the terminal when
    // it is copied to 2 here.
    if (options.terminal && options.output_off_terminal)
        posix_spawn_file_actions_addopen(&actions, 2, terminal.slave_name.c_str(), O_RDWR | O_NOCTTY, 0);
    else if (output_at_terminal && !options.errors_piped)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_adddup2(&actions, options.merge_streams ? out_pipe[1] : err_pipe[1], 2);
    // The child keeps just the copies at 0, 1 and 2. A leftover writing end in it would do no harm
    // to its own output, but a leftover end of the input pipe would keep that pipe open from the
    // child's side.
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]})
        if (fd >= 0)
            posix_spawn_file_actions_addclose(&actions, fd);

    // The pointers refer to the strings in `command`, which must not change from here until the
    // spawn.
    std::vector<char*> argv;
    for (std::string& word : command)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A name without a slash is looked up in PATH. The error number is the return value, not
    // errno, and is examined after the pipe ends have been closed.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its writing ends, or the reads below would not see the end of the
    // stream after the child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (in_pipe[0] >= 0)
        close(in_pipe[0]);
    if (spawned != 0)
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned));

    tool_result result;
    if (options.terminal) {
        // The tool's side is the only one left open: reading ends (EIO) when the tool has gone.
        close(terminal.slave);
        terminal.slave = -1;
        // The terminal's controlling side takes the place of the pipe it stands in for, so the
        // loop below treats both alike. Setting master to -1 hands the descriptor to that loop,
        // which closes it.
        int& replaced = output_at_terminal ? out_pipe[0] : err_pipe[0];
        close(replaced);
        replaced = terminal.master;
        terminal.master = -1;
        // Both streams arrive through the terminal here, so all text ends up in result.out and the
        // error pipe is dropped.
        if (output_at_terminal && !options.errors_piped) {
            close(err_pipe[0]);
            err_pipe[0] = -1;
        }
    }
    // poll() skips entries with a negative descriptor, which is how a dropped or finished stream
    // is left out.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = err_pipe[0] >= 0 ? 2 : 1;
    char chunk[65536];
    while (open_count > 0) {
        // Both streams are waited for together and without a time limit. Reading one to its end
        // first could block the child on the other once that pipe is full.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            // A hang-up also leads to a read, because bytes may still be waiting after the writer
            // has gone.
            if (fds[k].fd < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;
            const ssize_t got = read(fds[k].fd, chunk, sizeof chunk);
            if (got > 0) {
                keep(*sinks[k], chunk, static_cast<std::size_t>(got));
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else {
                // End of file and read errors finish the stream in the same way, which covers the
                // EIO of a pseudo-terminal.
                close(fds[k].fd);
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    if (in_pipe[1] >= 0)
        close(in_pipe[1]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is given as a shell would give it: signal 9 becomes 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// GCC announces its sanitizers with macros, Clang through __has_feature. That test is nested
// because a compiler without __has_feature could not parse it in the same condition.
bool sanitized_build() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Judges by the name's ending alone, in lower case, and just for a binary chosen by the variable.
bool foreign_binary() {
    const char* binary = std::getenv("CABDUMP_TEST_BINARY");
    return binary != nullptr && std::string(binary).ends_with(".exe");
}

output_capture::output_capture(int fd) : fd_(fd) {
    // Text already buffered in stdio is flushed first, so that it goes to the old destination and
    // not into the capture.
    std::fflush(nullptr);
    int ends[2];
    if (pipe(ends) != 0)
        throw std::runtime_error("pipe failed");
    saved_ = dup(fd);
    dup2(ends[1], fd);
    // After this, `fd` is the writing end that finish() must replace for the drain to see the end
    // of the pipe.
    close(ends[1]);
    // A thread empties the pipe while the test writes, since a full pipe would block the writer.
    // It alone changes text_ until it is joined, so the text is to be read through finish().
    drain_ = std::thread([this, in = ends[0]] {
        char chunk[65536];
        for (ssize_t got; (got = read(in, chunk, sizeof chunk)) != 0;) {
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            keep(text_, chunk, static_cast<std::size_t>(got));
        }
        close(in);
    });
}

// Flushing comes first so that buffered text still enters the pipe, then the descriptor is
// restored, and then the thread is joined; joining earlier would wait forever. A second call, such
// as the destructor's, finds saved_ at -1 and just returns the text.
std::string output_capture::finish() {
    if (saved_ >= 0) {
        std::fflush(nullptr);
        dup2(saved_, fd_);  // closes the pipe's last writing end: the drain sees its end
        close(saved_);
        saved_ = -1;
        drain_.join();
    }
    return text_;
}

output_capture::~output_capture() {
    finish();
}

namespace {

// A stream whose writes are kept in a string, up to OUTPUT_CAP bytes, fully buffered as a file or
// a pipe would be.
std::FILE* kept_stream(std::string& text) {
    static cookie_io_functions_t functions = {
        nullptr,
        [](void* cookie, const char* data, std::size_t size) -> ssize_t {
            keep(*static_cast<std::string*>(cookie), data, size);
            // The full size is reported even when keep() drops bytes, because a smaller count
            // would look like a write error to stdio.
            return static_cast<ssize_t>(size);
        },
        nullptr, nullptr};
    // The stream keeps the address of `text`, so the string must stay in place until the stream is
    // closed.
    std::FILE* stream = fopencookie(&text, "w", functions);
    if (stream == nullptr)
        throw std::runtime_error("fopencookie failed");
    std::setvbuf(stream, nullptr, _IOFBF, 1 << 16);
    return stream;
}

}  // namespace

tool_result run_in_process(const std::string& path, const run_settings& settings, const run_seams& seams) {
    std::string name = "cabdump", argument = path;
    char* argv[] = {name.data(), argument.data(), nullptr};
    tool_result result;
    // The caller's seams are copied and their two streams replaced, so the rest of the settings in
    // them still apply.
    run_seams kept = seams;
    kept.output = kept_stream(result.out);
    kept.errors = kept_stream(result.err);
    result.status = run_cabdump(2, argv, settings, kept);
    // Closing flushes what is still buffered, so the result is complete only after both calls.
    std::fclose(kept.output);
    std::fclose(kept.errors);
    return result;
}

tool_result run_tool(const bytes& file, const run_options& options) {
    // The counter gives every call in the process its own file name. If the run throws, the file
    // stays until the folder is removed.
    static int counter = 0;
    const std::string path = temp_path("input-" + std::to_string(++counter) + ".bin");
    write_file(path, file);
    tool_result result = run_tool_args({path}, options);
    std::filesystem::remove(path);
    return result;
}

// The bytes of a file that does not change, read from memory.
class memory_run::memory_bytes final : public byte_source {
public:
    explicit memory_bytes(const bytes& data) : data_(data) {}
    std::size_t read_on(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override {
        return read_at(at, buffer, count, error);
    }
    std::size_t read_at(std::int64_t at, unsigned char* buffer, std::size_t count, int& error) override {
        error = 0;
        // Both limits are clamped to the data: with 10 bytes, 4 wanted at 8 give 2, and a start of
        // 20 gives 0. A negative start becomes a huge unsigned number and so also reads nothing.
        const std::size_t from = std::min(static_cast<std::size_t>(at), data_.size());
        const std::size_t got = std::min(count, data_.size() - from);
        std::copy(data_.begin() + static_cast<std::ptrdiff_t>(from),
                  data_.begin() + static_cast<std::ptrdiff_t>(from + got), buffer);
        return got;
    }
    // Reads share no position and the data stays unchanged, so they may overlap in time.
    bool parallel_reads() const override { return true; }
    bool measure(std::int64_t& length, int&) override {
        length = static_cast<std::int64_t>(data_.size());
        return true;
    }
    file_identity identity() override { return {static_cast<std::int64_t>(data_.size()), 0, 0}; }
    bool next_data(std::int64_t, std::int64_t, std::int64_t&, std::int64_t&) override { return false; }
    int mappable_descriptor() const override { return -1; }

private:
    bytes data_;
};

memory_run::memory_run(const bytes& data, std::int64_t position, const std::string& path)
    : path_(path), bytes_(std::make_unique<memory_bytes>(data)), run_(std::make_unique<run_context>()) {
    // open_memstream() updates the pointer and the size when the stream is flushed or closed, so
    // they are not to be used before that.
    run_->output.stream = open_memstream(&out_text_, &out_size_);
    run_->errors.stream = open_memstream(&err_text_, &err_size_);
    if (run_->output.stream == nullptr || run_->errors.stream == nullptr)
        throw std::runtime_error("open_memstream failed");
    input_file& input = run_->input;
    // The input refers to path_ and bytes_ without owning them; both are members, so they last as
    // long as the run.
    input.path = path_.c_str();
    input.source = bytes_.get();
    input.identity = bytes_->identity();
    input.length = static_cast<std::int64_t>(data.size());
    input.position = position;
    run_->sink = &text_;
    text_.begin_run(run_->output);
}

memory_run::~memory_run() {
    // The streams are closed before the buffers are freed, since closing can still write to a
    // buffer and move it. Freeing them is the caller's duty with open_memstream().
    std::fclose(run_->output.stream);
    std::fclose(run_->errors.stream);
    std::free(out_text_);
    std::free(err_text_);
}

std::string memory_run::out() {
    // The flush brings the pointer and size up to date, so this can be called repeatedly while the
    // run goes on.
    std::fflush(run_->output.stream);
    return std::string(out_text_, out_size_);
}

std::string memory_run::err() {
    std::fflush(run_->errors.stream);
    return std::string(err_text_, err_size_);
}

// Drops the first line with its line end. Text without any line end gives an empty string.
std::string body(const std::string& out) {
    const std::size_t end = out.find('\n');
    return end == std::string::npos ? std::string() : out.substr(end + 1);
}

// Matches whole lines: for "b" in "ab\nb", the hit at 1 is refused because it follows an "a", and
// the hit at 3 counts. The last line needs no line end.
bool has_line(const std::string& text, const std::string& line) {
    std::size_t at = 0;
    while ((at = text.find(line, at)) != std::string::npos) {
        const bool starts = at == 0 || text[at - 1] == '\n';
        const std::size_t end = at + line.size();
        if (starts && (end == text.size() || text[end] == '\n'))
            return true;
        ++at;
    }
    return false;
}

// Hits do not overlap, so "aa" occurs twice in "aaaa". The needle must not be empty, or the search
// would stay in one place.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::vector<std::int64_t> found_positions(const std::string& out) {
    std::vector<std::int64_t> found;
    const std::string prefix = "Found cabinet header at offset ";
    for (std::size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1))
        found.push_back(std::stoll(out.substr(at + prefix.size())));
    return found;
}
