// The pseudo-random generator; its draws follow a fixed order (state 1 at start). Each thread
// has its own state, so a draw only ever depends on the draws made before it on that thread.
#pragma once

#include <cstdint>

namespace corvafit {

int random_draw();

// For tests: read or restore the generator state.
uint32_t random_state();
void set_random_state(uint32_t state);

}  // namespace corvafit
