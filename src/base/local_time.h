// Local-time conversion of the library. The C library converts under a time-zone lock of its
// own, which a child made by fork() would find held for ever had a thread of the parent been
// converting at the fork. Every conversion of the library therefore runs under one lock of the
// library's, which the fork handler takes last before fork() and releases after it, in the
// parent and in the child. Any thread.
#pragma once

#include <ctime>

namespace com::tazq::wyq::gateway {

// `seconds` since the epoch as local broken-down time (localtime_r). False, with `local`
// zeroed, when the time cannot be converted.
bool to_local_time(std::time_t seconds, std::tm* local);

}  // namespace com::tazq::wyq::gateway
