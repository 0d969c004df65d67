// How the work items of a plan are shared out among ranks, apart from how the messages travel:
// rank 0 hands out chunks of items to every rank that asks (its own threads included), gathers
// the results in item order, and ends the job with one message naming the rank that cannot go
// on. cluster.cpp carries the messages over MPI; the tests carry them between threads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "corvafit/svm.h"

namespace corvafit::mpi {

using progress_function = std::function<void(long long done, long long total)>;
// Ends the job with one message naming the rank and the cause; must not return.
using fail_function = std::function<void(int rank, const std::string& cause)>;
// Receives the warnings of the items, in item order.
using text_function = std::function<void(const std::string& text)>;

// The items of a plan as rank 0 and the other ranks run and store them.
class work_items {
 public:
  virtual ~work_items() = default;
  virtual long long count() const = 0;
  // Called from several threads at once, each with its own range; threads is the call's worker
  // thread count, 0 for the process's.
  virtual void run(long long begin, long long end, corvafit::cv_item_result* out,
                   int threads) const = 0;
  virtual void store(long long begin, long long end, const corvafit::cv_item_result* in) const = 0;
  // Many short items go out in guided chunks; few long ones (class pairs, largest first) one
  // per thread that asks.
  virtual bool guided() const = 0;
};

// The items of a cross-validation plan or of a training plan.
class plan_items final : public work_items {
 public:
  explicit plan_items(corvafit::cv_plan* plan) : cv_(plan) {}
  explicit plan_items(corvafit::train_plan* plan) : train_(plan) {}
  long long count() const override;
  void run(long long begin, long long end, corvafit::cv_item_result* out,
           int threads) const override;
  void store(long long begin, long long end, const corvafit::cv_item_result* in) const override;
  bool guided() const override { return cv_ != nullptr; }

 private:
  corvafit::cv_plan* cv_ = nullptr;
  corvafit::train_plan* train_ = nullptr;
};

struct finished_item {
  long long item;
  corvafit::cv_item_result result;
};

// The results of finished items as one message, with the time the sender's threads spent on
// items. Decoding throws std::runtime_error on a message that is not such a one.
std::vector<char> encode_results(const std::vector<finished_item>& items, double busy);
double decode_results(const std::vector<char>& bytes, std::vector<finished_item>& items);

// Both sides decide alike, from what every rank knows. With a unit for every thread, each unit
// runs on one thread, as in the plain build's parallel loop; with fewer, a rank runs one unit at
// a time on all of its threads.
struct team {
  std::vector<int> threads;  // of every rank

  int size() const { return static_cast<int>(threads.size()); }
  int total() const;
  int runners(int rank, long long units) const;
};

// Guided chunks of whole units: a share of what remains, proportional to the asking rank's
// threads, so that the first chunks are large (few messages) and the last ones small (an even
// finish). Unguided, one unit per asking thread, in item order.
class dispatcher {
 public:
  dispatcher(long long begin, long long end, long long unit, int runners, bool guided)
      : next_(begin), end_(end), unit_(unit), runners_(runners), guided_(guided) {}
  // Empty (begin == end) once every item has gone out.
  std::pair<long long, long long> take(int threads);

 private:
  long long next_;
  long long end_;
  long long unit_;
  int runners_;
  bool guided_;
};

// Stores results as they come, and passes each item's warnings on once every earlier item's
// have been passed on. A result for an item outside the run, or for one stored already, ends
// the job naming its sender.
class collector {
 public:
  // write_warnings null: the warnings are dropped.
  collector(const work_items& items, long long begin, long long end, progress_function progress,
            text_function write_warnings, fail_function fail);

  void store(int rank, finished_item& f);
  void report_progress();
  long long stored_count() const { return stored_count_; }

 private:
  const work_items& items_;
  long long begin_;
  long long total_;
  std::vector<char> done_;
  std::vector<std::string> warnings_;
  long long cursor_ = 0;
  long long stored_count_ = 0;
  progress_function progress_;  // a copy: callers pass temporaries (nullptr)
  text_function write_warnings_;
  fail_function fail_;
};

// What travels between rank 0 and the others while items run.
enum class message_kind : int {
  request = 2,  // worker -> 0: wants a chunk
  results = 4,  // worker -> 0: finished items (encode_results)
  failure = 5,  // worker -> 0: why this rank cannot go on (text)
};

struct message {
  int source = 0;
  int kind = 0;  // a message_kind, or anything a faulty sender sent
  std::vector<char> bytes;
};

// Rank 0's end of the transport.
class coordinator_link {
 public:
  virtual ~coordinator_link() = default;
  // A message of another rank if one has come; never waits.
  virtual bool receive(message& m) = 0;
  // The answer to rank's request: items [begin, end); begin == end: no more in this run.
  virtual void send_chunk(int rank, long long begin, long long end) = 0;
  // Ends the job with one message naming the rank and the cause; must not return.
  virtual void fail(int rank, const std::string& cause) = 0;
};

// The end of the transport of a rank above 0.
class worker_link {
 public:
  virtual ~worker_link() = default;
  virtual void request(int threads) = 0;
  // The answer to the request made last, once it has come; never waits.
  virtual bool answer(long long& begin, long long& end) = 0;
  virtual void send_results(const std::vector<char>& bytes) = 0;
  // Tells rank 0 why this rank cannot go on; must not return.
  virtual void fail(const std::string& cause) = 0;
};

// Rank 0: hands out items [begin, end) of every rank's copy of the plan, runs its own share on
// its threads and stores every result, until every other rank has been told that nothing is
// left (with begin == end, only that).
void run_shared(coordinator_link& link, const team& ranks, const work_items& items, long long begin,
                long long end, long long unit, collector& results);

// Rank 0 alone: items [begin, end) through the library's own parallel loop.
void run_locally(const work_items& items, long long begin, long long end, collector& results,
                 const fail_function& fail);

// A rank above 0: asks for chunks and runs them, a unit at a time per thread, and sends the
// results back, until rank 0 says that nothing is left.
void work_on(worker_link& link, const team& ranks, int rank, const work_items& items,
             long long unit);

// What an exception says as the cause of a failed rank.
std::string cause_of(const std::exception_ptr& error);

// Blocking MPI calls spin at full speed; a rank that waits sleeps between polls instead, so that
// the cores stay with the threads that run items.
class backoff {
 public:
  void idle();
  // The next wait, twice the one before up to a millisecond.
  std::chrono::microseconds next();
  void reset() { wait_ = 20; }

 private:
  int wait_ = 20;
};

}  // namespace corvafit::mpi
