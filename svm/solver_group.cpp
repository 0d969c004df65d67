// A solve shared by the members of a solve_collective. Every member holds the whole solver state
// except the gradients, of which it keeps its own variables' entries current: it computes their
// rows of each column, their gradient and bound-gradient updates and their part of each
// selection scan. One record per update carries every member's partial scan and the gradient
// at the positions it found; everything that reads the whole gradient (shrinking, the offsets,
// the objective, the repeat watch) gathers it first. Members own variables by instance, so that
// a cached column row, which moves with its variable when positions swap, is always one this
// member computed, and a regression instance's two variables share one member's kernel row.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>

#include "parallel.h"
#include "solver.h"

namespace corvafit {
namespace {

thread_local solve_collective* current_group = nullptr;

// Below this the record's round trip (some microseconds between processes) costs more than the
// share of an update's columns and gradient it saves; bench/mpi_train.sh measures both sides.
std::atomic<int> smallest_group_set{8192};

// What one member sends per selection: its partial scan and the gradient where it found each
// maximum.
struct scan_record {
  double value[4];
  int index[4];
  double gradient[4];
};

// Folds another member's scan into `into` so that each maximum is that of one scan over every
// position in position order (the first position holding it): the members' positions
// interleave, so equal maxima go to the lower position.
void merge_interleaved(scan_record& into, const scan_record& other) {
  for (int k = 0; k < 4; ++k) {
    if (other.index[k] < 0) continue;
    if (into.index[k] < 0 || other.value[k] > into.value[k] ||
        (other.value[k] == into.value[k] && other.index[k] < into.index[k])) {
      into.value[k] = other.value[k];
      into.index[k] = other.index[k];
      into.gradient[k] = other.gradient[k];
    }
  }
}

}  // namespace

solve_collective* set_solve_collective(solve_collective* group) {
  thread_local std::string discarded;
  thread_local std::string* saved_capture = nullptr;
  solve_collective* const previous = current_group;
  const bool was_quiet = previous != nullptr && previous->rank() != 0;
  const bool quiet = group != nullptr && group->rank() != 0;
  if (quiet && !was_quiet) {
    saved_capture = detail::warning_capture();
    detail::warning_capture() = &discarded;
  } else if (!quiet && was_quiet) {
    detail::warning_capture() = saved_capture;
    discarded.clear();
  }
  current_group = group;
  return previous;
}

void set_collective_threshold(int variables) { smallest_group_set.store(variables); }

int collective_threshold() { return smallest_group_set.load(std::memory_order_relaxed); }

// Whether this run is solved together; sets up this member's share when it is. Every member
// decides alike: the group, the size and the matrix are the same on each.
bool smo_solver::join_group(const solve_problem& problem) {
  group = nullptr;
  solve_collective* g = current_group;
  if (g == nullptr || g->size() < 2 || detail::item_depth() != 0) return false;
#ifdef _OPENMP
  if (omp_in_parallel()) return false;
#endif
  if (count < collective_threshold() || !matrix->splits_rows()) return false;
  instances = problem.instances > 0 ? problem.instances : count;
  if (count % instances != 0) return false;
  const long long members = g->size();
  own_first = static_cast<int>(instances * static_cast<long long>(g->rank()) / members);
  own_last = static_cast<int>(instances * (static_cast<long long>(g->rank()) + 1) / members);
  group = g;
  runs_stale = true;
  return true;
}

bool smo_solver::owns(int caller) const {
  const int instance = caller % instances;
  return instance >= own_first && instance < own_last;
}

void smo_solver::find_own_runs() {
  if (!runs_stale) return;
  own_runs.clear();
  for (int p = 0; p < count;) {
    if (!owns(caller_index[p])) {
      ++p;
      continue;
    }
    const int first = p;
    while (p < count && owns(caller_index[p])) ++p;
    own_runs.emplace_back(first, p);
  }
  matrix->own_rows(own_runs.data(), own_runs.size());
  runs_stale = false;
}

// Every member's entries of `values` (by position) on every member, sent in instance order.
void smo_solver::gather(std::vector<double>& values) {
  const int members = group->size();
  const int sides = count / instances;
  int widest = 0;
  for (int r = 0; r < members; ++r) {
    const int first = static_cast<int>(instances * static_cast<long long>(r) / members);
    const int last = static_cast<int>(instances * (static_cast<long long>(r) + 1) / members);
    widest = std::max(widest, last - first);
  }
  const size_t block = static_cast<size_t>(widest) * sides;
  std::vector<int> position_of(static_cast<size_t>(count));
  for (int p = 0; p < count; ++p) position_of[static_cast<size_t>(caller_index[p])] = p;
  gather_buffer.assign(block * (members + 1), 0.0);
  double* mine = gather_buffer.data() + block * members;
  for (int s = 0; s < sides; ++s) {
    for (int m = own_first; m < own_last; ++m)
      mine[static_cast<size_t>(s) * widest + (m - own_first)] =
          values[static_cast<size_t>(position_of[static_cast<size_t>(s * instances + m)])];
  }
  group->all_gather(mine, gather_buffer.data(), block * sizeof(double));
  for (int r = 0; r < members; ++r) {
    const int first = static_cast<int>(instances * static_cast<long long>(r) / members);
    const int last = static_cast<int>(instances * (static_cast<long long>(r) + 1) / members);
    const double* theirs = gather_buffer.data() + block * r;
    for (int s = 0; s < sides; ++s) {
      for (int m = first; m < last; ++m)
        values[static_cast<size_t>(position_of[static_cast<size_t>(s * instances + m)])] =
            theirs[static_cast<size_t>(s) * widest + (m - first)];
    }
  }
}

// The scan of the active set: this member's positions in order, then every member's record.
// The gradient at each chosen position comes with it, for the step and the shrink thresholds.
void smo_solver::group_select(pair_scan& scan) {
  find_own_runs();
  clear_scan(scan);
  for (const auto& [first, last] : own_runs) {
    if (first >= active_count) break;
    pair_scan part;
    clear_scan(part);
    scan_pairs(first, std::min(last, active_count), part);
    merge_scan(scan, part);
  }
  scan_record mine{};
  for (int k = 0; k < 4; ++k) {
    mine.value[k] = scan.value[k];
    mine.index[k] = scan.index[k];
    mine.gradient[k] = scan.index[k] >= 0 ? gradient[static_cast<size_t>(scan.index[k])] : 0.0;
  }
  std::vector<scan_record> all(static_cast<size_t>(group->size()));
  group->all_gather(&mine, all.data(), sizeof mine);
  scan_record merged = all[0];
  for (size_t r = 1; r < all.size(); ++r) merge_interleaved(merged, all[r]);
  for (int k = 0; k < 4; ++k) {
    scan.value[k] = merged.value[k];
    scan.index[k] = merged.index[k];
    if (merged.index[k] >= 0) gradient[static_cast<size_t>(merged.index[k])] = merged.gradient[k];
  }
}

// This member's rows of the job: its instances' source rows first, then its positions.
void smo_solver::fill_own_rows(const column_job& job) {
  find_own_runs();
  if (job.source_last > job.source_first) {
    const int first = std::max(job.source_first, own_first);
    const int last = std::min(job.source_last, own_last);
    if (first < last) matrix->fill_source(job, first, last);
  }
  // The runs that reach into the job's rows, which fill_runs clips.
  const auto after_first = std::upper_bound(
      own_runs.begin(), own_runs.end(), job.first,
      [](int row, const std::pair<int, int>& run) { return row < run.second; });
  const auto past_last = std::lower_bound(
      after_first, own_runs.end(), job.last,
      [](const std::pair<int, int>& run, int row) { return run.first < row; });
  if (after_first < past_last)
    matrix->fill_runs(job, &*after_first, static_cast<size_t>(past_last - after_first));
}

void smo_solver::group_start_gradient() {
  find_own_runs();
  double* g = gradient.data();
  double* bg = bound_gradient.data();
  for (int t = 0; t < count; ++t) {
    if (is_at_lower(t)) continue;
    const double alpha_t = alpha[t];
    column_job job;
    matrix->begin_column(t, 0);
    matrix->acquire_rows(t, count, 0, job);
    fill_own_rows(job);
    const float* column = job.values;
    const bool upper = is_at_upper(t);
    const double bound = upper ? bound_of(t) : 0;
    for (const auto& [first, last] : own_runs) {
      for (int k = first; k < last; ++k) g[k] += static_cast<double>(column[k]) * alpha_t;
      if (!upper) continue;
      for (int k = first; k < last; ++k) bg[k] += bound * static_cast<double>(column[k]);
    }
    matrix->end_column(t, 0);
  }
}

// The inactive positions' gradient, this member's share, then gathered: the shrink that follows
// reads all of it.
void smo_solver::group_rebuild_gradient() {
  find_own_runs();
  double* g = gradient.data();
  for (const auto& [first, last] : own_runs) {
    for (int k = std::max(first, active_count); k < last; ++k)
      g[k] = bound_gradient[k] + linear_term[k];
  }
  for (int t = 0; t < active_count; ++t) {
    if (!is_in_between(t)) continue;
    const double alpha_t = alpha[t];
    column_job job;
    matrix->begin_column(t, 0);
    matrix->acquire_rows(t, count, 0, job);
    fill_own_rows(job);
    const float* column = job.values;
    for (const auto& [first, last] : own_runs) {
      for (int k = std::max(first, active_count); k < last; ++k)
        g[k] = static_cast<double>(column[k]) * alpha_t + g[k];
    }
    matrix->end_column(t, 0);
  }
  gather(gradient);
}

// The update as take_step_in_team makes it, over this member's positions only.
bool smo_solver::take_step_in_group(int i, int j) {
  const int slot_j = j != i ? 1 : 0;
  matrix->begin_column(i, 0);
  if (slot_j != 0) matrix->begin_column(j, 1);
  const double bound_i = bound_of(i);
  const double bound_j = bound_of(j);
  const double old_alpha_i = alpha[i];
  const double old_alpha_j = alpha[j];
  step_pair(i, j, matrix->compute_entry(i, 0, i), matrix->compute_entry(j, slot_j, j),
            matrix->compute_entry(i, 0, j));
  const double delta_i = alpha[i] - old_alpha_i;
  const double delta_j = alpha[j] - old_alpha_j;

  const bool i_was_upper = is_at_upper(i);
  const bool j_was_upper = is_at_upper(j);
  refresh_state(i);
  refresh_state(j);
  const bool whole_i = i_was_upper != is_at_upper(i);
  const bool whole_j = j_was_upper != is_at_upper(j);
  column_job columns[2];
  matrix->acquire_rows(i, whole_i || (slot_j == 0 && whole_j) ? count : active_count, 0,
                       columns[0]);
  if (slot_j != 0) matrix->acquire_rows(j, whole_j ? count : active_count, 1, columns[1]);
  fill_own_rows(columns[0]);
  if (slot_j != 0) fill_own_rows(columns[1]);

  const float* col_i = columns[0].values;
  const float* col_j = columns[slot_j].values;
  double* g = gradient.data();
  for (const auto& [first, last] : own_runs) {
    const int end = std::min(last, active_count);
    for (int k = first; k < end; ++k) {
      g[k] = (static_cast<double>(col_i[k]) * delta_i + static_cast<double>(col_j[k]) * delta_j) +
             g[k];
    }
  }
  double* bg = bound_gradient.data();
  auto follow_bound = [&](bool whole, const float* column, double bound, bool leaving) {
    if (!whole) return;
    for (const auto& [first, last] : own_runs) {
      if (leaving) {
        for (int k = first; k < last; ++k) bg[k] -= static_cast<double>(column[k]) * bound;
      } else {
        for (int k = first; k < last; ++k) bg[k] += static_cast<double>(column[k]) * bound;
      }
    }
  };
  follow_bound(whole_i, col_i, bound_i, i_was_upper);
  follow_bound(whole_j, col_j, bound_j, j_was_upper);
  matrix->end_column(i, 0);
  if (slot_j != 0) matrix->end_column(j, 1);
  return std::memcmp(&alpha[i], &old_alpha_i, sizeof(double)) == 0 &&
         std::memcmp(&alpha[j], &old_alpha_j, sizeof(double)) == 0;
}

}  // namespace corvafit
