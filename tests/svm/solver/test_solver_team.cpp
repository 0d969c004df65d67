// A solver run shared by a team of threads: the selection's scans of parts of the active set
// merge into the scan of the whole (ties and NaN included), the team's passes cover every
// position once, and whole trainings give the same model bytes with one thread and with many.
#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "corvafit/svm.h"
#include "kernel/kernel.h"
#include "solver/solver.h"
#include "solver/solver_team.h"
#include "test_support.h"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using test_support::bits;

// A hand-made solver state whose selection scans can be run over any range of positions.
template <class base>
class scan_probe : public base {
 public:
  // states: 'l' at the lower bound, 'u' at the upper, 'b' in between.
  scan_probe(const std::vector<int>& signs, const std::vector<double>& gradient,
             const std::string& states) {
    for (int s : signs) this->signs.push_back(static_cast<signed char>(s));
    this->gradient = gradient;
    for (char c : states)
      this->bound_state.push_back(c == 'l'   ? corvafit::at_lower
                                  : c == 'u' ? corvafit::at_upper
                                             : corvafit::in_between);
    this->active_count = static_cast<int>(gradient.size());
    this->eps = 1e-3;
  }
  corvafit::pair_scan scan(int first, int last) const {
    corvafit::pair_scan s;
    this->scan_pairs(first, last, s);
    return s;
  }
  int size() const { return this->active_count; }
};

struct scan_case {
  const char* what;
  std::vector<int> signs;
  std::vector<double> gradient;
  std::string states;
  int up;  // the plain formulation's choices over the whole set
  int down;
};

// Several positions holding the same value, NaN among them, both zeros, infinities.
const scan_case scan_cases[] = {
    {"ties: the first holder wins", {1, 1, 1, 1, 1, 1}, {-1, -3, -3, 2, -3, 2}, "bbbbbb", 1, 3},
    {"NaN is never a maximum", {1, 1, 1, 1, 1}, {nan, -1, nan, -1, nan}, "bbbbb", 1, 1},
    {"only NaN: no candidate", {1, -1, 1}, {nan, nan, nan}, "bbb", -1, -1},
    {"-0 then +0: the first zero wins", {1, 1, 1, 1}, {0.0, -0.0, 0.0, -0.0}, "bbbb", 0, 0},
    {"+0 then -0", {1, 1, 1}, {-0.0, 0.0, -0.0}, "bbb", 0, 0},
    {"minus infinity is no candidate", {1, 1, 1}, {inf, inf, 5}, "bbb", 2, 0},
    {"plus infinity wins at its first place", {1, 1, 1, 1}, {1, -inf, -inf, 1}, "bbbb", 1, 0},
    {"bounds and signs select the candidates",
     {1, -1, 1, -1, 1, -1, 1, -1, 1, -1},
     {2, 2, -2, -2, 2, 2, -2, -2, nan, 2},
     "lulubbuulb",
     1,
     4},
    {"a long tie crossing every split",
     {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
     {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
     "ulbbbbbbbbbb",
     1,
     0},
};

void expect_same_scan(const corvafit::pair_scan& whole, const corvafit::pair_scan& merged,
                      const std::string& where) {
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(whole.index[k], merged.index[k]) << where << " maximum " << k;
    EXPECT_EQ(bits(whole.value[k]), bits(merged.value[k])) << where << " maximum " << k;
  }
}

// Every split into three consecutive ranges (empty ones included), merged in order, gives the
// scan of the whole, bit for bit.
template <class solver_type>
void check_every_split(const scan_case& c) {
  const scan_probe<solver_type> probe(c.signs, c.gradient, c.states);
  const int n = probe.size();
  const corvafit::pair_scan whole = probe.scan(0, n);
  for (int a = 0; a <= n; ++a) {
    for (int b = a; b <= n; ++b) {
      corvafit::pair_scan merged;
      corvafit::clear_scan(merged);
      corvafit::merge_scan(merged, probe.scan(0, a));
      corvafit::merge_scan(merged, probe.scan(a, b));
      corvafit::merge_scan(merged, probe.scan(b, n));
      expect_same_scan(whole, merged, "split at " + std::to_string(a) + ", " + std::to_string(b));
    }
  }
}

TEST(team_scan, parts_merge_into_the_scan_of_the_whole) {
  for (const scan_case& c : scan_cases) {
    SCOPED_TRACE(c.what);
    const scan_probe<corvafit::smo_solver> plain(c.signs, c.gradient, c.states);
    const corvafit::pair_scan whole = plain.scan(0, plain.size());
    EXPECT_EQ(whole.index[0], c.up);
    EXPECT_EQ(whole.index[1], c.down);
    check_every_split<corvafit::smo_solver>(c);
    check_every_split<corvafit::nu_smo_solver>(c);
  }
}

// The eight-lane scan against the one-at-a-time scan: long stretches of few distinct values
// (both zeros, NaN, infinities) so that ties fall in every lane and across the tail.
TEST(team_scan, every_lane_width_finds_the_same_pair) {
  const int saved = corvafit::dense_lane_width();
  test_support::splitmix64 g{35};
  const double values[] = {-1.0, 1.0, 0.0, -0.0, nan, inf, -inf, 2.5, -2.5};
  for (int round = 0; round < 40; ++round) {
    const int n = 64 + g.below(150);
    std::vector<int> signs(static_cast<size_t>(n));
    std::vector<double> gradient(static_cast<size_t>(n));
    std::string states;
    const int distinct = 2 + round % 8;  // few values: many ties
    for (int t = 0; t < n; ++t) {
      signs[static_cast<size_t>(t)] = g.below(2) != 0 ? 1 : -1;
      gradient[static_cast<size_t>(t)] = values[g.below(distinct)];
      states += "lub"[g.below(3)];
    }
    const scan_probe<corvafit::smo_solver> probe(signs, gradient, states);
    for (const int first : {0, 1, 5, 9}) {
      for (const int last : {n, n - 1, n - 7}) {
        corvafit::limit_dense_lanes(2);
        const corvafit::pair_scan one = probe.scan(first, last);
        if (corvafit::limit_dense_lanes(8) != 8) continue;  // not on this processor
        expect_same_scan(one, probe.scan(first, last),
                         "round " + std::to_string(round) + ", positions " + std::to_string(first) +
                             " to " + std::to_string(last));
      }
    }
  }
  corvafit::limit_dense_lanes(saved);
}

TEST(team_scan, an_empty_part_changes_nothing) {
  corvafit::pair_scan empty;
  corvafit::clear_scan(empty);
  corvafit::pair_scan scan;
  corvafit::clear_scan(scan);
  scan.value[0] = -0.0;
  scan.index[0] = 3;
  scan.value[2] = nan;  // never produced by a scan, but must not be replaced by -inf either
  scan.index[2] = 7;
  const corvafit::pair_scan before = scan;
  corvafit::merge_scan(scan, empty);
  expect_same_scan(before, scan, "empty part merged");
}

void expect_shares_cover(const corvafit::solver_team& team, int threads) {
  for (auto [first, last] : {std::pair{0, 0}, {0, 5}, {0, 100}, {37, 5000}, {4096, 32561}}) {
    int expected = first;
    for (int t = 0; t < threads; ++t) {
      const auto [a, b] = team.share(t, threads, first, last);
      EXPECT_EQ(a, expected) << threads << " threads, share " << t;
      EXPECT_LE(a, b);
      if (t > 0 && a > first && a < last) {
        EXPECT_EQ(a % 16, 0);
      }
      expected = b;
    }
    EXPECT_EQ(expected, last) << threads << " threads over " << first << ", " << last;
  }
}

// The cuts move towards the faster threads and the shares still cover every position once.
// (Every share of a pass runs exactly once, on its thread or, when that one is late, on the
// caller's: the next test counts them by share.)
TEST(solver_team, shares_cover_every_position_once_and_follow_the_speeds) {
  struct state {
    int size = 0;
    int slow_share_before = 0;
    int slow_share_after = 0;
  } st;
  corvafit::solver_team::run(
      3,
      [](void* p, corvafit::solver_team& team) {
        auto* st = static_cast<state*>(p);
        st->size = team.size();
        expect_shares_cover(team, 1);
        expect_shares_cover(team, team.size());
        auto width = [&] {
          const auto [a, b] = team.share(team.size() - 1, team.size(), 0, 1 << 20);
          return b - a;
        };
        st->slow_share_before = width();
        if (team.size() < 2) return;
        // A pass whose slow share the caller had to do itself (its thread descheduled) moves
        // no cut, so on a busy machine this may take more passes.
        for (int k = 0; k < 2000 && width() >= st->slow_share_before * 2 / 3; ++k) {
          // The last thread takes four times as long for the same positions.
          team.pass(
              [](void* p, int thread, int threads) {
                const auto* team = static_cast<const corvafit::solver_team*>(p);
                const auto [a, b] = team->share(thread, threads, 0, 1 << 20);
                const int per_position = thread == threads - 1 ? 4 : 1;
                const auto until = std::chrono::steady_clock::now() +
                                   std::chrono::nanoseconds(per_position * (b - a) / 32);
                while (std::chrono::steady_clock::now() < until) {
                }
              },
              &team);
        }
        st->slow_share_after = width();
        expect_shares_cover(team, team.size());
      },
      &st);
  if (st.size < 2) GTEST_SKIP() << "one CPU: no team";
  EXPECT_LT(st.slow_share_after, st.slow_share_before * 2 / 3);
}

#ifdef __linux__
// The team pins its threads while it lives; the caller must get its CPUs back, or every later
// parallel loop would run on one CPU.
TEST(solver_team, the_caller_keeps_its_cpus) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  int pinned_count = 0;
  corvafit::solver_team::run(
      4,
      [](void* p, corvafit::solver_team& team) {
        cpu_set_t during;
        if (sched_getaffinity(0, sizeof during, &during) == 0) {
          *static_cast<int*>(p) = CPU_COUNT(&during);
        }
        team.pass([](void*, int, int) {}, nullptr);
      },
      &pinned_count);
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
  if (CPU_COUNT(&before) > 1) {
    EXPECT_EQ(pinned_count, 1);
  }
}
#endif

TEST(solver_team, every_member_runs_every_pass_and_errors_reach_the_caller) {
  struct tally {
    std::atomic<int> calls[8];
    int size = 0;
  } t{};
  corvafit::solver_team::run(
      4,
      [](void* p, corvafit::solver_team& team) {
        auto* t = static_cast<tally*>(p);
        t->size = team.size();
        for (int k = 0; k < 1000; ++k) {
          team.pass(
              [](void* p, int thread, int threads) {
                auto* t = static_cast<tally*>(p);
                if (threads == t->size) ++t->calls[thread];
              },
              p);
        }
      },
      &t);
  ASSERT_GE(t.size, 1);
  ASSERT_LE(t.size, 4);
  for (int k = 0; k < t.size; ++k) EXPECT_EQ(t.calls[k].load(), 1000) << "member " << k;

  EXPECT_THROW(corvafit::solver_team::run(
                   4,
                   [](void*, corvafit::solver_team& team) {
                     team.pass([](void*, int, int) {}, nullptr);
                     throw std::runtime_error("from the lead");
                   },
                   nullptr),
               std::runtime_error);
}

// A generated training set.
struct generated_set {
  std::vector<std::vector<corvafit::sparse_entry>> vectors;
  std::vector<const corvafit::sparse_entry*> rows;
  std::vector<double> targets;
  corvafit::problem prob{};

  void finish() {
    for (auto& v : vectors) rows.push_back(v.data());
    prob.count = static_cast<int>(rows.size());
    prob.targets = targets.data();
    prob.rows = rows.data();
  }
};

enum class values { ones, sparse, dense, large, huge };

// Labels from a random hyperplane with a tenth flipped, or for regression the distance to it
// with noise; every seventh vector repeats an earlier one, so that gradients tie.
generated_set generate(values kind, int n, int features, uint64_t seed, bool regression = false) {
  test_support::splitmix64 g(seed);
  std::vector<double> w(static_cast<size_t>(features) + 1);
  for (double& x : w) x = g.uniform(-1, 1);
  generated_set set;
  for (int t = 0; t < n; ++t) {
    if (t % 7 == 6) {
      set.vectors.push_back(set.vectors[static_cast<size_t>(g.below(t))]);
      set.targets.push_back(set.targets[static_cast<size_t>(g.below(t))]);
      continue;
    }
    std::vector<corvafit::sparse_entry> v;
    double side = 0;
    for (int f = 1; f <= features; ++f) {
      double x = 0;
      switch (kind) {
        case values::ones:
          x = g.uniform() < 0.15 ? 1 : 0;
          break;
        case values::sparse:
          x = g.uniform() < 0.1 ? g.uniform(-2, 2) : 0;
          break;
        case values::dense:
          x = g.uniform(-1, 1);
          break;
        case values::large:
          x = g.uniform() < 0.5 ? g.uniform(-1, 1) * (g.uniform() < 0.05 ? 1e15 : 1) : 0;
          break;
        case values::huge:
          x = g.uniform() < 0.5 ? g.uniform(-1, 1) * (g.uniform() < 0.05 ? 1e200 : 1) : 0;
          break;
      }
      if (x == 0) continue;
      v.push_back({f, x});
      side += w[static_cast<size_t>(f)] * x;
    }
    v.push_back({-1, 0});
    set.vectors.push_back(v);
    if (regression) {
      set.targets.push_back(side + g.uniform(-0.2, 0.2));
    } else {
      set.targets.push_back((side > w[0]) != (g.uniform() < 0.1) ? 1 : -1);
    }
  }
  set.finish();
  return set;
}

struct training_case {
  const char* what;
  values kind;
  int n;
  int features;
  int svm_type;
  int kernel_type;
  double gamma;
  double C;
  int shrinking;
  long long least_updates;
};

const training_case training_cases[] = {
    {"all-ones vectors, rbf", values::ones, 1500, 60, corvafit::c_svc, corvafit::rbf, 0.05, 1, 1,
     1000},
    {"all-ones vectors, rbf, no shrinking", values::ones, 1500, 60, corvafit::c_svc, corvafit::rbf,
     0.05, 1, 0, 1000},
    {"sparse vectors, linear", values::sparse, 1200, 150, corvafit::c_svc, corvafit::linear, 0, 0.5,
     1, 1000},
    {"sparse vectors, rbf, large C", values::sparse, 1200, 150, corvafit::c_svc, corvafit::rbf, 0.2,
     50, 1, 1000},
    {"dense vectors, rbf", values::dense, 1000, 10, corvafit::c_svc, corvafit::rbf, 0.5, 10, 1,
     1000},
    {"dense vectors, nu", values::dense, 1000, 10, corvafit::nu_svc, corvafit::rbf, 0.5, 1, 1,
     1000},
    {"dense vectors, nu, no shrinking", values::dense, 1000, 10, corvafit::nu_svc, corvafit::rbf,
     0.5, 1, 0, 1000},
    {"dense vectors, one class", values::dense, 1000, 10, corvafit::one_class, corvafit::rbf, 0.5,
     1, 1, 100},
    {"dense vectors, regression", values::dense, 900, 10, corvafit::epsilon_svr, corvafit::rbf, 0.5,
     10, 1, 1000},
    {"sparse vectors, regression, no shrinking", values::sparse, 900, 150, corvafit::epsilon_svr,
     corvafit::rbf, 0.2, 10, 0, 1000},
    {"dense vectors, nu regression", values::dense, 900, 10, corvafit::nu_svr, corvafit::rbf, 0.5,
     10, 1, 1000},
    // Entries of 1e30 and more: the run ends at the update cap with a warning.
    {"large values", values::large, 400, 8, corvafit::c_svc, corvafit::linear, 0, 1, 1, 1000},
    // Infinite and NaN entries.
    {"huge values", values::huge, 400, 8, corvafit::c_svc, corvafit::linear, 0, 1, 1, 1},
};

corvafit::train_params params_for(const training_case& c) {
  corvafit::train_params p{};
  p.svm_type = c.svm_type;
  p.kernel_type = c.kernel_type;
  p.degree = 3;
  p.gamma = c.gamma;
  p.coef0 = 0;
  p.cache_size = 1;  // small enough that columns are evicted and computed again
  p.eps = 1e-3;
  p.C = c.C;
  p.nu = 0.3;
  p.p = 0.1;
  p.shrinking = c.shrinking;
  p.ratio = 0.05;
  return p;
}

struct trained {
  std::string model;
  long long updates = 0;
  std::string warnings;
};

trained train_with(const generated_set& set, const corvafit::train_params& params, int threads,
                   int team_threshold) {
  const int saved_threshold = corvafit::team_threshold();
  corvafit::set_thread_count(threads);
  corvafit::set_team_threshold(team_threshold);
  trained out;
  test_support::temp_dir dir("/tmp/corvafit-team-");
  const long long before = corvafit::solver_update_count();
  corvafit::model* m = nullptr;
  {
    const test_support::warning_text warnings;
    m = corvafit::train_model(set.prob, params);
    out.warnings = warnings.text;
  }
  out.updates = corvafit::solver_update_count() - before;
  EXPECT_NE(m, nullptr);
  if (m != nullptr) {
    const std::string path = (dir.path / "m.model").string();
    EXPECT_EQ(corvafit::save_model(path.c_str(), m), 0);
    out.model = test_support::slurp(path);
    corvafit::destroy_model(m);
  }
  corvafit::set_team_threshold(saved_threshold);
  corvafit::set_thread_count(0);
  return out;
}

TEST(team_training, models_are_the_same_bytes_with_one_thread_and_a_team) {
  const long long saved_floor = corvafit::update_floor();
  corvafit::set_update_floor(20000);  // the huge values may keep a run from converging
  for (const training_case& c : training_cases) {
    SCOPED_TRACE(c.what);
    const bool regression = c.svm_type == corvafit::epsilon_svr || c.svm_type == corvafit::nu_svr;
    const generated_set set = generate(c.kind, c.n, c.features, 17 + c.n + c.svm_type, regression);
    const corvafit::train_params params = params_for(c);
    ASSERT_EQ(corvafit::check_params(set.prob, params), nullptr);
    // The reference at the narrowest lanes; wider ones change how many values a step of the
    // columns, the gradient and the scan takes, never a bit.
    const int saved_lanes = corvafit::dense_lane_width();
    corvafit::limit_dense_lanes(2);
    const trained one = train_with(set, params, 1, 0);
    ASSERT_FALSE(one.model.empty());
    EXPECT_GE(one.updates, c.least_updates);
    // Each width alone and with a team, each team size at some width.
    const std::pair<int, int> runs[] = {{2, 4}, {4, 2}, {8, 1}, {8, 2}};
    for (const auto& [lanes, threads] : runs) {
      if (corvafit::limit_dense_lanes(lanes) != lanes) continue;  // not on this processor
      const trained team = train_with(set, params, threads, 0);
      EXPECT_EQ(one.model, team.model) << threads << " threads, " << lanes << " lanes";
      EXPECT_EQ(one.updates, team.updates) << threads << " threads, " << lanes << " lanes";
      EXPECT_EQ(one.warnings, team.warnings) << threads << " threads, " << lanes << " lanes";
    }
    corvafit::limit_dense_lanes(saved_lanes);
  }
  corvafit::set_update_floor(saved_floor);
}

// With the default threshold a run large enough for a team shares its large passes only, and
// its active set shrinks through the threshold.
TEST(team_training, the_default_threshold_mixes_shared_and_single_passes) {
  const generated_set set = generate(values::ones, 5000, 80, 5);
  const training_case c{"", values::ones, 5000, 80, corvafit::c_svc, corvafit::rbf, 0.05, 2, 1, 0};
  const corvafit::train_params params = params_for(c);
  ASSERT_GE(set.prob.count, corvafit::team_threshold());
  const trained one = train_with(set, params, 1, corvafit::team_threshold());
  const trained team = train_with(set, params, 3, corvafit::team_threshold());
  ASSERT_FALSE(one.model.empty());
  EXPECT_EQ(one.model, team.model);
  EXPECT_EQ(one.updates, team.updates);
}

}  // namespace
