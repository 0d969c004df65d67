// The sharing out of work items among ranks, with the messages carried between threads of this
// process instead of MPI ranks: every item stored once, warnings in item order, chunks handed out
// in item order and on demand, and a rank that cannot go on (or sends what it must not) ends the
// job with one message naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "corvafit/svm.h"
#include "dispatch.h"
#include "test_support.h"

namespace {

using corvafit::cv_item_result;
using corvafit::mpi::collector;
using corvafit::mpi::coordinator_link;
using corvafit::mpi::dispatcher;
using corvafit::mpi::finished_item;
using corvafit::mpi::message;
using corvafit::mpi::message_kind;
using corvafit::mpi::team;
using corvafit::mpi::work_items;
using corvafit::mpi::worker_link;

// What an item gives: a pure function of its number, with empty vectors among them.
cv_item_result result_of(long long item) {
  // Items differ in which parts are empty. Item 3 has no values, scores or warning at all, item 9
  // has a warning but no values, and item 4 has values and scores but no warning. Warnings come
  // from items 1, 5, 9, 13 and so on, which the warning-order tests rely on.
  cv_item_result r;
  r.values = {static_cast<double>(item), item * 0.25};
  if (item % 2 == 0) r.scores = {-static_cast<double>(item), 1.0 / (item + 1)};
  if (item % 3 == 0) r.values.clear();
  if (item % 4 == 1) r.warnings = "warning of item " + std::to_string(item) + "\n";
  return r;
}

// Doubles are compared exactly, with no tolerance: results are carried and stored, never
// recomputed, so a copy has to equal its source.
bool same(const cv_item_result& a, const cv_item_result& b) {
  return a.values == b.values && a.scores == b.scores && a.warnings == b.warnings;
}

// Every rank's copy of the plan. Rank 0's copy keeps what is stored.
class fake_items final : public work_items {
 public:
  // stored_ starts with one empty optional per item of the plan, so an item that was never stored
  // can be told from one stored with empty vectors.
  fake_items(long long count, bool guided) : count_(count), guided_(guided), stored_(count) {}

  long long count() const override { return count_; }
  bool guided() const override { return guided_; }
  // Units may run side by side on several threads of one rank, so the record of calls is kept
  // under the lock. The lock is released before any waiting or sleeping, which would otherwise
  // make those units run one after another.
  void run(long long begin, long long end, cv_item_result* out, int threads) const override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      runs_.emplace_back(begin, end);
      run_threads_.push_back(threads);
    }
    if (hold_ != nullptr) {
      // Until the failing rank has started, so that it surely gets items.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // The deadline keeps a test from hanging when the failing rank never starts: after 20
      // seconds the items run anyway and the test's own checks decide.
      while (!hold_->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The flag is set before the throws below, so the ranks held on it are let loose even though
    // this call never returns normally.
    if (started_ != nullptr) started_->store(true);
    if (failure_ == failure::out_of_memory) throw std::bad_alloc();
    if (failure_ == failure::error) throw std::runtime_error("the disk is gone");
    if (item_time_.count() > 0) std::this_thread::sleep_for(item_time_ * (end - begin));
    // The output array starts at this call's first item, not at item 0: for a call on [8, 12),
    // item 10 goes to out[2].
    for (long long i = begin; i < end; ++i) out[i - begin] = result_of(i);
  }
  void store(long long begin, long long end, const cv_item_result* in) const override {
    for (long long i = begin; i < end; ++i) {
      // A duplicate is recorded as a test failure but does not stop the job; the later result then
      // replaces the earlier one.
      EXPECT_FALSE(stored_[i].has_value()) << "item " << i << " stored twice";
      stored_[i] = in[i - begin];
    }
  }

  enum class failure { none, out_of_memory, error };
  // The flag is borrowed and may be null. When given, it must outlive every run of these items,
  // which run_job ensures by joining its threads before it returns.
  void fail_with(failure f, std::atomic<bool>* started) {
    failure_ = f;
    started_ = started;
  }
  void hold_until(std::atomic<bool>* flag) { hold_ = flag; }
  void take_time(std::chrono::microseconds per_item) { item_time_ = per_item; }

  // Hands out the vector itself with no lock, so read it once the threads of the job have been
  // joined.
  std::vector<std::optional<cv_item_result>>& stored() const { return stored_; }
  std::vector<std::pair<long long, long long>> runs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return runs_;
  }
  // The thread count each run was given, in the order of runs().
  std::vector<int> run_threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return run_threads_;
  }

 private:
  long long count_;
  bool guided_;
  failure failure_ = failure::none;
  std::atomic<bool>* started_ = nullptr;
  std::atomic<bool>* hold_ = nullptr;
  std::chrono::microseconds item_time_{0};
  // Mutable because run and store are const in the interface, yet the tests need a record of what
  // was called.
  mutable std::vector<std::optional<cv_item_result>> stored_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<long long, long long>> runs_;
  mutable std::vector<int> run_threads_;
};

// Serves both as the exception that unwinds rank 0 out of the job and as the record of a failure
// that the tests compare.
struct job_failure {
  int rank;
  std::string cause;
};
// Thrown on a worker's thread in place of the end of its process: it unwinds work_on from
// whichever link call comes next.
struct network_stopped {};

// One chunk sent to a rank, covering [begin, end). An empty chunk, with begin equal to end, tells
// the rank that there is nothing more for it.
struct handout {
  int rank;
  long long begin;
  long long end;
};

// The messages between rank 0 and the others; once the job has failed, every other rank stops.
class network {
 public:
  // There is one queue of answers per rank, rank 0's included, so a rank number is used directly
  // as the index.
  explicit network(int size) : answers_(size) {}

  // Does not wait: false means that no message is there yet. Messages from all ranks share one
  // inbox and come out in the order they were posted.
  bool receive(message& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inbox_.empty()) return false;
    m = std::move(inbox_.front());
    inbox_.pop_front();
    return true;
  }
  void send_chunk(int rank, long long begin, long long end) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[rank].emplace_back(begin, end);
    // Recorded under the same lock as the queued answer, so handed_ keeps the exact order in which
    // chunks went out, across all ranks.
    handed_.push_back({rank, begin, end});
  }
  // Records the failure and stops the network before throwing. Workers that post later, or ask
  // with no answer waiting, then get network_stopped rather than adding to a job that has ended.
  [[noreturn]] void fail(int rank, const std::string& cause) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      failures_.push_back({rank, cause});
      stopped_ = true;
    }
    throw job_failure{rank, cause};
  }
  void post(message m) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) throw network_stopped();
    inbox_.push_back(std::move(m));
  }
  bool answer(int rank, long long& begin, long long& end) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An answer already queued is delivered even after the stop. run_job stops the network as soon
    // as rank 0 is done, and a worker whose final empty chunk is still waiting must receive it to
    // return normally. Throwing first would lose that worker from worker_returns now and then,
    // depending on timing.
    if (answers_[rank].empty()) {
      if (stopped_) throw network_stopped();
      return false;
    }
    begin = answers_[rank].front().first;
    end = answers_[rank].front().second;
    answers_[rank].pop_front();
    return true;
  }
  // Ends the waiting of the workers without recording a failure, unlike fail. The flag is never
  // cleared, so each job needs a network of its own.
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  std::vector<handout> handed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handed_;
  }
  std::vector<job_failure> failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }

 private:
  std::mutex mutex_;
  std::deque<message> inbox_;
  std::vector<std::deque<std::pair<long long, long long>>> answers_;
  std::vector<handout> handed_;
  std::vector<job_failure> failures_;
  bool stopped_ = false;
};

class fake_coordinator final : public coordinator_link {
 public:
  explicit fake_coordinator(network& net) : net_(net) {}
  bool receive(message& m) override { return net_.receive(m); }
  void send_chunk(int rank, long long begin, long long end) override {
    net_.send_chunk(rank, begin, end);
  }
  void fail(int rank, const std::string& cause) override { net_.fail(rank, cause); }

 private:
  network& net_;
};

class fake_worker final : public worker_link {
 public:
  fake_worker(network& net, int rank) : net_(net), rank_(rank) {}
  void request(int threads) override {
    // The thread count travels as the raw bytes of an int, so the reading side has to take an int
    // of the same size. The kind travels as a plain number, which lets the failure tests send one
    // that no kind has.
    message m{rank_, static_cast<int>(message_kind::request), {}};
    m.bytes.resize(sizeof threads);
    std::memcpy(m.bytes.data(), &threads, sizeof threads);
    net_.post(std::move(m));
  }
  bool answer(long long& begin, long long& end) override { return net_.answer(rank_, begin, end); }
  void send_results(const std::vector<char>& bytes) override {
    net_.post({rank_, static_cast<int>(message_kind::results), bytes});
  }
  // Never returns. If the job has already stopped, post throws network_stopped itself and the
  // cause is dropped; otherwise the cause is queued for rank 0 and the throw below ends this
  // worker.
  void fail(const std::string& cause) override {
    net_.post({rank_, static_cast<int>(message_kind::failure), {cause.begin(), cause.end()}});
    throw network_stopped();
  }

 private:
  network& net_;
  int rank_;
};

// A rank that sends these messages instead of taking items.
struct scripted_rank {
  int rank;
  std::vector<message> messages;
};

// Filled from several threads while the job runs, and complete only once run_job has joined its
// workers. worker_returns is in order of finishing, not of rank.
struct job_outcome {
  std::string warnings;
  std::vector<std::pair<long long, long long>> progress;
  std::vector<handout> handed;
  std::vector<job_failure> failures;
  std::vector<int> worker_returns;  // ranks whose work_on returned normally
};

// Runs items [begin, end) of ranks.size() copies of the plan; ranks[r] has its copy in items[r].
job_outcome run_job(const team& ranks, std::vector<std::unique_ptr<fake_items>>& items,
                    long long begin, long long end, long long unit,
                    const std::vector<scripted_rank>& scripts = {}) {
  // The thread count belongs to the whole process, so it is put back after the job and the next
  // test starts from the same setting.
  const int saved_threads = corvafit::thread_count();
  network net(ranks.size());
  job_outcome out;
  std::mutex returns_mutex;
  std::vector<std::thread> workers;
  // Rank 0 gets no thread here: the calling thread plays it below.
  for (int r = 1; r < ranks.size(); ++r) {
    bool scripted = false;
    for (const scripted_rank& s : scripts) {
      if (s.rank != r) continue;
      scripted = true;
      // A scripted rank's messages simply wait in the inbox for rank 0. Posting cannot throw yet,
      // since rank 0, the only one to stop the network, has not begun. The rank has no thread and
      // never reads an answer.
      for (const message& m : s.messages) net.post(m);
    }
    if (scripted) continue;
    // The rank is captured by value, because the loop changes r while the thread runs; everything
    // else lives until the join below.
    workers.emplace_back([&, r] {
      fake_worker link(net, r);
      try {
        corvafit::mpi::work_on(link, ranks, r, *items[r], unit);
        // Reached only when work_on returns normally. A stopped network skips it, so a missing
        // rank in worker_returns means that it was cut off. The lock is needed as workers can
        // finish together.
        std::lock_guard<std::mutex> lock(returns_mutex);
        out.worker_returns.push_back(r);
      } catch (const network_stopped&) {
      }
    });
  }
  const corvafit::mpi::progress_function progress = [&](long long done, long long total) {
    out.progress.emplace_back(done, total);
  };
  fake_coordinator link(net);
  // Rank 0 leaves a failed job by job_failure, whether thrown through the link or through the
  // collector's callback. Both go to net.fail, so the failure is already recorded and the
  // exception can be dropped here.
  try {
    collector results(
        *items[0], begin, end, progress, [&](const std::string& text) { out.warnings += text; },
        [&](int rank, const std::string& cause) { net.fail(rank, cause); });
    corvafit::mpi::run_shared(link, ranks, *items[0], begin, end, unit, results);
  } catch (const job_failure&) {
  }
  // Must come before the join: after a failure, a worker waiting for an answer would otherwise
  // wait forever.
  net.stop();
  for (std::thread& t : workers) t.join();
  out.handed = net.handed();
  out.failures = net.failures();
  corvafit::set_thread_count(saved_threads);
  return out;
}

// Each rank needs an object of its own, since the calls it ran and the way it fails are kept per
// copy.
std::vector<std::unique_ptr<fake_items>> copies(int ranks, long long count, bool guided) {
  std::vector<std::unique_ptr<fake_items>> items;
  for (int r = 0; r < ranks; ++r) items.push_back(std::make_unique<fake_items>(count, guided));
  return items;
}

// What the warnings of a run must look like when written in item order: for [1, 9) it is the lines
// of items 1 and 5.
std::string warnings_of(long long begin, long long end) {
  std::string text;
  for (long long i = begin; i < end; ++i) text += result_of(i).warnings;
  return text;
}

// --- the chunks ------------------------------------------------------------------------------

TEST(dispatcher, chunks_follow_item_order_and_shrink_when_guided) {
  // The guided chunks below fit a share per thread of the remaining units divided by twice the
  // runners, rounded down but at least one. With 100 items and 4 runners, 100 / 8 gives 12, so a
  // rank of 2 threads takes 24. Then 76 / 8 gives 9, so the next takes 18 and ends at 42.
  // Unguided, 3 threads take 3 units whatever remains. The last chunk is cut at the end, and later
  // calls give an empty one there.
  struct take_case {
    const char* name;
    long long begin, end, unit;
    int runners;
    bool guided;
    std::vector<int> threads;  // of each asking rank, in turn
    std::vector<std::pair<long long, long long>> chunks;
  };
  const take_case cases[] = {
      {"guided: a share of what remains per asking thread",
       0,
       100,
       1,
       4,
       true,
       {2, 2, 1, 1},
       {{0, 24}, {24, 42}, {42, 49}, {49, 55}}},
      {"guided units, the last one short",
       0,
       23,
       5,
       1,
       true,
       {1, 1, 1, 1, 1},
       {{0, 10}, {10, 15}, {15, 20}, {20, 23}, {23, 23}}},
      {"guided from the middle of a plan",
       37,
       45,
       1,
       2,
       true,
       {1, 1, 1, 1, 1, 1, 1, 1, 1},
       {{37, 39}, {39, 40}, {40, 41}, {41, 42}, {42, 43}, {43, 44}, {44, 45}, {45, 45}, {45, 45}}},
      {"unguided: one unit per asking thread, in item order",
       0,
       7,
       1,
       4,
       false,
       {1, 3, 2, 2},
       {{0, 1}, {1, 4}, {4, 6}, {6, 7}}},
      {"unguided units of several items",
       0,
       10,
       3,
       2,
       false,
       {2, 2, 1},
       {{0, 6}, {6, 10}, {10, 10}}},
      {"nothing to hand out", 5, 5, 1, 3, true, {2, 1}, {{5, 5}, {5, 5}}},
  };
  for (const take_case& c : cases) {
    dispatcher d(c.begin, c.end, c.unit, c.runners, c.guided);
    std::vector<std::pair<long long, long long>> got;
    // Each take moves the dispatcher on, so the calls have to follow the order of the table, and
    // every case starts with a new dispatcher.
    for (int t : c.threads) got.push_back(d.take(t));
    EXPECT_EQ(got, c.chunks) << c.name;
  }
}

// --- result messages -------------------------------------------------------------------------

TEST(result_messages, travel_whole_and_malformed_ones_are_refused) {
  std::vector<finished_item> sent;
  for (long long i : {0LL, 1LL, 2LL, 3LL, 5LL, 1000000007LL}) sent.push_back({i, result_of(i)});
  // The length of 13 is given because the text holds a zero byte: without it the string would end
  // after 6 characters, and the test would no longer show that warnings are carried by length.
  sent[1].result.warnings = std::string("\x01once\n\0binary", 13);
  // The second argument travels with the batch and is what decode_results returns. 2.5 is exact in
  // binary, so it can be compared with ==.
  const std::vector<char> bytes = corvafit::mpi::encode_results(sent, 2.5);

  std::vector<finished_item> got;
  EXPECT_EQ(corvafit::mpi::decode_results(bytes, got), 2.5);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t k = 0; k < sent.size(); ++k) {
    EXPECT_EQ(got[k].item, sent[k].item);
    EXPECT_TRUE(same(got[k].result, sent[k].result)) << k;
  }

  // Every truncation, and counts that claim more than the message holds or are negative.
  for (size_t size = 0; size < bytes.size(); ++size) {
    std::vector<finished_item> none;
    const std::vector<char> cut(bytes.begin(), bytes.begin() + static_cast<long>(size));
    EXPECT_THROW(corvafit::mpi::decode_results(cut, none), std::runtime_error) << size;
  }
  // Offset of the first item's value count: past one double and two 64-bit integers, 8 + 2 * 8 =
  // 24 bytes. A change in the layout of the message has to be followed here.
  const size_t value_count_at = sizeof(double) + 2 * sizeof(int64_t);
  // The last claim is there for overflow: 2^62 doubles of 8 bytes are 2^65 bytes, which wraps to 0
  // in 64 bits, so a length check that multiplies would accept it.
  for (int64_t claim : {int64_t{-1}, int64_t{1} << 40, int64_t{1} << 62}) {
    std::vector<char> forged = bytes;
    std::memcpy(forged.data() + value_count_at, &claim, sizeof claim);
    std::vector<finished_item> none;
    EXPECT_THROW(corvafit::mpi::decode_results(forged, none), std::runtime_error) << claim;
  }
}

// --- storing results ---------------------------------------------------------------------------

TEST(collector, warnings_follow_item_order_whatever_order_results_come_in) {
  // The run is [2, 12) of a plan of 12, so the first item waited for is 2 and not 0.
  fake_items items(12, true);
  std::string written;
  std::vector<std::string> failures;
  collector results(
      items, 2, 12, nullptr, [&](const std::string& text) { written += text; },
      [&](int, const std::string& cause) {
        failures.push_back(cause);
        throw job_failure{};
      });
  // item: the warnings written so far once it is stored.
  const std::pair<long long, std::string> arrivals[] = {
      {9, ""},
      {5, ""},
      {2, ""},
      {3, ""},
      {4, "warning of item 5\n"},
      {6, "warning of item 5\n"},
      {8, "warning of item 5\n"},
      {7, "warning of item 5\nwarning of item 9\n"},
      {11, "warning of item 5\nwarning of item 9\n"},
      {10, "warning of item 5\nwarning of item 9\n"},
  };
  // A warning is written once all items of the run before it are in. Item 9 comes first but waits
  // until 7 arrives, when 2 to 9 are complete; item 4 likewise releases the warning of item 5,
  // stored earlier.
  for (const auto& [item, expected] : arrivals) {
    finished_item f{item, result_of(item)};
    results.store(3, f);
    EXPECT_EQ(written, expected) << "after item " << item;
  }
  EXPECT_EQ(results.stored_count(), 10);
  for (long long i = 2; i < 12; ++i) {
    ASSERT_TRUE(items.stored()[i].has_value()) << i;
    EXPECT_TRUE(same(*items.stored()[i], result_of(i))) << i;
  }
  EXPECT_TRUE(failures.empty());
}

// The run is [4, 8), so 3 lies just before it and 8 is the first item past it. Both belong to the
// plan of 10, which shows that the bounds are those of the run.
TEST(collector, a_result_out_of_turn_ends_the_job_naming_its_sender) {
  struct turn_case {
    const char* name;
    std::vector<long long> items;  // the last one is refused
  };
  const turn_case cases[] = {
      {"twice", {4, 5, 4}},       {"before the run", {3}}, {"after the run", {5, 8}},
      {"far after", {1LL << 40}}, {"negative", {-1}},
  };
  for (const turn_case& c : cases) {
    fake_items items(10, false);
    std::vector<std::pair<int, std::string>> failures;
    collector results(items, 4, 8, nullptr, nullptr, [&](int rank, const std::string& cause) {
      failures.emplace_back(rank, cause);
      throw job_failure{};
    });
    for (size_t k = 0; k < c.items.size(); ++k) {
      // Every result here has the content of item 4, so only the item number can be the reason for
      // a refusal.
      finished_item f{c.items[k], result_of(4)};
      // All but the last must be accepted: an early refusal would throw out of the test.
      if (k + 1 < c.items.size()) {
        results.store(2, f);
        continue;
      }
      EXPECT_THROW(results.store(2, f), job_failure) << c.name;
    }
    ASSERT_EQ(failures.size(), 1u) << c.name;
    EXPECT_EQ(failures[0].first, 2) << c.name;
    EXPECT_EQ(failures[0].second, "sent a result out of turn") << c.name;
    // A refused result must leave the count as it was: {4, 5, 4} ends with 2 stored.
    EXPECT_EQ(results.stored_count(), static_cast<long long>(c.items.size()) - 1) << c.name;
  }
}

TEST(collector, run_locally_stores_every_item_or_ends_the_job_as_rank_0) {
  fake_items items(9, true);
  std::string written;
  const auto never = [](int rank, const std::string& cause) {
    ADD_FAILURE() << "rank " << rank << ": " << cause;
    throw job_failure{rank, cause};
  };
  collector results(
      items, 1, 9, nullptr, [&](const std::string& t) { written += t; }, never);
  corvafit::mpi::run_locally(items, 1, 9, results, never);
  EXPECT_EQ(results.stored_count(), 8);
  EXPECT_EQ(written, warnings_of(1, 9));
  // The whole range goes to run in one call, not unit by unit as in a shared run.
  EXPECT_EQ(items.runs(), (std::vector<std::pair<long long, long long>>{{1, 9}}));

  fake_items failing(9, true);
  // No flag is needed, as no other rank waits for this failure. The bad_alloc from run has to come
  // back through the callback as rank 0's failure, with nothing stored.
  failing.fail_with(fake_items::failure::out_of_memory, nullptr);
  std::vector<std::pair<int, std::string>> failures;
  const auto fail = [&](int rank, const std::string& cause) {
    failures.emplace_back(rank, cause);
    throw job_failure{};
  };
  collector none(failing, 0, 9, nullptr, nullptr, fail);
  EXPECT_THROW(corvafit::mpi::run_locally(failing, 0, 9, none, fail), job_failure);
  EXPECT_EQ(failures, (std::vector<std::pair<int, std::string>>{{0, "out of memory"}}));
  EXPECT_EQ(none.stored_count(), 0);
}

// --- whole runs over several ranks ---------------------------------------------------------------

struct run_case {
  // Becomes part of the test's name below, where characters other than letters and digits turn
  // into underscores.
  const char* name;
  std::vector<int> threads;  // of every rank
  long long count;           // items of the plan
  long long begin, end;      // of this run
  long long unit;
  bool guided;
  int item_micros;  // time an item takes
};

// In each row the length of threads is the number of ranks. The item times spread the work: with
// no time at all, one rank may take nearly everything before another has asked.
const run_case run_cases[] = {
    {"cross-validation items", {2, 1, 3}, 237, 0, 237, 1, true, 0},
    {"slow items, every rank takes some", {2, 1, 3}, 150, 0, 150, 1, true, 2000},
    {"units of points that share a kernel", {2, 2, 1}, 120, 0, 120, 4, true, 200},
    {"a later run of the same plan", {1, 3, 2}, 200, 37, 180, 1, true, 0},
    {"fewer units than threads", {2, 2, 2}, 5, 0, 5, 1, true, 1000},
    {"class pairs", {1, 2, 1}, 9, 0, 9, 1, false, 3000},
    {"more ranks than class pairs", {1, 1, 1, 1, 1}, 3, 0, 3, 1, false, 1000},
    {"rank 0 alone", {3}, 40, 0, 40, 1, true, 0},
    {"nothing to run: the other ranks are let go", {2, 1, 1}, 50, 0, 0, 1, true, 0},
};

class shared_run : public testing::TestWithParam<run_case> {};

TEST_P(shared_run, stores_every_item_once_in_order_and_lets_every_rank_go) {
  // Each rank gets its own copy of the plan, but results are looked for in copy 0, where rank 0
  // stores them.
  const run_case& c = GetParam();
  const team ranks{c.threads};
  auto items = copies(ranks.size(), c.count, c.guided);
  for (auto& copy : items) copy->take_time(std::chrono::microseconds(c.item_micros));
  const job_outcome out = run_job(ranks, items, c.begin, c.end, c.unit);

  EXPECT_TRUE(out.failures.empty());
  for (long long i = 0; i < c.count; ++i) {
    const auto& stored = items[0]->stored()[i];
    if (i < c.begin || i >= c.end) {
      EXPECT_FALSE(stored.has_value()) << "item " << i << " is outside the run";
    } else {
      ASSERT_TRUE(stored.has_value()) << "item " << i;
      EXPECT_TRUE(same(*stored, result_of(i))) << "item " << i;
    }
  }
  EXPECT_EQ(out.warnings, warnings_of(c.begin, c.end));

  const long long total = c.end - c.begin;
  // A run of no items may report no progress at all, so the final report of (total, total) is
  // asked for only when there is something to do.
  if (total > 0) {
    ASSERT_FALSE(out.progress.empty());
    EXPECT_EQ(out.progress.back(), std::make_pair(total, total));
  }
  for (size_t k = 1; k < out.progress.size(); ++k)
    EXPECT_LE(out.progress[k - 1].first, out.progress[k].first);

  // Each worker ran only what it was handed, in units, and was let go once, at its end.
  std::vector<int> returned = out.worker_returns;
  std::sort(returned.begin(), returned.end());
  std::vector<int> all;
  for (int r = 1; r < ranks.size(); ++r) all.push_back(r);
  EXPECT_EQ(returned, all);
  // One below the start, so that a first chunk beginning exactly at c.begin passes the strict
  // comparison.
  long long last_begin = c.begin - 1;
  std::vector<int> let_go(ranks.size(), 0);
  // Counted over the whole plan, not over this run: the run of [37, 180) in a plan of 200 still
  // has 200 units here.
  const long long units = c.count / c.unit;
  for (const handout& h : out.handed) {
    EXPECT_EQ(let_go[h.rank], 0) << "rank " << h.rank << " was handed items after its end";
    if (h.begin == h.end) {
      ++let_go[h.rank];
      continue;
    }
    // Only rising starts are asked for, not chunks that touch.
    EXPECT_GT(h.begin, last_begin) << "chunks go out in item order";
    last_begin = h.begin;
    EXPECT_EQ((h.begin - c.begin) % c.unit, 0);
    // The unguided rows all have a unit of 1, so the number of runners is also the number of
    // items; an unguided row with larger units would need the unit as a factor.
    if (!c.guided) {
      EXPECT_EQ(h.end - h.begin,
                std::min<long long>(ranks.runners(h.rank, units), c.end - h.begin));
    }
  }
  for (int r = 1; r < ranks.size(); ++r) EXPECT_EQ(let_go[r], 1) << "rank " << r;
  for (int r = 0; r < ranks.size(); ++r) {
    const auto runs = items[r]->runs();
    for (const auto& [b, e] : runs) {
      EXPECT_EQ((b - c.begin) % c.unit, 0) << "rank " << r;
      // A chunk of several units is still run one unit at a time: with units of 4, a chunk [0, 12)
      // means calls on [0, 4), [4, 8) and [8, 12). Only the last unit of the run may be shorter.
      EXPECT_EQ(e - b, std::min(c.unit, c.end - b)) << "one unit per call, rank " << r;
    }
    // Holds for the row of slow items alone. Its 150 items of 2 ms give 300 ms of work, long
    // enough for each rank to ask before the items are gone; faster rows could not promise that.
    if (c.item_micros >= 2000 && c.guided && total >= 100) {
      EXPECT_FALSE(runs.empty()) << "rank " << r << " took no items";
    }
    // Units side by side run on one thread each, given with the call: the process's thread
    // count, which other work may be using, is never changed.
    const int expected_threads = ranks.runners(r, units) > 1 ? 1 : 0;
    // A rank with a single runner is expected to pass 0 instead of a thread count.
    for (int t : items[r]->run_threads()) EXPECT_EQ(t, expected_threads) << "rank " << r;
  }
}

INSTANTIATE_TEST_SUITE_P(runs, shared_run, testing::ValuesIn(run_cases),
                         [](const testing::TestParamInfo<run_case>& info) {
                           std::string name;
                           // Googletest takes only letters, digits and underscores in these names
                           // and needs them to be unique, so two rows must differ in more than
                           // punctuation.
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// --- failures --------------------------------------------------------------------------------

message bad_message(int rank, int kind, std::vector<char> bytes) { return {rank, kind, bytes}; }

// Uses the real encoder, so the message is well formed and can be refused only for the item
// numbers in it.
std::vector<char> results_for(std::vector<long long> items) {
  std::vector<finished_item> batch;
  for (long long i : items) batch.push_back({i, result_of(i)});
  return corvafit::mpi::encode_results(batch, 0);
}

// The run is [10, 120) over three ranks. Item 3 is therefore in the plan but before the run, and
// item 400 is beyond both. Each case expects exactly one failure, although other ranks may be in
// the middle of their work.
TEST(shared_run_failure, ends_the_job_with_one_message_naming_the_rank) {
  const int results = static_cast<int>(message_kind::results);
  const int failure = static_cast<int>(message_kind::failure);
  struct failure_case {
    const char* name;
    int failing_rank;  // whose items fail (-1: none)
    fake_items::failure how;
    std::vector<scripted_rank> scripts;
    int rank;
    std::string cause;
  };
  const failure_case cases[] = {
      {"a rank out of memory", 2, fake_items::failure::out_of_memory, {}, 2, "out of memory"},
      {"rank 0 itself", 0, fake_items::failure::error, {}, 0, "the disk is gone"},
      {"a rank above 0 with an error", 1, fake_items::failure::error, {}, 1, "the disk is gone"},
      {"a rank that says why it cannot go on",
       -1,
       fake_items::failure::none,
       {{2, {bad_message(2, failure, {'n', 'o', ' ', 'r', 'o', 'o', 'm'})}}},
       2,
       "no room"},
      {"a malformed result message",
       -1,
       fake_items::failure::none,
       {{1, {bad_message(1, results, {1, 2, 3})}}},
       1,
       "malformed result message"},
      {"a message of no known kind",
       -1,
       fake_items::failure::none,
       {{2, {bad_message(2, 77, {})}}},
       2,
       "sent a message out of turn"},
      {"a result for an item outside the run",
       -1,
       fake_items::failure::none,
       {{1, {bad_message(1, results, results_for({400}))}}},
       1,
       "sent a result out of turn"},
      {"a result for an item before the run",
       -1,
       fake_items::failure::none,
       {{2, {bad_message(2, results, results_for({3}))}}},
       2,
       "sent a result out of turn"},
  };
  for (const failure_case& c : cases) {
    const team ranks{{2, 1, 2}};
    auto items = copies(3, 120, true);
    // With no failing rank the flag starts as true, so nobody waits. Otherwise the other ranks,
    // rank 0 included, hold their first items until the failing one has started; else they might
    // finish all 110 items before it got any.
    std::atomic<bool> started{c.failing_rank < 0};
    for (int r = 0; r < 3; ++r) {
      if (r == c.failing_rank) {
        items[r]->fail_with(c.how, &started);
      } else {
        items[r]->hold_until(&started);
      }
    }
    const job_outcome out = run_job(ranks, items, 10, 120, 1, c.scripts);
    ASSERT_EQ(out.failures.size(), 1u) << c.name;
    EXPECT_EQ(out.failures[0].rank, c.rank) << c.name;
    EXPECT_EQ(out.failures[0].cause, c.cause) << c.name;
  }
}

// --- real plans ------------------------------------------------------------------------------

// A cross-validation plan on every rank, built from the same data and generator state, gives
// over three ranks what it gives run alone.
TEST(shared_run_of_plans, predictions_are_those_of_one_process) {
  test_support::splitmix64 rng(7);
  std::vector<std::vector<corvafit::sparse_entry>> vectors;
  std::vector<const corvafit::sparse_entry*> rows;
  std::vector<double> targets;
  for (int i = 0; i < 90; ++i) {
    std::vector<corvafit::sparse_entry> v;
    double s = 0;
    for (int j = 0; j < 4; ++j) {
      // Rounding to eighths (0.37 becomes 0.375) makes the sums exact, so the labels do not depend
      // on rounding: a sum of 0.375 or more gives 1, -0.25 to 0.25 gives 2, and -0.375 or less
      // gives 3.
      const double x = std::round(rng.uniform(-1, 1) * 8) / 8;
      v.push_back({j + 1, x});
      s += x;
    }
    // A row is passed as a bare pointer with no length, so an entry of index -1 marks its end.
    v.push_back({-1, 0});
    vectors.push_back(v);
    targets.push_back(s > 0.3 ? 1 : s > -0.3 ? 2 : 3);
  }
  for (const auto& v : vectors) rows.push_back(v.data());
  // The problem holds pointers into the local vectors, which therefore have to stay unchanged
  // until the plans are destroyed at the end.
  const corvafit::problem prob{static_cast<int>(rows.size()), targets.data(), rows.data()};
  corvafit::train_params params = test_support::default_params();
  params.cache_size = 10;
  const std::vector<corvafit::cv_point> points = {{1, 0.5, 0}, {8, 0.5, 0}, {2, 2, 0}};
  const int count = static_cast<int>(points.size());

  std::vector<corvafit::cv_plan*> plans;
  for (int r = 0; r < 4; ++r) {
    // Set again before each plan: otherwise the second would start from wherever the first had
    // left the generator.
    corvafit::set_random_state(99);
    plans.push_back(corvafit::create_cv_plan(prob, params, 5, points.data(), count));
  }
  corvafit::cv_plan* alone = plans[3];
  const long long items = corvafit::cv_item_count(alone);
  std::vector<cv_item_result> local(items);
  // The reference takes no part in the sharing: plan 3 runs all items in one call and stores them
  // itself.
  corvafit::cv_run_items(alone, 0, items, local.data());
  corvafit::cv_store_results(alone, 0, items, local.data());

  const team ranks{{2, 1, 2}};
  network net(3);
  std::vector<std::unique_ptr<corvafit::mpi::plan_items>> copies_of_plan;
  for (int r = 0; r < 3; ++r)
    copies_of_plan.push_back(std::make_unique<corvafit::mpi::plan_items>(plans[r]));
  std::vector<std::thread> workers;
  for (int r = 1; r < 3; ++r)
    workers.emplace_back([&, r] {
      fake_worker link(net, r);
      // Nothing is caught here, unlike in run_job: no one stops this network, so each worker is
      // expected to leave through its empty chunk.
      corvafit::mpi::work_on(link, ranks, r, *copies_of_plan[r], 1);
    });
  const int saved_threads = corvafit::thread_count();
  {
    fake_coordinator link(net);
    const auto fail = [](int rank, const std::string& cause) {
      ADD_FAILURE() << "rank " << rank << ": " << cause;
      throw job_failure{rank, cause};
    };
    collector results(*copies_of_plan[0], 0, items, nullptr, nullptr, fail);
    corvafit::mpi::run_shared(link, ranks, *copies_of_plan[0], 0, items, 1, results);
  }
  // The workers use their plans until they return, so they are joined before any plan is
  // destroyed.
  for (std::thread& t : workers) t.join();
  corvafit::set_thread_count(saved_threads);

  for (int k = 0; k < count; ++k) {
    std::vector<double> shared(prob.count), lone(prob.count);
    // Read from rank 0's plan, the one the collector was given to store into.
    corvafit::cv_point_predictions(plans[0], k, shared.data());
    corvafit::cv_point_predictions(alone, k, lone.data());
    for (int i = 0; i < prob.count; ++i)
      EXPECT_EQ(test_support::bits(shared[i]), test_support::bits(lone[i])) << k << " " << i;
  }
  for (corvafit::cv_plan* plan : plans) corvafit::destroy_cv_plan(plan);
}

}  // namespace
