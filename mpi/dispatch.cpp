/*
 * Shares a range of work items among ranks: run_shared is rank 0's loop and work_on that of every
 * other rank, while run_locally does the same work without messages. Rank 0 cuts chunks off the
 * range on demand, an engine in each rank runs them unit by unit on its own threads, and finished
 * items end up in rank 0's collector, those of other ranks as encoded batches. The link is used
 * only by the thread that runs the loop; item threads meet it through engine state guarded by a
 * mutex. The first failure of an item is kept by the engine, found by the loop and reported
 * through the link, which ends the job.
 */
#include "dispatch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

namespace corvafit::mpi {

// A non-null cv_ selects the cross-validation calls here, in run and in store; otherwise the
// training plan is used.
long long plan_items::count() const {
  return cv_ != nullptr ? corvafit::cv_item_count(cv_) : corvafit::train_item_count(train_);
}

// The engine passes 1 for threads when several item threads run side by side, and 0 when one runs
// alone; run_locally passes 0 as well. Several threads may be in here at once, on separate ranges.
void plan_items::run(long long begin, long long end, corvafit::cv_item_result* out,
                     int threads) const {
  corvafit::run_options run;
  run.threads = threads;
  if (cv_ != nullptr) {
    corvafit::cv_run_items(cv_, begin, end, out, run);
  } else {
    corvafit::train_run_items(train_, begin, end, out, run);
  }
}

void plan_items::store(long long begin, long long end, const corvafit::cv_item_result* in) const {
  if (cv_ != nullptr) {
    corvafit::cv_store_results(cv_, begin, end, in);
  } else {
    corvafit::train_store_results(train_, begin, end, in);
  }
}

// Rethrowing is the way to get back the type of a stored exception. bad_alloc derives from
// std::exception, so its handler has to come first.
std::string cause_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void backoff::idle() { std::this_thread::sleep_for(next()); }

// Returns the current wait and doubles the one after it, up to 1000 microseconds: from a wait of
// 600 the calls give 600, 1000, 1000.
std::chrono::microseconds backoff::next() {
  const int now = wait_;
  wait_ = std::min(wait_ * 2, 1000);
  return std::chrono::microseconds(now);
}

int team::total() const {
  int sum = 0;
  for (int t : threads) sum += t;
  return sum;
}

// With fewer units than threads in all ranks together, each rank runs one item at a time. For two
// ranks of 4 threads, 8 units give 4 runners each and 7 units give 1. run_shared and work_on both
// call this with the unit count of the whole plan, so the two sides agree.
int team::runners(int rank, long long units) const { return units >= total() ? threads[rank] : 1; }

std::pair<long long, long long> dispatcher::take(int threads) {
  // Rounded up, so a short last unit counts: 100 items left in units of 3 are 34 units.
  const long long remaining = (end_ - next_ + unit_ - 1) / unit_;
  // An empty range means that nothing is left, and later calls return it again.
  if (remaining <= 0) return {end_, end_};
  // Guided chunks shrink as the range runs out. With 34 units left and 8 runners, a thread gets 34
  // / 16 = 2 units, so a rank of 4 threads takes 8 units, or 24 items of a unit of 3. With 26
  // units left the share is 1 unit per thread.
  const long long per_thread = guided_ ? std::max(1LL, remaining / (2LL * runners_)) : 1;
  const long long units = std::min(remaining, per_thread * threads);
  const long long begin = next_;
  // The last unit may reach past the end, so the range is cut there.
  next_ = std::min(end_, next_ + units * unit_);
  return {begin, next_};
}

namespace {

[[noreturn]] void end_job(const fail_function& fail, int rank, const std::string& cause) {
  fail(rank, cause);
  std::abort();  // a fail function that returns leaves nothing sound to go on with
}

[[noreturn]] void end_job(coordinator_link& link, int rank, const std::string& cause) {
  link.fail(rank, cause);
  std::abort();
}

[[noreturn]] void end_job(worker_link& link, const std::string& cause) {
  link.fail(cause);
  std::abort();
}

// Threads that take items a unit at a time from the chunks handed to this rank. With several of
// them, each unit runs on its one thread, so that no unit opens a nested team. On rank 0 they
// take their chunks from the dispatcher themselves (refill), so that they never wait for the
// thread that serves the other ranks.
class engine {
 public:
  using refill_function = std::function<std::pair<long long, long long>()>;

  // With a refill function the threads fetch their own chunks until it returns an empty one.
  // Without it, add feeds them and close tells them that no more will come.
  engine(const work_items& items, int runners, long long unit, refill_function refill = {})
      : items_(items),
        unit_(unit),
        runners_(runners),
        unit_threads_(runners > 1 ? 1 : 0),
        refill_(std::move(refill)) {
    // The threads start in the body, when the mutex and the counters declared after threads_ have
    // already been built.
    for (int t = 0; t < runners; ++t) threads_.emplace_back([this] { work(); });
  }
  // Closing does not drop queued chunks: unless an item fails, the threads run what is queued
  // before they can be joined.
  ~engine() {
    close();
    for (std::thread& t : threads_) t.join();
  }
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  void add(long long begin, long long end) {
    std::lock_guard<std::mutex> lock(mutex_);
    chunks_.emplace_back(begin, end);
    // Counts items, not units or chunks; items already taken by a thread are no longer in it.
    queued_ += end - begin;
    wake_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    wake_.notify_all();
  }
  long long queued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
  }
  // Nothing queued and a thread waiting for work.
  bool starving() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_ == 0 && running_ < runners_ && !closed_;
  }
  // Closed, and every item taken has finished.
  bool drained() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_ && queued_ == 0 && running_ == 0;
  }
  // Returns once an item has been taken or has ended since the last return, or after timeout:
  // the serving thread sleeps while the items run instead of polling beside them.
  void wait_for_change(std::chrono::microseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A change made between two calls leaves changes_ ahead of seen_, so the next call returns at
    // once and the change is not missed.
    changed_.wait_for(lock, timeout, [this] { return changes_ != seen_; });
    seen_ = changes_;
  }
  // Appends in the order in which the units ended, which need not be item order.
  void take_finished(std::vector<finished_item>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (finished_item& f : finished_) out.push_back(std::move(f));
    finished_.clear();
  }
  bool failed(std::string& cause) {
    std::lock_guard<std::mutex> lock(mutex_);
    cause = failure_;
    return !failure_.empty();
  }
  // Time this rank's threads spent on items, per thread.
  double busy_seconds() const {
    return static_cast<double>(busy_ns_.load()) * 1e-9 / static_cast<double>(threads_.size());
  }

 private:
  // Under mutex_: the next unit, or false when this thread is to end.
  bool next_unit(std::unique_lock<std::mutex>& lock, long long& first, long long& size) {
    for (;;) {
      // Tested first, so that after a failure no thread takes another unit, even with chunks still
      // queued.
      if (!failure_.empty()) return false;
      // Tested before closed_, so that work queued before the close is still run.
      if (queued_ > 0) break;
      if (closed_) return false;
      if (refill_) {
        // Called with mutex_ held, so one thread at a time fetches and the others find the new
        // chunk queued. The function must not call back into this engine, which would lock mutex_
        // again.
        const auto [begin, end] = refill_();
        if (begin < end) {
          chunks_.emplace_back(begin, end);
          queued_ += end - begin;
        } else {
          // One empty answer closes the engine for all its threads; those that wait are woken to
          // see it.
          closed_ = true;
          wake_.notify_all();
          note_change();
        }
        continue;
      }
      // Reached only without a refill function. The loop tests everything again after a wake,
      // since another thread may have taken the unit.
      wake_.wait(lock);
    }
    std::pair<long long, long long>& chunk = chunks_.front();
    first = chunk.first;
    // A chunk is used up from its front: [10, 17) in units of 3 gives [10, 13), [13, 16) and [16,
    // 17). It is removed when empty, so the front chunk always holds an item.
    size = std::min(unit_, chunk.second - chunk.first);
    chunk.first += size;
    if (chunk.first == chunk.second) chunks_.pop_front();
    queued_ -= size;
    ++running_;
    // Taking a unit counts as a change because it lowers queued_, which is what makes work_on ask
    // for its next chunk.
    note_change();
    return true;
  }
  void note_change() {
    ++changes_;
    changed_.notify_all();
  }

  void work() {
    std::vector<corvafit::cv_item_result> results;
    for (;;) {
      long long first = 0;
      long long size = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The lock ends with this block, so items run without it and the other threads and the
        // loop can go on.
        if (!next_unit(lock, first, size)) return;
      }
      std::string cause;
      const auto start = std::chrono::steady_clock::now();
      try {
        // Inside the try because the allocation can fail too. It also replaces the elements that
        // the previous round moved from.
        results.assign(static_cast<size_t>(size), corvafit::cv_item_result{});
        items_.run(first, first + size, results.data(), unit_threads_);
      } catch (...) {
        cause = cause_of(std::current_exception());
      }
      busy_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
      // The lock is held from the drop of running_ until the results are in finished_. A caller
      // that sees drained() return true therefore finds every result in its next take_finished.
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      note_change();
      if (!cause.empty()) {
        // The first cause is kept. Waking the other threads lets the idle ones see it and end.
        if (failure_.empty()) failure_ = cause;
        wake_.notify_all();
        return;
      }
      for (long long k = 0; k < size; ++k)
        finished_.push_back(finished_item{first + k, std::move(results[k])});
    }
  }

  const work_items& items_;
  const long long unit_;
  const int runners_;
  const int unit_threads_;
  const refill_function refill_;  // called under mutex_
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;                        // of the item threads
  std::condition_variable changed_;                     // of the serving thread
  std::deque<std::pair<long long, long long>> chunks_;  // guarded by mutex_
  long long queued_ = 0;                                // guarded by mutex_
  int running_ = 0;                                     // guarded by mutex_
  bool closed_ = false;                                 // guarded by mutex_
  // Goes up when a unit is taken or ends and when a refill closes the engine. seen_ is its value
  // at the last return of wait_for_change, so the pair serves a single waiting thread.
  long long changes_ = 0;                               // guarded by mutex_
  long long seen_ = 0;                                  // guarded by mutex_
  std::vector<finished_item> finished_;                 // guarded by mutex_
  std::string failure_;                                 // guarded by mutex_
  // Atomic because the threads add to it outside mutex_.
  std::atomic<long long> busy_ns_{0};
};

void put_bytes(std::vector<char>& out, const void* data, size_t size) {
  if (size == 0) return;  // data may be null
  const size_t at = out.size();
  out.resize(at + size);
  std::memcpy(out.data() + at, data, size);
}

// Copies the object's own bytes, so T must be trivially copyable, and both ranks must use the same
// sizes and byte order.
template <class T>
void put(std::vector<char>& out, const T& value) {
  put_bytes(out, &value, sizeof value);
}

class message_reader {
 public:
  // Keeps pointers into the vector, which must outlive the reader and stay unchanged.
  message_reader(const std::vector<char>& bytes) : at_(bytes.data()), end_(at_ + bytes.size()) {}
  template <class T>
  T get() {
    T value;
    // Copied rather than read through a cast pointer, since a warning text of any length can leave
    // the next number unaligned.
    std::memcpy(&value, take(sizeof value), sizeof value);
    return value;
  }
  const char* take(size_t size) {
    // Compares with what is left before moving, so a message cut short throws instead of being
    // read past its end.
    if (static_cast<size_t>(end_ - at_) < size)
      throw std::runtime_error("malformed result message");
    const char* start = at_;
    at_ += size;
    return start;
  }

 private:
  const char* at_;
  const char* end_;
};

// busy is in seconds per thread. Rank 0's own results travel in no message, so its message count
// stays 0.
struct rank_record {
  long long items = 0;
  long long chunks = 0;
  long long messages = 0;  // of results
  double busy = 0;
};

// For bench/mpi_bench.sh: the share of every rank, appended to the file that
// CORVAFIT_MPI_STATS names.
void write_stats(const team& ranks, const std::vector<rank_record>& records, double seconds) {
  const char* path = std::getenv("CORVAFIT_MPI_STATS");
  if (path == nullptr || *path == '\0') return;
  std::FILE* file = std::fopen(path, "a");
  // A file that cannot be opened drops the figures, and the run goes on.
  if (file == nullptr) return;
  for (size_t r = 0; r < records.size(); ++r)
    std::fprintf(file,
                 "rank %zu threads %d items %lld chunks %lld busy %.6f wall %.6f messages %lld\n",
                 r, ranks.threads[r], records[r].items, records[r].chunks, records[r].busy, seconds,
                 records[r].messages);
  std::fclose(file);
}

}  // namespace

// Layout: busy time (double seconds), item count, then per item its number, its value count,
// its values, its warnings and its scores (count, then values).
std::vector<char> encode_results(const std::vector<finished_item>& items, double busy) {
  // An item with two values, no warnings and no scores takes 8 + 8 + 16 + 8 + 8 = 48 bytes after
  // the 16 bytes of busy time and count. decode_results must read the fields in this same order.
  std::vector<char> out;
  put(out, busy);
  put(out, static_cast<int64_t>(items.size()));
  for (const finished_item& f : items) {
    put(out, static_cast<int64_t>(f.item));
    put(out, static_cast<int64_t>(f.result.values.size()));
    put_bytes(out, f.result.values.data(), sizeof(double) * f.result.values.size());
    put(out, static_cast<int64_t>(f.result.warnings.size()));
    put_bytes(out, f.result.warnings.data(), f.result.warnings.size());
    put(out, static_cast<int64_t>(f.result.scores.size()));
    put_bytes(out, f.result.scores.data(), sizeof(double) * f.result.scores.size());
  }
  return out;
}

// Appends to items and returns the sender's busy time. A malformed message throws, possibly after
// some items have been added; run_shared then ends the job.
double decode_results(const std::vector<char>& bytes, std::vector<finished_item>& items) {
  message_reader in(bytes);
  const double busy = in.get<double>();
  const int64_t count = in.get<int64_t>();
  for (int64_t k = 0; k < count; ++k) {
    finished_item f{};
    f.item = in.get<int64_t>();
    const int64_t values = in.get<int64_t>();
    // A rough limit that stops an absurd count before resize allocates for it and keeps the byte
    // size below from overflowing. The exact check is made by take.
    if (values < 0 || values > static_cast<int64_t>(bytes.size()))
      throw std::runtime_error("malformed result message");
    f.result.values.resize(static_cast<size_t>(values));
    const char* value_bytes = in.take(sizeof(double) * values);
    // An empty vector's data() may be null, which memcpy must never see.
    if (values > 0) std::memcpy(f.result.values.data(), value_bytes, sizeof(double) * values);
    const int64_t length = in.get<int64_t>();
    // Needs no upper limit here: take checks the length before the text is allocated.
    if (length < 0) throw std::runtime_error("malformed result message");
    const char* text = in.take(static_cast<size_t>(length));
    f.result.warnings.assign(text, static_cast<size_t>(length));
    const int64_t scores = in.get<int64_t>();
    if (scores < 0 || scores > static_cast<int64_t>(bytes.size()))
      throw std::runtime_error("malformed result message");
    f.result.scores.resize(static_cast<size_t>(scores));
    const char* score_bytes = in.take(sizeof(double) * scores);
    if (scores > 0) std::memcpy(f.result.scores.data(), score_bytes, sizeof(double) * scores);
    items.push_back(std::move(f));
  }
  return busy;
}

// warnings_ has entries only when there is a writer, and store takes an empty one to mean that
// none are written. begin_ and total_ must be declared before done_ and warnings_, because members
// are initialised in declaration order.
collector::collector(const work_items& items, long long begin, long long end,
                     progress_function progress, text_function write_warnings, fail_function fail)
    : items_(items),
      begin_(begin),
      total_(end - begin),
      done_(total_, 0),
      warnings_(write_warnings ? total_ : 0),
      progress_(std::move(progress)),
      write_warnings_(std::move(write_warnings)),
      fail_(std::move(fail)) {}

void collector::store(int rank, finished_item& f) {
  const long long at = f.item - begin_;
  // Positions count from begin_: with a start of 100, item 103 is at 3. An item outside the range
  // or stored before ends the job, so stored_count_ reaches total_ only when each item has come
  // exactly once.
  if (at < 0 || at >= total_ || done_[at]) end_job(fail_, rank, "sent a result out of turn");
  items_.store(f.item, f.item + 1, &f.result);
  done_[at] = 1;
  ++stored_count_;
  if (warnings_.empty()) return;
  warnings_[at] = std::move(f.result.warnings);
  // Writes in item order, whatever order results arrive in. If items come as 2, 0, 1, the first
  // writes nothing, the second the text of item 0, and the third those of 1 and 2.
  while (cursor_ < total_ && done_[cursor_]) {
    const std::string text = corvafit::warnings_to_write(warnings_[cursor_]);
    if (!text.empty()) write_warnings_(text);
    // The swap gives the memory back at once, where clear could keep it until the collector ends.
    std::string().swap(warnings_[cursor_]);
    ++cursor_;
  }
}

void collector::report_progress() {
  // The same count can be reported twice: a pass of run_shared that only answered a request
  // reports too.
  if (progress_) progress_(stored_count_, total_);
}

void run_locally(const work_items& items, long long begin, long long end, collector& results,
                 const fail_function& fail) {
  std::vector<corvafit::cv_item_result> out;
  try {
    out.resize(static_cast<size_t>(end - begin));
    // The whole range goes out in one call, so items that share work can share it. Nothing is
    // stored until all have finished, and progress is reported once, at the end.
    items.run(begin, end, out.data(), 0);
  } catch (...) {
    end_job(fail, 0, cause_of(std::current_exception()));
  }
  for (long long i = begin; i < end; ++i) {
    finished_item f{i, std::move(out[i - begin])};
    results.store(0, f);
  }
  results.report_progress();
}

// Rank 0's serving thread looks for messages this often while its own items run; a worker
// asks for its next chunk as it starts its last one, so an answer this late costs nothing.
constexpr std::chrono::microseconds serve_interval{1000};

// Ends when every result is stored and every other rank has been told that no chunk is left. Both
// are needed: results can still arrive after a rank has had its empty chunk.
void run_shared(coordinator_link& link, const team& ranks, const work_items& items, long long begin,
                long long end, long long unit, collector& results) {
  const auto start = std::chrono::steady_clock::now();
  const int world_size = ranks.size();
  const long long total = end - begin;
  // Counted over the whole plan, not over [begin, end): work_on does not know the range and must
  // arrive at the same number of runners.
  const long long units = items.count() / unit;
  std::vector<int> runners(world_size);
  int all_runners = 0;
  for (int r = 0; r < world_size; ++r) all_runners += runners[r] = ranks.runners(r, units);
  dispatcher chunks(begin, end, unit, all_runners, items.guided());
  std::mutex chunks_mutex;  // rank 0's item threads take their chunks themselves
  std::vector<rank_record> records(world_size);
  int released = 0;  // workers told that no chunk is left
  message in;
  std::vector<finished_item> batch;
  {
    // The inner block ends the engine, and joins its threads, while the dispatcher and the lock
    // that its refill function uses still exist.
    engine local(items, runners[0], unit, [&] {
      // Taken while the engine holds its own mutex. The request branch below takes this lock
      // without calling the engine, so the two are never locked in the opposite order.
      std::lock_guard<std::mutex> lock(chunks_mutex);
      const std::pair<long long, long long> chunk = chunks.take(runners[0]);
      if (chunk.first < chunk.second) records[0].chunks += 1;
      return chunk;
    });
    // With an empty range the first condition is met at once, and the loop runs just to release
    // the others: for 4 ranks, until 3 have been released.
    while (results.stored_count() < total || released < world_size - 1) {
      bool active = false;
      while (link.receive(in)) {
        active = true;
        const int source = in.source;
        if (in.kind == static_cast<int>(message_kind::request)) {
          std::pair<long long, long long> chunk;
          {
            std::lock_guard<std::mutex> lock(chunks_mutex);
            chunk = chunks.take(runners[source]);
            if (chunk.first < chunk.second) records[source].chunks += 1;
          }
          link.send_chunk(source, chunk.first, chunk.second);
          // A worker stops asking once it has this answer, so it is counted once.
          if (chunk.first == chunk.second) ++released;
        } else if (in.kind == static_cast<int>(message_kind::results)) {
          try {
            // Assigned, not added: each message carries the sender's busy time since its start, so
            // the last one stands.
            records[source].busy = decode_results(in.bytes, batch);
          } catch (const std::exception& e) {
            end_job(link, source, e.what());
          }
          records[source].items += static_cast<long long>(batch.size());
          records[source].messages += 1;
          for (finished_item& f : batch) results.store(source, f);
          batch.clear();
        } else if (in.kind == static_cast<int>(message_kind::failure)) {
          end_job(link, source, std::string(in.bytes.begin(), in.bytes.end()));
        } else {
          end_job(link, source, "sent a message out of turn");
        }
      }

      local.take_finished(batch);
      if (!batch.empty()) {
        active = true;
        records[0].items += static_cast<long long>(batch.size());
        for (finished_item& f : batch) results.store(0, f);
        batch.clear();
      }
      std::string cause;
      if (local.failed(cause)) end_job(link, 0, cause);

      if (active) {
        results.report_progress();
      } else {
        // A change in rank 0's own engine ends this wait early; a message does not, and waits for
        // at most the interval.
        local.wait_for_change(serve_interval);
      }
    }
    // By now all results are stored, and a thread adds its time before it hands over a result, so
    // the figure is complete.
    records[0].busy = local.busy_seconds();
  }
  write_stats(ranks, records,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

void work_on(worker_link& link, const team& ranks, int rank, const work_items& items,
             long long unit) {
  const int threads = ranks.runners(rank, items.count() / unit);
  // No refill function here: chunks come through the link, which only this loop uses, and are
  // passed on with add.
  engine local(items, threads, unit);
  bool asked = false;
  bool no_more = false;
  std::vector<finished_item> batch;
  constexpr auto batch_time = std::chrono::milliseconds(20);
  auto last_sent = std::chrono::steady_clock::now();
  backoff pause;
  for (;;) {
    bool active = false;
    // Asks while the last items are still queued, so the next chunk can arrive before the threads
    // run dry. One request is open at a time; mpi_worker has a single buffer for the reply.
    if (!asked && !no_more && local.queued() < threads) {
      link.request(threads);
      asked = true;
      active = true;
    }
    long long first = 0;
    long long last = 0;
    if (asked && link.answer(first, last)) {
      asked = false;
      active = true;
      if (first < last) {
        local.add(first, last);
      } else {
        no_more = true;
        local.close();
      }
    }
    // Read before take_finished. The other way round, a unit ending between the two calls would
    // make this true while its results were left behind.
    const bool finishing = no_more && local.drained();
    local.take_finished(batch);
    // Results go in batches (a unit per thread, or what finished within 20 ms), so that short
    // items do not cost rank 0 a message each.
    const auto now = std::chrono::steady_clock::now();
    // With 4 threads and units of 3, a batch goes out at 12 items. The final batch goes out
    // whatever its size or age.
    if (!batch.empty() && (finishing || batch.size() >= static_cast<size_t>(threads * unit) ||
                           now - last_sent >= batch_time)) {
      const std::vector<char> bytes = encode_results(batch, local.busy_seconds());
      batch.clear();
      link.send_results(bytes);
      last_sent = now;
      active = true;
    }
    std::string cause;
    if (local.failed(cause)) end_job(link, cause);
    // The last batch was sent earlier in this same pass, so nothing is pending.
    if (finishing) return;
    if (active) {
      pause.reset();
    } else if (asked && local.starving()) {
      // Waiting for rank 0's answer with nothing to run: look again soon.
      local.wait_for_change(pause.next());
    } else if (!batch.empty()) {
      // Sleeps for what is left of the 20 ms: with the last batch sent 15 ms ago, 5 ms. An item
      // that is taken or ends wakes the loop sooner.
      local.wait_for_change(std::chrono::duration_cast<std::chrono::microseconds>(
          std::max(std::chrono::steady_clock::duration::zero(), last_sent + batch_time - now)));
    } else {
      // The answer, if one is awaited, is looked for when an item is taken or ends.
      local.wait_for_change(std::chrono::milliseconds(50));
    }
  }
}

}  // namespace corvafit::mpi
