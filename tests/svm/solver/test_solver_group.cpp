// Trainings solved together by members of a collective (threads of this process standing in for
// ranks) against the training alone: the same model bytes on every member, for each
// formulation, with and without shrinking, with caches too small to hold the columns.
#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "corvafit/svm.h"
#include "solver/solver.h"
#include "test_support.h"

namespace {

using corvafit::sparse_entry;
using test_support::model_ptr;

// The members' shared exchange: each writes its part, all wait, each reads every part.
class thread_exchange {
 public:
  explicit thread_exchange(int members) : members_(members), sync(members) {}

  class member : public corvafit::solve_collective {
   public:
    member(thread_exchange& exchange, int rank) : exchange(exchange), rank_(rank) {}
    int size() const override { return exchange.members_; }
    int rank() const override { return rank_; }
    void all_gather(const void* mine, void* all, size_t bytes) override {
      ++calls;
      if (rank_ == 0) exchange.buffer.assign(bytes * static_cast<size_t>(exchange.members_), 0);
      exchange.sync.arrive_and_wait();
      std::memcpy(exchange.buffer.data() + bytes * static_cast<size_t>(rank_), mine, bytes);
      exchange.sync.arrive_and_wait();
      std::memcpy(all, exchange.buffer.data(), bytes * static_cast<size_t>(exchange.members_));
      exchange.sync.arrive_and_wait();
    }
    long long calls = 0;

   private:
    thread_exchange& exchange;
    int rank_;
  };

 private:
  int members_;
  std::barrier<> sync;
  std::vector<unsigned char> buffer;
};

// Two overlapping classes in four dimensions (many bounded and free variables), targets that
// serve regression as well.
struct data_set {
  std::vector<std::vector<sparse_entry>> vectors;
  std::vector<const sparse_entry*> rows;
  std::vector<double> targets;
  corvafit::problem prob{};

  // sparse: a few of many indices per vector, so that the kernel takes its sparse path
  // rather than the dense layout.
  explicit data_set(int n, bool sparse = false) {
    test_support::splitmix64 random(11);
    for (int i = 0; i < n; ++i) {
      const double label = i % 3 == 0 ? -1 : 1;
      const double shift = label * 0.3;
      if (sparse) {
        vectors.push_back({{1, shift + random.uniform(-1, 1)},
                           {10 + i % 17, random.uniform(-1, 1)},
                           {40 + i % 23, shift + random.uniform(-1, 1)},
                           {-1, 0}});
      } else {
        vectors.push_back({{1, shift + random.uniform(-1, 1)},
                           {2, random.uniform(-1, 1)},
                           {3, shift * 0.5 + random.uniform(-1, 1)},
                           {5, random.uniform(-1, 1)},
                           {-1, 0}});
      }
      targets.push_back(label);
    }
    for (auto& v : vectors) rows.push_back(v.data());
    prob = {n, targets.data(), rows.data()};
  }
};

std::string model_bytes(const corvafit::model* m, const std::filesystem::path& path) {
  EXPECT_EQ(corvafit::save_model(path.c_str(), m), 0);
  return test_support::slurp(path);
}

struct group_case {
  const char* name;
  int svm_type;
  int shrinking;
  int members;
  double cache_size;  // megabytes; 0.01 holds a few columns only
  bool sparse = false;
  int kernel_type = corvafit::rbf;
  // Threads of each member's team, which then shares every pass; 0: one thread per member.
  int threads = 0;
};

class solver_group_test : public testing::TestWithParam<group_case> {};

TEST_P(solver_group_test, every_member_trains_the_plain_model) {
  const group_case& c = GetParam();
  const data_set data(c.svm_type == corvafit::epsilon_svr ? 300 : 500, c.sparse);
  corvafit::train_params params = test_support::default_params();
  params.svm_type = c.svm_type;
  params.kernel_type = c.kernel_type;
  params.shrinking = c.shrinking;
  params.cache_size = c.cache_size;
  params.nu = 0.4;
  params.C = 4;
  params.eps = 1e-5;
  const test_support::temp_dir dir("/tmp/corvafit-solver-group-");

  const long long before_plain = corvafit::solver_update_count();
  const model_ptr plain(corvafit::train_model(data.prob, params));
  ASSERT_NE(plain, nullptr);
  const long long plain_updates = corvafit::solver_update_count() - before_plain;
  const std::string expected = model_bytes(plain.get(), dir.path / "plain.model");

  const int saved_threshold = corvafit::collective_threshold();
  corvafit::set_collective_threshold(0);
  const int saved_team_threshold = corvafit::team_threshold();
  if (c.threads > 0) {
    corvafit::set_thread_count(c.threads);
    corvafit::set_team_threshold(0);
  }
  thread_exchange exchange(c.members);
  std::vector<std::unique_ptr<thread_exchange::member>> members;
  for (int r = 0; r < c.members; ++r)
    members.push_back(std::make_unique<thread_exchange::member>(exchange, r));
  std::vector<std::string> bytes(static_cast<size_t>(c.members));
  const long long before_group = corvafit::solver_update_count();
  std::vector<std::thread> threads;
  for (int r = 0; r < c.members; ++r) {
    threads.emplace_back([&, r] {
      corvafit::set_solve_collective(members[static_cast<size_t>(r)].get());
      const model_ptr m(corvafit::train_model(data.prob, params));
      if (m != nullptr)
        bytes[static_cast<size_t>(r)] =
            model_bytes(m.get(), dir.path / ("member" + std::to_string(r) + ".model"));
    });
  }
  for (auto& t : threads) t.join();
  corvafit::set_collective_threshold(saved_threshold);
  corvafit::set_team_threshold(saved_team_threshold);
  corvafit::set_thread_count(0);
  // The same path, not only the same end: every member made the plain run's updates.
  EXPECT_EQ(corvafit::solver_update_count() - before_group, plain_updates * c.members);

  for (int r = 0; r < c.members; ++r) {
    SCOPED_TRACE("member " + std::to_string(r));
    EXPECT_EQ(bytes[static_cast<size_t>(r)], expected);
    // A record per update at least: the solve was shared, not run whole on each member.
    EXPECT_GT(members[static_cast<size_t>(r)]->calls, 20);
  }
}

INSTANTIATE_TEST_SUITE_P(
    formulations, solver_group_test,
    testing::Values(
        group_case{"c_svc", corvafit::c_svc, 1, 3, 40},
        group_case{"c_svc_no_shrinking", corvafit::c_svc, 0, 2, 40},
        group_case{"c_svc_small_cache", corvafit::c_svc, 1, 3, 0.01},
        group_case{"nu_svc", corvafit::nu_svc, 1, 3, 40},
        group_case{"nu_svc_no_shrinking_small_cache", corvafit::nu_svc, 0, 3, 0.01},
        group_case{"epsilon_svr", corvafit::epsilon_svr, 1, 3, 40},
        group_case{"epsilon_svr_small_cache", corvafit::epsilon_svr, 0, 2, 0.01},
        group_case{"nu_svr", corvafit::nu_svr, 1, 3, 0.01},
        group_case{"one_class", corvafit::one_class, 1, 3, 40},
        group_case{"one_class_no_shrinking", corvafit::one_class, 0, 2, 0.01},
        group_case{"more_members_than_fit", corvafit::c_svc, 1, 7, 0.01},
        // The rows a member owns scatter as shrinking swaps positions; these take
        // the kernel's paths other than the dense layout's.
        group_case{"sparse_rbf", corvafit::c_svc, 1, 3, 0.01, true},
        group_case{"sparse_polynomial", corvafit::c_svc, 1, 3, 0.01, true, corvafit::polynomial},
        group_case{"dense_sigmoid", corvafit::one_class, 1, 3, 0.01, false, corvafit::sigmoid},
        // Members with teams of threads: each shares its own positions out.
        group_case{"c_svc_teams", corvafit::c_svc, 1, 3, 0.01, false, corvafit::rbf, 3},
        group_case{"nu_svc_teams", corvafit::nu_svc, 1, 2, 40, false, corvafit::rbf, 4},
        group_case{"epsilon_svr_teams", corvafit::epsilon_svr, 1, 3, 0.01, false, corvafit::rbf, 2},
        group_case{"one_class_teams_no_shrinking", corvafit::one_class, 0, 3, 0.01, false,
                   corvafit::rbf, 3},
        group_case{"sparse_teams", corvafit::c_svc, 1, 3, 0.01, true, corvafit::rbf, 2}),
    [](const testing::TestParamInfo<group_case>& info) { return std::string(info.param.name); });

// Below the threshold, or in a group of one, every member solves alone: no record is sent.
TEST(solver_group, small_solves_and_groups_of_one_stay_alone) {
  const data_set data(120);
  corvafit::train_params params = test_support::default_params();
  struct arrangement {
    int members;
    int threshold;
  };
  for (const arrangement a : {arrangement{2, 121}, arrangement{1, 0}}) {
    SCOPED_TRACE(a.members);
    const int saved_threshold = corvafit::collective_threshold();
    corvafit::set_collective_threshold(a.threshold);
    thread_exchange exchange(a.members);
    std::vector<std::unique_ptr<thread_exchange::member>> members;
    for (int r = 0; r < a.members; ++r)
      members.push_back(std::make_unique<thread_exchange::member>(exchange, r));
    std::vector<std::thread> threads;
    for (int r = 0; r < a.members; ++r) {
      threads.emplace_back([&, r] {
        corvafit::set_solve_collective(members[static_cast<size_t>(r)].get());
        const model_ptr m(corvafit::train_model(data.prob, params));
        EXPECT_NE(m, nullptr);
      });
    }
    for (auto& t : threads) t.join();
    corvafit::set_collective_threshold(saved_threshold);
    for (const auto& m : members) EXPECT_EQ(m->calls, 0);
  }
}

}  // namespace
