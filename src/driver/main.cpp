// Entry point of cabdump: the structure of the cabinets in one file, as a listing for a person.
#include "driver/entry.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** wargv) {
    return enter(argc, wargv, run_cabdump);
}
#else
int main(int argc, char** argv) {
    return enter(argc, argv, run_cabdump);
}
#endif
