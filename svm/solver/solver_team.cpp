#include "solver/solver_team.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

#ifdef _OPENMP
#include <omp.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVAFIT_PAUSE() _mm_pause()
#else
#define CORVAFIT_PAUSE() ((void)0)
#endif

namespace corvafit {
namespace {

// A waiting thread spins this many times (some tens of microseconds: longer than most of a
// run's sequential stretches between passes), then yields its CPU at every look, so that a
// team on a busy machine does not keep the thread it waits for off the processor; after about
// a millisecond more (a stretch of passes the caller does alone) it looks only every 100
// microseconds, so that an idle member costs next to no CPU.
constexpr int spins_before_yield = 1 << 12;
constexpr int looks_before_sleep = spins_before_yield + (1 << 10);

// Returns the first value of at least `least`.
uint64_t wait_for(const std::atomic<uint64_t>& value, uint64_t least) {
  for (int looks = 0;; ++looks) {
    const uint64_t v = value.load(std::memory_order_acquire);
    if (v >= least) return v;
    if (looks < spins_before_yield) {
      CORVAFIT_PAUSE();
    } else if (looks < looks_before_sleep) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      looks = looks_before_sleep;
    }
  }
}

#ifdef __linux__
// Each member of a team on its own CPU for the team's life. Left to the scheduler, a new
// member often starts on its leader's CPU and stays there, the two taking turns (measured: a
// pass took 180 microseconds instead of 0.2 for as long as the run lasted).
class cpu_pin {
 public:
  // Pins the calling thread to the slot-th of the CPUs in `allowed`, counted from `first`.
  cpu_pin(const std::vector<int>& allowed, int first, int slot) {
    if (allowed.size() < 2) return;
    saved_ok = pthread_getaffinity_np(pthread_self(), sizeof saved, &saved) == 0;
    if (!saved_ok) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(allowed[(static_cast<size_t>(first) + slot) % allowed.size()], &one);
    pinned = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  }
  ~cpu_pin() {
    if (pinned) pthread_setaffinity_np(pthread_self(), sizeof saved, &saved);
  }
  cpu_pin(const cpu_pin&) = delete;
  cpu_pin& operator=(const cpu_pin&) = delete;

 private:
  cpu_set_t saved;
  bool saved_ok = false;
  bool pinned = false;
};

// The CPUs this thread may run on, and where in that list it runs now.
std::vector<int> allowed_cpus(int& current) {
  std::vector<int> cpus;
  current = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  const int here = sched_getcpu();
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (c == here) current = static_cast<int>(cpus.size());
    cpus.push_back(c);
  }
  return cpus;
}
#endif

}  // namespace

std::pair<int, int> solver_team::share(int t, int threads, int first, int last) const {
  if (threads == 1) return {first, last};
  auto bound = [&](int k) {
    if (k <= 0) return first;
    if (k >= threads) return last;
    const long long at = first + static_cast<long long>((last - first) * cuts[k]);
    const int aligned = static_cast<int>(at & ~15LL);
    return aligned < first ? first : aligned > last ? last : aligned;
  };
  return {bound(t), bound(t + 1)};
}

void solver_team::start(int threads) {
  members = threads;
  shares = std::make_unique<signal[]>(static_cast<size_t>(threads));
  cuts = std::make_unique<double[]>(static_cast<size_t>(threads) + 1);
  for (int t = 0; t <= threads; ++t) cuts[t] = static_cast<double>(t) / threads;
}

// Moves the cuts a quarter of the way towards shares proportional to the speeds of the last
// pass. Shares that took only a few microseconds tell more about waking up than about speed.
void solver_team::rebalance() {
  constexpr double shortest = 3e-6;
  double total_speed = 0;
  for (int t = 0; t < members; ++t) {
    if (shares[t].seconds < shortest) return;
    total_speed += (cuts[t + 1] - cuts[t]) / shares[t].seconds;
  }
  const double least = 0.25 / members;
  double at = 0;
  for (int t = 0; t < members - 1; ++t) {
    const double old_share = cuts[t + 1] - cuts[t];
    const double fitted = old_share / shares[t].seconds / total_speed;
    const double share = std::max(least, 0.75 * old_share + 0.25 * fitted);
    at = std::min(at + share, 1.0 - least * (members - 1 - t));
    cuts[t + 1] = at;
  }
}

void solver_team::pass(share_fn share, void* context) {
  if (members == 1) {
    share(context, 0, 1);
    return;
  }
  current.store(share, std::memory_order_relaxed);
  current_context.store(context, std::memory_order_relaxed);
  const uint64_t number = go.value.load(std::memory_order_relaxed) + 1;
  go.value.store(number, std::memory_order_release);
  auto timed = [&](int t) {
    const auto start = std::chrono::steady_clock::now();
    share(context, t, members);
    shares[t].seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  timed(0);
  bool all_their_own = true;
  for (int t = 1; t < members; ++t) {
    uint64_t state = shares[t].value.load(std::memory_order_acquire);
    if (state < 2 * number &&
        shares[t].value.compare_exchange_strong(state, 2 * number, std::memory_order_acq_rel)) {
      timed(t);
      shares[t].value.store(2 * number + 1, std::memory_order_relaxed);
      all_their_own = false;
    } else {
      wait_for(shares[t].value, 2 * number + 1);
    }
  }
  // A share done here says nothing about its thread's speed.
  if (all_their_own) rebalance();
}

void solver_team::serve(int thread) {
  uint64_t seen = 0;
  while (true) {
    const uint64_t number = wait_for(go.value, seen + 1);
    seen = number;
    if (current.load(std::memory_order_relaxed) == nullptr) return;
    // Taken only while the caller has not taken it: the caller is then still in this pass and
    // waits for it, so current and current_context are this pass's.
    uint64_t state = shares[thread].value.load(std::memory_order_relaxed);
    if (state >= 2 * number ||
        !shares[thread].value.compare_exchange_strong(state, 2 * number, std::memory_order_acq_rel))
      continue;
    const auto start = std::chrono::steady_clock::now();
    current.load(std::memory_order_relaxed)(current_context.load(std::memory_order_relaxed), thread,
                                            members);
    shares[thread].seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shares[thread].value.store(2 * number + 1, std::memory_order_release);
  }
}

void solver_team::run(int threads, lead_fn lead, void* context) {
  solver_team team(1);
#ifdef _OPENMP
#ifdef __linux__
  // More members than CPUs would share one, each waiting for the other's turn.
  int current = 0;
  const std::vector<int> cpus = threads > 1 ? allowed_cpus(current) : std::vector<int>();
  if (static_cast<int>(cpus.size()) < threads) threads = static_cast<int>(cpus.size());
#endif
  if (threads > 1) {
    std::exception_ptr error;
#pragma omp parallel num_threads(threads)
    {
#pragma omp single
      team.start(omp_get_num_threads());
#ifdef __linux__
      const cpu_pin pin(cpus, current, omp_get_thread_num());
#endif
      if (omp_get_thread_num() == 0) {
        try {
          lead(context, team);
        } catch (...) {
          error = std::current_exception();
        }
        if (team.members > 1) {
          team.current.store(nullptr, std::memory_order_relaxed);
          team.go.value.store(team.go.value.load(std::memory_order_relaxed) + 1,
                              std::memory_order_release);
        }
      } else {
        team.serve(omp_get_thread_num());
      }
    }
    if (error) std::rethrow_exception(error);
    return;
  }
#else
  (void)threads;
#endif
  lead(context, team);
}

}  // namespace corvafit
