/*
 * Serves kernel matrix columns to the solver, keeping computed values in a cache so that a request
 * pays for the missing tail of a column. The values come either from the inherited evaluator or
 * from a shared table reached through a view; the constructor settles which, and an active view
 * leaves the evaluator without vectors. Two of the matrices cache columns in position order, so a
 * swap must reach the cache and the value source together. The third caches unsigned columns in
 * instance order and expands them through a sign and an index per position, so its swaps touch
 * just those two arrays.
 */
#include "kernel/matrices.h"

#include <algorithm>
#include <utility>

namespace corvafit {

int64_t cache_bytes(double cache_size) {
  // The largest budget kept; it leaves the unit arithmetic of the cache far from overflow.
  constexpr int64_t largest = int64_t{1} << 62;
  const double bytes = cache_size * 1048576.0;
  // Written as a negated test so that NaN, which fails every comparison, also gives 0.
  if (!(bytes > 0)) return 0;
  // Must precede the cast: converting a double beyond the int64_t range is undefined, and infinity
  // ends here too. A cache_size of 0.5 passes both tests and gives 524288.
  if (bytes >= static_cast<double>(largest)) return largest;
  return static_cast<int64_t>(bytes);
}

namespace {

// The cache reports how many leading values it already holds, so the job covers [ready, len): with
// 40 held and len 100, rows 40 to 99 remain to be filled.
column_job acquire_job(column_cache& cache, int i, int len, int slot) {
  float* values = nullptr;
  const int ready = cache.acquire_column(i, &values, len);
  return column_job{values, i, ready, len, slot};
}

}  // namespace

// The view is built before delegating because the base class is initialized first and its vector
// count depends on whether the view is active.
svc_matrix::svc_matrix(const problem& prob, const train_params& params,
                       const signed char* instance_signs, const training_context& ctx)
    : svc_matrix(prob, params, instance_signs,
                 local_kernel_view::of(prob.count, prob.rows, params, instance_signs, ctx.table),
                 ctx.prepared) {}

// The view is moved from last, after the base initializer has read it. The signs are copied, so
// later swaps leave the caller's array alone.
svc_matrix::svc_matrix(const problem& prob, const train_params& params,
                       const signed char* instance_signs, local_kernel_view&& view,
                       const prepared_rows* prepared)
    : kernel_evaluator(view.active() ? 0 : prob.count, prob.rows, params, prepared),
      signs(instance_signs, instance_signs + (prob.count > 0 ? prob.count : 0)),
      column_store(std::make_unique<column_cache>(prob.count, cache_bytes(params.cache_size),
                                                  estimated_value_ns())),
      local(std::move(view)) {}

svc_matrix::~svc_matrix() = default;

const float* svc_matrix::get_column(int i, int len) {
  float* values = nullptr;
  const int ready = column_store->acquire_column(i, &values, len);
  if (local.active()) {
    if (ready < len) local.fill(i, ready, len, values, column_threads);
  } else {
    compute_column(i, ready, len, signs.data(), values);
  }
  return values;
}

void svc_matrix::get_column_pair(int i, int j, int len, const float*& column_i,
                                 const float*& column_j) {
  // One column cannot be two separate jobs, and with an active view the evaluator has no vectors
  // to compute a pair from.
  if (i == j || local.active()) {
    kernel_matrix::get_column_pair(i, j, len, column_i, column_j);
    return;
  }
  // The first pointer is still used after the second acquisition, so the cache has to keep both
  // columns at once.
  const column_job a = acquire_job(*column_store, i, len, 0);
  const column_job b = acquire_job(*column_store, j, len, 1);
  compute_column_pair(a, b, signs.data());
  column_i = a.values;
  column_j = b.values;
}

// The view carries its own signs, so both copies are swapped when it is active; otherwise the
// evaluator's vectors must follow the cache, or later tails would be computed for the wrong
// positions.
void svc_matrix::swap_positions(int i, int j) {
  column_store->swap_positions(i, j);
  std::swap(signs[i], signs[j]);
  if (local.active()) {
    local.swap_positions(i, j);
  } else {
    kernel_evaluator::swap_positions(i, j);
  }
}

// Only claims the column; its missing rows hold no values until fill_rows or fill_pair has covered
// the job's range.
void svc_matrix::acquire_rows(int i, int len, int slot, column_job& job) {
  job = acquire_job(*column_store, i, len, slot);
}

// Null signs make the view yield plain kernel values.
one_class_matrix::one_class_matrix(const problem& prob, const train_params& params,
                                   const training_context& ctx)
    : one_class_matrix(prob, params,
                       local_kernel_view::of(prob.count, prob.rows, params, nullptr, ctx.table),
                       ctx.prepared) {}

one_class_matrix::one_class_matrix(const problem& prob, const train_params& params,
                                   local_kernel_view&& view, const prepared_rows* prepared)
    : kernel_evaluator(view.active() ? 0 : prob.count, prob.rows, params, prepared),
      column_store(std::make_unique<column_cache>(prob.count, cache_bytes(params.cache_size),
                                                  estimated_value_ns())),
      local(std::move(view)) {}

one_class_matrix::~one_class_matrix() = default;

const float* one_class_matrix::get_column(int i, int len) {
  float* values = nullptr;
  const int ready = column_store->acquire_column(i, &values, len);
  if (local.active()) {
    if (ready < len) local.fill(i, ready, len, values, column_threads);
  } else {
    compute_column(i, ready, len, nullptr, values);
  }
  return values;
}

void one_class_matrix::get_column_pair(int i, int j, int len, const float*& column_i,
                                       const float*& column_j) {
  if (i == j || local.active()) {
    kernel_matrix::get_column_pair(i, j, len, column_i, column_j);
    return;
  }
  const column_job a = acquire_job(*column_store, i, len, 0);
  const column_job b = acquire_job(*column_store, j, len, 1);
  compute_column_pair(a, b, nullptr);
  column_i = a.values;
  column_j = b.values;
}

void one_class_matrix::swap_positions(int i, int j) {
  column_store->swap_positions(i, j);
  if (local.active()) {
    local.swap_positions(i, j);
  } else {
    kernel_evaluator::swap_positions(i, j);
  }
}

void one_class_matrix::acquire_rows(int i, int len, int slot, column_job& job) {
  job = acquire_job(*column_store, i, len, slot);
}

// The view spans the count instances, not the doubled positions.
svr_matrix::svr_matrix(const problem& prob, const train_params& params, const training_context& ctx)
    : svr_matrix(prob, params,
                 local_kernel_view::of(prob.count, prob.rows, params, nullptr, ctx.table),
                 ctx.prepared) {}

// The cached columns are in instance order and never swapped, and so is the view.
svr_matrix::svr_matrix(const problem& prob, const train_params& params, local_kernel_view&& view,
                       const prepared_rows* prepared)
    : kernel_evaluator(view.active() ? 0 : prob.count, prob.rows, params, prepared),
      count(prob.count > 0 ? prob.count : 0),
      column_store(std::make_unique<column_cache>(count, cache_bytes(params.cache_size),
                                                  estimated_value_ns())),
      signs(2 * static_cast<size_t>(count)),
      real_index(2 * static_cast<size_t>(count)),
      next_out(0),
      local(std::move(view)) {
  // Both positions of an instance share one kernel column with opposite signs: for count 3,
  // position 4 starts as instance 1 with sign -1.
  for (int k = 0; k < count; ++k) {
    signs[k] = 1;
    signs[k + count] = -1;
    real_index[k] = k;
    real_index[k + count] = k;
  }
  out_columns[0].resize(2 * static_cast<size_t>(count));
  out_columns[1].resize(2 * static_cast<size_t>(count));
}

svr_matrix::~svr_matrix() = default;

// Requests the whole instance column even for a short len, since after swaps the first len
// positions may refer to any instance. With count 3 and no swaps, column 4 has -K(1, 0) in row 0
// and +K(1, 2) in row 5.
const float* svr_matrix::get_column(int i, int len) {
  const int r = real_index[i];
  float* values = nullptr;
  // Cache columns here are always whole and never swapped, so they are complete or absent.
  const int ready = column_store->acquire_column(r, &values, count);
  if (local.active()) {
    if (ready < count) local.fill(r, ready, count, values, column_threads);
  } else {
    compute_column(r, ready, count, nullptr, values);
  }

  // Alternating between two buffers keeps the previous result intact while the solver works with a
  // pair of columns.
  float* out = out_columns[next_out].data();
  next_out = 1 - next_out;
  const signed char s = signs[i];
  for (int j = 0; j < len; ++j) {
    out[j] = static_cast<float>(s * signs[j]) * values[real_index[j]];
  }
  return out;
}

// The job has two stages: the cached instance column is the source, with its own missing range,
// and the slot's buffer is the target, rewritten from row 0 because it depends on the current
// order.
void svr_matrix::acquire_rows(int i, int len, int slot, column_job& job) {
  const int r = real_index[i];
  float* values = nullptr;
  const int ready = column_store->acquire_column(r, &values, count);
  job = column_job{out_columns[slot].data(), i, 0, len, slot, values, r, ready, count};
}

// Recasts the source half as a plain job, with rows counted in instances and no signs, as both
// positions of an instance read it.
void svr_matrix::fill_source(const column_job& job, int first, int last) const {
  const column_job source{job.source, job.source_position, job.source_first, job.source_last,
                          job.slot};
  fill_job(source, first, last, nullptr);
}

// Reads the source at scattered instances, so fill_source must have completed the whole missing
// range first, not just the same rows.
void svr_matrix::fill_rows(const column_job& job, int first, int last) const {
  first = std::max(first, job.first);
  last = std::min(last, job.last);
  const signed char s = signs[job.position];
  for (int j = first; j < last; ++j) {
    job.values[j] = static_cast<float>(s * signs[j]) * job.source[real_index[j]];
  }
}

// The cache, view and evaluator stay in instance order. Columns already written to the output
// buffers keep the order they were built in.
void svr_matrix::swap_positions(int i, int j) {
  std::swap(signs[i], signs[j]);
  std::swap(real_index[i], real_index[j]);
}

}  // namespace corvafit
