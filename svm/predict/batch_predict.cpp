// Decision values, answers and probability estimates of many instances at once, with the bits of
// the single-instance functions.
#include "predict/batch_predict.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/parallel.h"
#include "corvafit/svm.h"
#include "kernel/batch_kernel.h"
#include "predict/probability.h"

namespace corvafit {

namespace {

// Kernel values of this many vectors are held for a block at a time (128 kB), so that the sums
// read them from the cache they were written to.
constexpr int vectors_per_pass = 512;

// Blocks one parallel item predicts: enough to outweigh handing it out.
constexpr int blocks_per_item = 4;

typedef double lane4 __attribute__((vector_size(32), aligned(8)));
constexpr int lane_groups = batch_lanes / 4;

// acc[b] += coef[i] * K[i][b] for the n terms i in order, every lane on its own; K[i] is row
// positions[i] - offset of `values` (or row i without positions), batch_lanes doubles each.
__attribute__((always_inline)) inline void add_terms_any(const double* values, const int* positions,
                                                         int offset, const double* coef, int n,
                                                         double* acc) {
  lane4 a[lane_groups];
  for (int g = 0; g < lane_groups; ++g) std::memcpy(&a[g], acc + 4 * g, sizeof(lane4));
  for (int i = 0; i < n; ++i) {
    const double c = coef[i];
    const lane4 c4 = {c, c, c, c};
    const double* row =
        values +
        static_cast<size_t>(positions != nullptr ? positions[i] - offset : i) * batch_lanes;
    for (int g = 0; g < lane_groups; ++g) {
      lane4 k;
      std::memcpy(&k, row + 4 * g, sizeof k);
      a[g] = a[g] + c4 * k;
    }
  }
  for (int g = 0; g < lane_groups; ++g) std::memcpy(acc + 4 * g, &a[g], sizeof(lane4));
}

void add_terms_plain(const double* values, const int* positions, int offset, const double* coef,
                     int n, double* acc) {
  add_terms_any(values, positions, offset, coef, n, acc);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define CORVAFIT_SUMS_X86 1
__attribute__((target("avx2"))) void add_terms_avx2(const double* values, const int* positions,
                                                    int offset, const double* coef, int n,
                                                    double* acc) {
  add_terms_any(values, positions, offset, coef, n, acc);
}
#endif

void add_terms(const double* values, const int* positions, int offset, const double* coef, int n,
               double* acc) {
#ifdef CORVAFIT_SUMS_X86
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (avx2) {
    add_terms_avx2(values, positions, offset, coef, n, acc);
    return;
  }
#endif
  add_terms_plain(values, positions, offset, coef, n, acc);
}

// Whether none of the n values (a multiple of four) is infinite or not a number: none has every
// exponent bit set.
__attribute__((always_inline)) inline bool all_finite_any(const double* values, size_t n) {
  typedef uint64_t word4 __attribute__((vector_size(32), aligned(8)));
  constexpr uint64_t exponent = 0x7ff0000000000000ULL;
  const word4 mask = {exponent, exponent, exponent, exponent};
  word4 bad = {0, 0, 0, 0};
  for (size_t q = 0; q < n; q += 4) {
    word4 v;
    std::memcpy(&v, values + q, sizeof v);
    bad |= (v & mask) == mask;
  }
  return (bad[0] | bad[1] | bad[2] | bad[3]) == 0;
}

bool all_finite_plain(const double* values, size_t n) { return all_finite_any(values, n); }

#ifdef CORVAFIT_SUMS_X86
__attribute__((target("avx2"))) bool all_finite_avx2(const double* values, size_t n) {
  return all_finite_any(values, n);
}
#endif

bool all_finite(const double* values, size_t n) {
#ifdef CORVAFIT_SUMS_X86
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  if (avx2) return all_finite_avx2(values, n);
#endif
  return all_finite_plain(values, n);
}

// The nonzero coefficients of one group's vectors in one row of coef, positions relative to the
// group's first vector.
struct term_list {
  std::vector<int> positions;
  std::vector<double> coefs;
};

// Scratch of one thread.
struct batch_scratch {
  instance_block block;
  std::vector<double> values;    // kernel values of one pass, vectors_per_pass rows
  std::vector<double> sums;      // pair p's lanes at p * batch_lanes
  std::vector<double> decision;  // one block's decision values, instance after instance
  std::vector<int> cursor;       // per row of coef, the next term of its list
  coupling_workspace coupling;
};

}  // namespace

struct prepared_model {
  const model* m;
  batch_kernel kernel;
  bool classification;
  int outputs;  // decision values of an instance
  // Groups of consecutive vectors whose sums advance together: the classes (classification) or
  // all vectors. Group c's vectors in row r of coef, for the r-th other class, go to the sum
  // pair_of[c * rows + r].
  std::vector<int> group_start;
  std::vector<int> group_count;
  int rows;
  std::vector<int> pair_of;
  std::vector<term_list> lists;  // at c * rows + r

  explicit prepared_model(const model* model_in)
      : m(model_in),
        kernel(model_in->total_sv, model_in->SV, model_in->params),
        classification(is_classification(model_in->params.svm_type)) {
    const int k = m->nr_class;
    if (classification) {
      outputs = k >= 2 ? k * (k - 1) / 2 : 0;
      rows = k >= 2 ? k - 1 : 0;
      for (int c = 0, start = 0; c < k && k >= 2; ++c) {
        group_start.push_back(start);
        group_count.push_back(m->nr_sv[c]);
        start += m->nr_sv[c];
      }
    } else {
      outputs = 1;
      rows = 1;
      group_start.push_back(0);
      group_count.push_back(m->total_sv);
    }
    const int groups = static_cast<int>(group_start.size());
    pair_of.assign(static_cast<size_t>(groups) * rows, 0);
    lists.resize(static_cast<size_t>(groups) * rows);
    for (int c = 0; c < groups; ++c) {
      for (int r = 0; r < rows; ++r) {
        if (classification) {
          // Row r of class c's coefficients pairs it with class o.
          const int o = r < c ? r : r + 1;
          const int i = std::min(c, o);
          const int j = std::max(c, o);
          pair_of[static_cast<size_t>(c) * rows + r] = i * k - i * (i + 1) / 2 + (j - i - 1);
        }
        term_list& list = lists[static_cast<size_t>(c) * rows + r];
        const double* coef = m->coef[r] + group_start[c];
        for (int t = 0; t < group_count[c]; ++t) {
          if (coef[t] == 0) continue;
          list.positions.push_back(t);
          list.coefs.push_back(coef[t]);
        }
      }
    }
  }

  // The decision values of the block's instances into out, `outputs` per instance.
  void decide(batch_scratch& s, double* out) const {
    const int used = s.block.used;
    s.sums.assign(static_cast<size_t>(std::max(outputs, 1)) * batch_lanes, 0.0);
    s.values.resize(static_cast<size_t>(vectors_per_pass) * batch_lanes);
    s.cursor.resize(static_cast<size_t>(rows));
    const int groups = static_cast<int>(group_start.size());
    for (int c = 0; c < groups; ++c) {
      std::fill(s.cursor.begin(), s.cursor.end(), 0);
      // Classes in order, and each class's vectors in order: every sum takes its first class's
      // terms, then its second's, as decision_values adds them.
      for (int a = 0; a < group_count[c]; a += vectors_per_pass) {
        const int b = std::min(group_count[c], a + vectors_per_pass);
        const int first = group_start[c] + a;
        kernel.compute(s.block, first, first + (b - a), s.values.data());
        // A zero coefficient adds +-0, which changes no sum, as long as its kernel value is
        // finite; otherwise every term is added.
        const bool finite = all_finite(s.values.data(), static_cast<size_t>(b - a) * batch_lanes);
        for (int r = 0; r < rows; ++r) {
          double* acc = s.sums.data() + static_cast<size_t>(pair_of[c * rows + r]) * batch_lanes;
          const term_list& list = lists[static_cast<size_t>(c) * rows + r];
          int& from = s.cursor[r];
          int to = from;
          const int count = static_cast<int>(list.positions.size());
          while (to < count && list.positions[to] < b) ++to;
          if (!finite) {
            add_terms(s.values.data(), nullptr, 0, m->coef[r] + first, b - a, acc);
          } else if (to > from) {
            add_terms(s.values.data(), list.positions.data() + from, a, list.coefs.data() + from,
                      to - from, acc);
          }
          from = to;
        }
      }
    }
    for (int b = 0; b < used; ++b) {
      for (int p = 0; p < outputs; ++p) {
        out[static_cast<size_t>(b) * outputs + p] =
            s.sums[static_cast<size_t>(p) * batch_lanes + b] - m->rho[p];
      }
    }
  }

  // The answer of predict from an instance's decision values.
  double answer(const double* values) const {
    const int type = m->params.svm_type;
    if (!classification) return type == one_class ? (values[0] > 0 ? 1 : -1) : values[0];
    const int k = m->nr_class;
    if (k < 1) return 0;
    // The votes in a fixed array where the classes are few.
    int few[64];
    std::vector<int> many(k > 64 ? static_cast<size_t>(k) : 0);
    return answer_from_votes(m, values, k > 64 ? many.data() : few);
  }

  bool gives_probabilities() const {
    return classification && m->probA != nullptr && m->probB != nullptr && m->nr_class >= 1;
  }
};

namespace {

enum class batch_output { decision_values, labels, probabilities };

// Every instance of [0, count) in blocks, the blocks spread over `threads` threads (0:
// thread_count()); each instance's results go to its own slots.
void run_batch(const prepared_model& pm, int count, const sparse_entry* const* x, batch_output what,
               double* values, double* labels, double* estimates, int threads) {
  if (count <= 0) return;
  const int blocks = (count + batch_lanes - 1) / batch_lanes;
  const int items = (blocks + blocks_per_item - 1) / blocks_per_item;
  const int k = pm.m->nr_class;
  const size_t outputs = static_cast<size_t>(pm.outputs);
  const bool probabilities = what == batch_output::probabilities && pm.gives_probabilities();
  auto item = [&](int i) {
    batch_scratch s;
    s.decision.resize(std::max<size_t>(outputs, 1) * batch_lanes);
    for (int block = i * blocks_per_item; block < std::min(blocks, (i + 1) * blocks_per_item);
         ++block) {
      const int first = block * batch_lanes;
      const int n = std::min(batch_lanes, count - first);
      pm.kernel.load(x + first, n, s.block);
      double* decision =
          what == batch_output::decision_values ? values + first * outputs : s.decision.data();
      pm.decide(s, decision);
      if (what == batch_output::decision_values) continue;
      for (int b = 0; b < n; ++b) {
        const double* v = decision + static_cast<size_t>(b) * outputs;
        if (probabilities) {
          labels[first + b] = probability_answer(
              pm.m, v, estimates + static_cast<size_t>(first + b) * k, s.coupling);
        } else {
          labels[first + b] = pm.answer(v);
        }
      }
    }
  };
  if (threads != 1) {
    parallel_for(threads, items, item);
  } else {
    for (int i = 0; i < items; ++i) item(i);
  }
}

// spread: the process's threads, which the calls without run_options use.
int threads_of(batch_threads threads) { return threads == batch_threads::this_thread ? 1 : 0; }

}  // namespace

prepared_model* prepare_model(const model* m) { return new prepared_model(m); }

void destroy_prepared_model(prepared_model* prepared) { delete prepared; }

int decision_value_count(const model* m) {
  if (!is_classification(m->params.svm_type)) return 1;
  return m->nr_class >= 2 ? m->nr_class * (m->nr_class - 1) / 2 : 0;
}

void decision_values_batch(const prepared_model* prepared, int count, const sparse_entry* const* x,
                           double* values) {
  decision_values_batch(prepared, count, x, values, batch_threads::spread);
}

void decision_values_batch(const prepared_model* prepared, int count, const sparse_entry* const* x,
                           double* values, batch_threads threads) {
  run_batch(*prepared, count, x, batch_output::decision_values, values, nullptr, nullptr,
            threads_of(threads));
}

void decision_values_batch(const prepared_model* prepared, int count, const sparse_entry* const* x,
                           double* values, const run_options& run) {
  run_batch(*prepared, count, x, batch_output::decision_values, values, nullptr, nullptr,
            run.threads);
}

void predict_probability_batch(const prepared_model* prepared, int count,
                               const sparse_entry* const* x, double* labels, double* estimates,
                               batch_threads threads) {
  run_batch(*prepared, count, x, batch_output::probabilities, nullptr, labels, estimates,
            threads_of(threads));
}

void predict_probability_batch(const prepared_model* prepared, int count,
                               const sparse_entry* const* x, double* labels, double* estimates,
                               const run_options& run) {
  run_batch(*prepared, count, x, batch_output::probabilities, nullptr, labels, estimates,
            run.threads);
}

void predict_probability_batch(const prepared_model* prepared, int count,
                               const sparse_entry* const* x, double* labels, double* estimates) {
  predict_probability_batch(prepared, count, x, labels, estimates, batch_threads::spread);
}

void predict_batch(const prepared_model* prepared, int count, const sparse_entry* const* x,
                   double* labels) {
  run_batch(*prepared, count, x, batch_output::labels, nullptr, labels, nullptr,
            threads_of(batch_threads::spread));
}

void predict_batch(const prepared_model* prepared, int count, const sparse_entry* const* x,
                   double* labels, const run_options& run) {
  run_batch(*prepared, count, x, batch_output::labels, nullptr, labels, nullptr, run.threads);
}

prepared_model_owner prepare(const model& m, status& result) {
  result = status();
  try {
    return prepared_model_owner(prepare_model(&m));
  } catch (const std::bad_alloc&) {
    result.code = failure::out_of_memory;
    result.message = "out of memory";
    return prepared_model_owner();
  }
}

}  // namespace corvafit
