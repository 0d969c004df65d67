// The parameter search as one self-contained web page: the heat maps with each cell's point on
// hover, the table sortable by any column, the best point, the estimate and the commands that
// reproduce it. No network, no external script or font.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "grid/grid_options.h"
#include "grid/grid_table.h"
#include "grid/svg.h"

namespace corvafit {

// A word for a POSIX shell: as it is when it needs no quoting, otherwise in single quotes.
std::string shell_word(std::string_view word);

// The trainer's command line that computes the figure of point i on its own: the same estimate,
// folds, seed and every setting that differs from the defaults.
std::string point_command(const grid_table& table, const grid_request& request, long long i);

// The page for a finished table; map is the heat map of --svg, whose cells get their points'
// details here. command: the words of the run, program name first.
std::string render_report(const grid_table& table, const grid_request& request, heat_map map,
                          long long best, const std::vector<std::string>& command);

}  // namespace corvafit
