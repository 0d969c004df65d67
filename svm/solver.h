// Two-variable decomposition solver of the dual problem, and its nu variant.
#pragma once

#include <string>
#include <vector>

#include "kernel.h"

namespace svm {

struct solve_result {
  double obj;
  double rho;
  double upper_bound_pos;
  double upper_bound_neg;
  double scale_r;
};

// A run stops short of the tolerance, with a warning, after max(update_floor(), 100 * count)
// updates. Tests and fuzzing lower the floor so that hopeless runs end quickly.
void set_update_floor(long long updates);
long long update_floor();

// Whether a run of steps that rounding absorbs ends when the solver's state provably repeats
// (on unless a test switches it off to compare against the plain loop).
void set_repeat_detection(bool on);
bool repeat_detection();

class repeat_watch;

enum bound_state : unsigned char { at_lower = 0, at_upper = 1, in_between = 2 };

class smo_solver {
 public:
  smo_solver() = default;
  virtual ~smo_solver() = default;
  smo_solver(const smo_solver&) = delete;
  smo_solver& operator=(const smo_solver&) = delete;

  void solve(int count, kernel_matrix& matrix, const double* linear_term, const signed char* signs,
             double* alpha, double upper_bound_pos, double upper_bound_neg, double eps,
             solve_result& result, int shrinking);

  // Statistics of the last solve, kept after it returns: the number of two-variable updates and
  // the progress marks handed to trace ("." and "*", in order, without the closing line).
  long long update_count() const { return updates; }
  // Updates whose step rounding absorbed: neither variable changed.
  long long absorbed_count() const { return absorbed; }
  const std::string& progress_marks() const { return marks; }

 protected:
  virtual int select_pair(int& i, int& j);
  virtual double compute_rho();
  virtual void shrink();

  double bound_of(int t) const { return signs[t] > 0 ? upper_bound_pos : upper_bound_neg; }
  void refresh_state(int t);
  bool is_at_lower(int t) const { return bound_state[t] == at_lower; }
  bool is_at_upper(int t) const { return bound_state[t] == at_upper; }
  bool is_in_between(int t) const { return bound_state[t] == in_between; }
  void swap_variables(int a, int b);
  void rebuild_gradient();

  int active_count = 0;
  std::vector<signed char> signs;
  std::vector<double> gradient;
  std::vector<unsigned char> bound_state;
  std::vector<double> alpha;
  kernel_matrix* matrix = nullptr;
  double eps = 0;
  double upper_bound_pos = 0;
  double upper_bound_neg = 0;
  std::vector<double> linear_term;
  std::vector<int> caller_index;
  std::vector<double> bound_gradient;
  int count = 0;
  bool reconstructed = false;

 private:
  void mark(const char* text);
  bool take_step(int i, int j);
  bool state_repeats(repeat_watch& watch, int countdown) const;
  void stop_short();

  long long updates = 0;
  long long absorbed = 0;
  std::string marks;
};

class nu_smo_solver : public smo_solver {
 public:
  void solve(int count, kernel_matrix& matrix, const double* linear_term, const signed char* signs,
             double* alpha, double upper_bound_pos, double upper_bound_neg, double eps,
             solve_result& result, int shrinking);

 protected:
  int select_pair(int& i, int& j) override;
  double compute_rho() override;
  void shrink() override;

  solve_result* result = nullptr;
};

}  // namespace svm
