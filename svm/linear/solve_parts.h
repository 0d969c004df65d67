// What the linear solver's and the landmarks' trainings share.
#pragma once

#include <vector>

#include "base/run_context.h"
#include "corvafit/svm.h"
#include "linear/dual_cd.h"

namespace corvafit {

// Each instance's C: its class's (cost_pos for targets > 0, else cost_neg) times its weight.
std::vector<double> upper_bounds(const problem& prob, double cost_pos, double cost_neg,
                                 const training_context& ctx);

large::dcd_settings settings_of(const train_params& params);

}  // namespace corvafit
