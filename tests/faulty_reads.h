// Reads of the input that fail from a chosen position on, handed to the tool in place of the
// system's: as if the file had been cut there after it was measured (error 0), or the device had
// failed there (error set).
#pragma once

#include <cstdint>

#include "driver/cabdump.h"

struct read_fault {
    std::int64_t at = -1;  // every read of file bytes at or beyond this fails; off while negative
    int error = 0;
    bool positioned_only = false;  // only the reader threads' reads fail: a fault gone when read again
};

// `settings` with reads that meet `fault`, which must outlive the run.
run_settings with_fault(run_settings settings, read_fault& fault);
