// Two-variable decomposition solver of the dual problem, and its nu variant.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kernel/kernel.h"

namespace corvafit {

struct solve_result {
  double obj;
  double rho;
  double upper_bound_pos;
  double upper_bound_neg;
  double scale_r;
  long long updates;
};

// A run stops short of the tolerance, with a warning, after max(update_floor(), 100 * count)
// updates. Tests and fuzzing lower the floor so that hopeless runs end quickly.
void set_update_floor(long long updates);
long long update_floor();

// Whether a run of steps that rounding absorbs ends when the solver's state provably repeats
// (on unless a test switches it off to compare against the plain loop).
void set_repeat_detection(bool on);
bool repeat_detection();

// A run of at least this many variables uses a team of threads (the problem's threads, 1 inside
// a parallel loop), which shares out every pass over at least this many positions (an
// update's columns, gradient and selection scan; a rebuild's columns); smaller passes, and
// runs with one thread, stay on the calling thread. Every value is the same either way.
// Tests set 0 to share every pass.
void set_team_threshold(int variables);
int team_threshold();

class repeat_watch;
class solver_team;

// The maxima a selection scan keeps (a formulation uses two or four of them), each with the
// first position that holds it, or -1 and minus infinity when no candidate is larger.
struct pair_scan {
  double value[4];
  int index[4];
};
// Sets every maximum to minus infinity and every position to -1.
void clear_scan(pair_scan& scan);
// Folds the scan of a later range of positions into the scan of the positions before it, so
// that the maxima and their positions are those of one scan over both: a later maximum is
// taken only when strictly larger, and NaN is never a maximum.
void merge_scan(pair_scan& into, const pair_scan& later);

// One dual problem: count variables over the matrix's positions, their linear term, signs and
// starting point (alpha, which receives the solution). variable_bounds, when given, holds every
// variable's own upper bound in place of the two bounds by sign (which the result still
// reports).
struct solve_problem {
  int count = 0;
  kernel_matrix* matrix = nullptr;
  const double* linear_term = nullptr;
  const signed char* signs = nullptr;
  double* alpha = nullptr;
  double upper_bound_pos = 0;
  double upper_bound_neg = 0;
  double eps = 0;
  int shrinking = 0;
  const double* variable_bounds = nullptr;
  // Variables t and t + instances share one instance's kernel row (regression); 0: count.
  // Members solving together share the variables out by instance.
  int instances = 0;
  // Worker threads of the solver's team and of the matrix's columns, 0 for thread_count().
  int threads = 0;
  // Every row is the same point (no instance has a feature): the starting gradient, and the
  // two-class run from zero, can then be taken without their passes over the columns, to the
  // same bits.
  bool rows_identical = false;
};

enum bound_state : unsigned char { at_lower = 0, at_upper = 1, in_between = 2 };

class smo_solver {
 public:
  smo_solver() = default;
  virtual ~smo_solver() = default;
  smo_solver(const smo_solver&) = delete;
  smo_solver& operator=(const smo_solver&) = delete;

  void solve(const solve_problem& problem, solve_result& result);

  // Statistics of the last solve, kept after it returns: the number of two-variable updates and
  // the progress marks handed to trace ("." and "*", in order, without the closing line).
  long long update_count() const { return updates; }
  // Updates whose step rounding absorbed: neither variable changed.
  long long absorbed_count() const { return absorbed; }
  const std::string& progress_marks() const { return marks; }

 protected:
  // Whether the active set is optimal (nonzero); otherwise the pair to update.
  virtual int select_pair(int& i, int& j);
  // The result's offsets (rho, and what a formulation derives beside it) from the final state.
  virtual void compute_offsets(solve_result& result);
  virtual void shrink();
  // The selection's maxima over positions first ... last - 1, and the pair they give.
  virtual void scan_pairs(int first, int last, pair_scan& scan) const;
  virtual int choose_pair(const pair_scan& scan, int& i, int& j) const;
  // How far the scan's best pair is from optimality, the quantity that ends the run below eps.
  virtual double violation_of(const pair_scan& scan) const;

  double bound_of(int t) const {
    if (!variable_bounds.empty()) return variable_bounds[t];
    return signs[t] > 0 ? upper_bound_pos : upper_bound_neg;
  }
  void refresh_state(int t);
  bool is_at_lower(int t) const { return bound_state[t] == at_lower; }
  bool is_at_upper(int t) const { return bound_state[t] == at_upper; }
  bool is_in_between(int t) const { return bound_state[t] == in_between; }
  void swap_variables(int a, int b);
  void rebuild_gradient();
  void unshrink();

  int active_count = 0;
  std::vector<signed char> signs;
  std::vector<double> gradient;
  std::vector<unsigned char> bound_state;
  std::vector<double> alpha;
  kernel_matrix* matrix = nullptr;
  double eps = 0;
  double upper_bound_pos = 0;
  double upper_bound_neg = 0;
  std::vector<double> variable_bounds;  // by position, empty when the bounds go by sign
  std::vector<double> linear_term;
  std::vector<int> caller_index;
  std::vector<double> bound_gradient;
  // The starting gradient and bound gradient of identical rows, empty otherwise.
  std::vector<double> identical_gradient;
  std::vector<double> identical_bound_gradient;
  float identical_entry = 0;
  int count = 0;
  bool reconstructed = false;

 private:
  // An update's pass: its columns, the step, the bound-gradient columns and whether to scan.
  struct step_plan {
    smo_solver* solver;
    column_job columns[2];
    int column_count;
    double delta_i;
    double delta_j;
    // Columns entering or leaving the bound gradient, in update order, with their bounds.
    int bound_columns[2];
    double bounds[2];
    bool leaving[2];
    int bound_count;
    bool scan;
  };
  struct column_pass;
  struct loop_state;

  void start_gradient();
  void pass_whole_column(int t, column_pass& pass);
  bool iterate(loop_state& loop);
  bool identical_rows_apply();
  bool identical_columns();
  void identical_start();
  void iterate_identical_rows(loop_state& loop);
  bool prepare_step(loop_state& loop, int& i, int& j);
  bool after_step(loop_state& loop, bool absorbed_step);
  void run_team(loop_state& loop, int threads);
  bool take_step(int i, int j, bool scan_after);
  bool take_step_alone(int i, int j);
  bool take_step_in_team(int i, int j, bool scan_after);
  void step_pair(int i, int j, float c_ii, float c_jj, float c_ij);
  void step_share(const step_plan& plan, int thread, int threads);
  void fill_sources(const column_job* jobs, int n);
  bool state_repeats(repeat_watch& watch, int countdown) const;
  bool whole_state_repeats(repeat_watch& watch, int countdown);
  void stop_short();

  void report_progress_now();

  // Solving together with other members (solver_group.cpp).
  struct group_column;
  bool join_group(const solve_problem& problem);
  bool owns(int caller) const;
  void find_own_runs();
  std::pair<int, int> own_share(int thread, int threads, bool active) const;
  template <class F>
  void for_own_runs(int lo, int hi, F&& f) const;
  void gather(std::vector<double>& values);
  void scan_own(int lo, int hi, pair_scan& scan) const;
  void group_select(pair_scan& scan);
  void fill_own_rows(const column_job& job, int lo, int hi) const;
  void group_whole_column(int t, group_column& pass);
  void group_start_gradient();
  void group_rebuild_gradient();
  void group_step_share(const step_plan& plan, int thread, int threads);

  solve_collective* group = nullptr;  // set while solving together
  int instances = 0;
  int own_first = 0;  // this member's instances
  int own_last = 0;
  // This member's variables by position, as position ranges in position order; stale after a
  // swap until found again.
  std::vector<std::pair<int, int>> own_runs;
  std::vector<int> own_list;  // the same positions one by one
  bool runs_stale = true;
  std::vector<double> gather_buffer;

  long long updates = 0;
  long long absorbed = 0;
  // Progress for a watching front end: read from the scans, never written back into the run.
  bool watched = false;
  long long reported_updates = 0;
  double last_violation = 0;
  std::string marks;
  solver_team* team = nullptr;  // set while a team runs the iterations
  // The scans of the team's last pass, one per thread in position order, valid while
  // scan_ready: nothing the selection reads has changed since.
  std::vector<pair_scan> team_scans;
  int scan_parts = 0;
  bool scan_ready = false;
};

class nu_smo_solver : public smo_solver {
 protected:
  // Maxima 0 and 1 are the up and down maxima of the positive class, 2 and 3 of the negative.
  void scan_pairs(int first, int last, pair_scan& scan) const override;
  int choose_pair(const pair_scan& scan, int& i, int& j) const override;
  double violation_of(const pair_scan& scan) const override;
  // rho, and scale_r: the mean of the two classes' offsets.
  void compute_offsets(solve_result& result) override;
  void shrink() override;
};

}  // namespace corvafit
