// The library's progress sink. Progress and statistics messages are formed where they arise, but
// no stream receives them: a run prints only what its front end prints.
#pragma once

namespace corvafit {

inline void trace(const char* /*format*/, ...) __attribute__((format(printf, 1, 2)));
inline void trace(const char* /*format*/, ...) {}
inline void trace_flush() {}

}  // namespace corvafit
