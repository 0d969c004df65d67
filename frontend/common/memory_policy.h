// How the programs ask the C library to handle memory they free.
#pragma once

namespace corvafit {

// Keeps freed memory in the process for the trainings that follow. Called first thing by the
// programs that train; a library caller keeps its own allocator's settings.
void keep_freed_memory();

}  // namespace corvafit
