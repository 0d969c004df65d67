// A solve shared by the members of a solve_collective. Every member holds the whole solver state
// except the gradients, of which it keeps its own variables' entries current: it computes their
// rows of each column, their gradient and bound-gradient updates and their part of each
// selection scan. One record per update carries every member's partial scan and the gradient
// at the positions it found; everything that reads the whole gradient (shrinking, the offsets,
// the objective, the repeat watch) gathers it first. Members own variables by instance, so that
// a cached column row, which moves with its variable when positions swap, is always one this
// member computed, and a regression instance's two variables share one member's kernel row.
// A member with a team of threads shares its own positions out over the team, in position
// order, as a process alone shares out all of them.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>

#include "base/parallel.h"
#include "solver/solver.h"
#include "solver/solver_team.h"

namespace corvafit {
namespace {

// The group that set_solve_collective gave this thread, and where a quiet member's warnings go
// meanwhile.
struct thread_group {
  solve_collective* group = nullptr;
  std::string discarded;
  std::string* saved_capture = nullptr;
};
thread_local thread_group current;

// Below this the record's round trip (some microseconds between processes) costs more than the
// share of an update's columns and gradient it saves: bench/mpi_threshold.sh found 3 ranks of
// one CPU as fast as one at 4 000 variables, and 0.75 times as long at 8 000.
std::atomic<int> smallest_group_set{4096};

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
  solve_collective* const previous = current.group;
  const bool was_quiet = previous != nullptr && previous->rank() != 0;
  const bool quiet = group != nullptr && group->rank() != 0;
  if (quiet && !was_quiet) {
    current.saved_capture = detail::warning_capture();
    detail::warning_capture() = &current.discarded;
  } else if (!quiet && was_quiet) {
    detail::warning_capture() = current.saved_capture;
    current.discarded.clear();
  }
  current.group = group;
  return previous;
}

void set_collective_threshold(int variables) { smallest_group_set.store(variables); }

int collective_threshold() { return smallest_group_set.load(std::memory_order_relaxed); }

// Whether this run is solved together; sets up this member's share when it is. Every member
// decides alike: the group, the size and the matrix are the same on each.
bool smo_solver::join_group(const solve_problem& problem) {
  group = nullptr;
  solve_collective* g = current.group;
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
  own_list.clear();
  for (int p = 0; p < count;) {
    if (!owns(caller_index[p])) {
      ++p;
      continue;
    }
    const int first = p;
    while (p < count && owns(caller_index[p])) own_list.push_back(p++);
    own_runs.emplace_back(first, p);
  }
  matrix->own_rows(own_runs.data(), own_runs.size());
  runs_stale = false;
}

// The positions first ... last - 1 that share t of `threads` takes of this member's positions
// below active_count (active) or from it on: an even share of them, in position order.
std::pair<int, int> smo_solver::own_share(int thread, int threads, bool active) const {
  const int split = static_cast<int>(
      std::lower_bound(own_list.begin(), own_list.end(), active_count) - own_list.begin());
  const int first_index = active ? 0 : split;
  const int last_index = active ? split : static_cast<int>(own_list.size());
  const auto [a, b] = team != nullptr ? team->share(thread, threads, first_index, last_index)
                                      : std::pair<int, int>{first_index, last_index};
  const int floor = active ? 0 : active_count;
  const int ceiling = active ? active_count : count;
  auto position = [&](int k) {
    if (k <= first_index) return floor;
    return k >= last_index ? ceiling : own_list[static_cast<size_t>(k)];
  };
  return {position(a), position(b)};
}

// f(first, last) for each of this member's runs of positions within lo ... hi - 1, in order.
template <class F>
void smo_solver::for_own_runs(int lo, int hi, F&& f) const {
  if (lo >= hi) return;
  auto run = std::upper_bound(own_runs.begin(), own_runs.end(), lo,
                              [](int p, const std::pair<int, int>& r) { return p < r.second; });
  for (; run != own_runs.end() && run->first < hi; ++run)
    f(std::max(run->first, lo), std::min(run->second, hi));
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

// This member's scan of its positions within lo ... hi - 1, in position order.
void smo_solver::scan_own(int lo, int hi, pair_scan& scan) const {
  clear_scan(scan);
  for_own_runs(lo, hi, [&](int first, int last) {
    pair_scan part;
    scan_pairs(first, last, part);
    merge_scan(scan, part);
  });
}

// The scan of the active set: this member's positions in order (as the last update's pass
// scanned them, or now), then every member's record. The gradient at each chosen position comes
// with it, for the step and the shrink thresholds.
void smo_solver::group_select(pair_scan& scan) {
  find_own_runs();
  if (scan_ready) {
    scan_ready = false;
    scan = team_scans[0];
    for (int t = 1; t < scan_parts; ++t) merge_scan(scan, team_scans[static_cast<size_t>(t)]);
  } else {
    scan_own(0, active_count, scan);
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

// This member's rows of the job within lo ... hi - 1.
void smo_solver::fill_own_rows(const column_job& job, int lo, int hi) const {
  lo = std::max(lo, job.first);
  hi = std::min(hi, job.last);
  if (lo >= hi) return;
  const auto after_lo =
      std::upper_bound(own_runs.begin(), own_runs.end(), lo,
                       [](int row, const std::pair<int, int>& run) { return row < run.second; });
  const auto past_hi =
      std::lower_bound(after_lo, own_runs.end(), hi,
                       [](const std::pair<int, int>& run, int row) { return run.first < row; });
  if (after_lo < past_hi)
    matrix->fill_runs(job, &*after_lo, static_cast<size_t>(past_hi - after_lo), lo, hi);
}

// One whole column (start or rebuild) over this member's positions: its rows, then each
// share's gradient entries, the team sharing the positions out.
struct smo_solver::group_column {
  smo_solver* solver;
  column_job job;
  double alpha;
  double bound;  // for the bound gradient at the start; 0 otherwise
  bool rebuild;
};

void smo_solver::group_whole_column(int t, group_column& pass) {
  matrix->begin_column(t, 0);
  matrix->acquire_rows(t, count, 0, pass.job);
  fill_sources(&pass.job, 1);
  const solver_team::share_fn share = [](void* p, int thread, int threads) {
    const auto* c = static_cast<const group_column*>(p);
    const smo_solver& s = *c->solver;
    const auto [lo, hi] = s.own_share(thread, threads, true);
    const auto [rest_lo, rest_hi] = s.own_share(thread, threads, false);
    s.fill_own_rows(c->job, lo, hi);
    s.fill_own_rows(c->job, rest_lo, rest_hi);
    const float* column = c->job.values;
    double* g = c->solver->gradient.data();
    double* bg = c->solver->bound_gradient.data();
    auto add = [&](int first, int last) {
      for (int k = first; k < last; ++k) g[k] += static_cast<double>(column[k]) * c->alpha;
      if (c->bound == 0) return;
      for (int k = first; k < last; ++k) bg[k] += c->bound * static_cast<double>(column[k]);
    };
    if (c->rebuild) {
      s.for_own_runs(rest_lo, rest_hi, [&](int first, int last) {
        for (int k = first; k < last; ++k) g[k] = static_cast<double>(column[k]) * c->alpha + g[k];
      });
      return;
    }
    s.for_own_runs(lo, hi, add);
    s.for_own_runs(rest_lo, rest_hi, add);
  };
  if (team != nullptr && static_cast<long long>(own_list.size()) >= team_threshold()) {
    team->pass(share, &pass);
  } else {
    share(&pass, 0, 1);
  }
  matrix->end_column(t, 0);
}

void smo_solver::group_start_gradient() {
  find_own_runs();
  group_column pass{this, {}, 0, 0, false};
  for (int t = 0; t < count; ++t) {
    if (is_at_lower(t)) continue;
    pass.alpha = alpha[t];
    pass.bound = is_at_upper(t) ? bound_of(t) : 0;
    group_whole_column(t, pass);
  }
}

// The inactive positions' gradient, this member's share, then gathered: the shrink that follows
// reads all of it.
void smo_solver::group_rebuild_gradient() {
  find_own_runs();
  double* g = gradient.data();
  for_own_runs(active_count, count, [&](int first, int last) {
    for (int k = first; k < last; ++k) g[k] = bound_gradient[k] + linear_term[k];
  });
  group_column pass{this, {}, 0, 0, true};
  for (int t = 0; t < active_count; ++t) {
    if (!is_in_between(t)) continue;
    pass.alpha = alpha[t];
    group_whole_column(t, pass);
  }
  gather(gradient);
}

// One share of an update's pass (take_step_in_team) over this member's positions only.
void smo_solver::group_step_share(const step_plan& plan, int thread, int threads) {
  const auto [lo, hi] = own_share(thread, threads, true);
  const auto [rest_lo, rest_hi] = own_share(thread, threads, false);
  for (int c = 0; c < plan.column_count; ++c) {
    const column_job& job = plan.columns[c];
    fill_own_rows(job, lo, hi);
    if (job.last > active_count) fill_own_rows(job, rest_lo, rest_hi);
  }
  const float* col_i = plan.columns[0].values;
  const float* col_j = plan.columns[plan.column_count - 1].values;
  const double delta_i = plan.delta_i;
  const double delta_j = plan.delta_j;
  double* g = gradient.data();
  for_own_runs(lo, hi, [&](int first, int last) {
    for (int k = first; k < last; ++k) {
      g[k] = (static_cast<double>(col_i[k]) * delta_i + static_cast<double>(col_j[k]) * delta_j) +
             g[k];
    }
  });
  double* bg = bound_gradient.data();
  for (int b = 0; b < plan.bound_count; ++b) {
    const float* column = plan.columns[plan.bound_columns[b]].values;
    const double bound = plan.bounds[b];
    const bool leaving = plan.leaving[b];
    auto update = [&](int first, int last) {
      if (leaving) {
        for (int k = first; k < last; ++k) bg[k] -= static_cast<double>(column[k]) * bound;
      } else {
        for (int k = first; k < last; ++k) bg[k] += static_cast<double>(column[k]) * bound;
      }
    };
    for_own_runs(lo, hi, update);
    for_own_runs(rest_lo, rest_hi, update);
  }
  if (plan.scan) scan_own(lo, hi, team_scans[static_cast<size_t>(thread)]);
}

}  // namespace corvafit
