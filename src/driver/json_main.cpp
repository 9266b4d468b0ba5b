// Entry point of cabdump-json: the same search and listing of each path given, as JSON Lines
// records on standard output.
#include "driver/entry.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** wargv) {
    return enter(argc, wargv, run_cabdump_json);
}
#else
int main(int argc, char** argv) {
    return enter(argc, argv, run_cabdump_json, false);  // the records are gathered in 64 KiB writes
}
#endif
