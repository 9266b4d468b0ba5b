// The programs' shared entry: arguments and standard output set up as the driver wants them.
#include "driver/entry.h"

#include "platform/platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

int enter(int argc, wchar_t** wargv, program_run run) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        // A length of -1 makes the size count the terminating NUL, so "abc" gives 4 and is cut
        // back to 3 below; 0 means the conversion failed, and the argument stays as an empty
        // string to keep the indexes in step with wargv.
        const int size = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string argument(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
        if (size > 0)
            WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, argument.data(), size, nullptr, nullptr);
        argument.resize(size > 0 ? static_cast<std::size_t>(size - 1) : 0);
        arguments.push_back(std::move(argument));
    }
    std::vector<char*> argv;
    // Pointers are taken only once `arguments` has stopped growing, since a reallocation would
    // move the strings and leave them dangling.
    std::transform(arguments.begin(), arguments.end(), std::back_inserter(argv),
                   [](std::string& argument) { return argument.data(); });
    argv.push_back(nullptr);
    if (argc > 1)
        keep_wide_path(argv[1], wargv[1]);
    return run(argc, argv.data(), run_settings{}, run_seams{});
}

#else

#include <unistd.h>

#include <cstdio>

int enter(int argc, char** argv, program_run run, bool buffered) {
    // Fully buffered in large blocks when not on a terminal: a long listing costs few writes.
    if (!buffered) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    } else if (!isatty(STDOUT_FILENO)) {
        // Static because the stream still uses the buffer when it is flushed at exit, after this
        // function has returned.
        static char output_buffer[1 << 16];
        std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
    }
    return run(argc, argv, run_settings{}, run_seams{});
}

#endif
