// A team of threads that stays alive for a whole solver run: the calling thread runs the run's
// sequential code and hands out passes, each split over every thread of the team, so that an
// iteration of tens of microseconds costs one hand-out and one gathering rather than a team's
// start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace corvafit {

class solver_team {
 public:
  using share_fn = void (*)(void* context, int thread, int threads);
  using lead_fn = void (*)(void* context, solver_team& team);

  // Calls lead(context, team) on the calling thread while up to threads - 1 others serve its
  // passes; returns when lead does (an exception from lead is thrown here, after the team has
  // ended). Without OpenMP the team is the calling thread alone.
  static void run(int threads, lead_fn lead, void* context);

  int size() const { return members; }
  // share(context, t, size()) for every share t of the team, each on its own thread (the
  // caller's is 0) or, for a thread late to take it, on the caller's; returns when all have
  // finished, their writes visible to the caller. share must not throw.
  void pass(share_fn share, void* context);
  // The positions of [first, last) that thread t of a pass over `threads` threads takes (all of
  // them when threads is 1): contiguous and in thread order, with inner bounds on multiples of
  // 16 so that no two threads write the same cache line of a float or double array. Between
  // passes the cuts follow the speed each thread showed, so that all finish together; the
  // values computed never depend on them.
  std::pair<int, int> share(int t, int threads, int first, int last) const;

 private:
  // One cache line each, so that a thread's signal moves no other thread's line.
  struct alignas(64) signal {
    std::atomic<uint64_t> value{0};
    double seconds = 0;  // how long the share of the pass took
  };

  explicit solver_team(int threads) : members(threads) {}
  void start(int threads);
  void serve(int thread);
  void rebalance();

  int members;
  signal go;  // the number of the pass handed out last
  // Per share t of pass n: 2n once a thread has taken it, 2n + 1 once it is done. A member
  // that has not taken its share when the caller has finished its own (descheduled on a busy
  // machine) finds it done by the caller, so that no pass waits for a thread that is not
  // running.
  std::unique_ptr<signal[]> shares;
  // Fraction of the positions before thread t's share at cuts[t]; cuts[members] is 1.
  std::unique_ptr<double[]> cuts;
  // The pass's work, published by go; null: the team ends.
  std::atomic<share_fn> current{nullptr};
  std::atomic<void*> current_context{nullptr};
};

}  // namespace corvafit
