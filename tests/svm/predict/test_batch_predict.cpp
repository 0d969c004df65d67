/*
 * Checks that batched SVM prediction gives, bit for bit, what the single-instance functions give.
 * Models come either from training on random data shaped to bring out one kernel layout, or from
 * arrays filled in by hand. For either kind, expect_batch_matches prepares the model, runs the
 * batch functions over a set of rows and then repeats every row alone. Thread count and lane limit
 * are settings outside the model, so code that changes them sets them again when it is done. The
 * last test shares one prepared model between two threads and compares raw result bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "corvafit/svm.h"
#include "kernel/batch_kernel.h"
#include "kernel/kernel.h"
#include "test_support.h"

namespace {

using corvafit::sparse_entry;
using test_support::bits;

constexpr double inf = std::numeric_limits<double>::infinity();
// Only const, because std::nan is not a constexpr function.
const double nan_value = std::nan("");

// The pointers in rows lead into the inner vectors of storage. Growing storage moves those
// vectors, and a moved vector keeps its buffer, so earlier pointers stay valid. Moving the whole
// set keeps them valid too, but the rows of a copy would still point into the source.
struct vector_set {
  std::vector<std::vector<sparse_entry>> storage;
  std::vector<const sparse_entry*> rows;
  std::vector<double> targets;

  void add(const std::vector<std::pair<int, double>>& pairs, double target = 0) {
    std::vector<sparse_entry> v;
    for (auto [index, value] : pairs) v.push_back({index, value});
    // Index -1 ends a row, since rows are handed over as bare pointers without a length. A row
    // without entries is just this terminator.
    v.push_back({-1, 0.0});
    storage.push_back(std::move(v));
    // The pointer is taken after the terminator is in place, because each push_back may reallocate
    // the row.
    rows.push_back(storage.back().data());
    targets.push_back(target);
  }
  int count() const { return static_cast<int>(rows.size()); }
};

enum class data_kind { dense, sparse, binary, integers };

// There is no default label, so a compiler can warn about an enumerator that is not handled. The
// return after the switch covers values outside the enumeration.
const char* name_of(data_kind kind) {
  switch (kind) {
    case data_kind::dense:
      return "dense";
    case data_kind::sparse:
      return "sparse";
    case data_kind::binary:
      return "binary";
    case data_kind::integers:
      return "integers";
  }
  return "?";
}

// The layout a model trained on such data computes its batches with.
corvafit::batch_layout layout_of(data_kind kind, int kernel) {
  switch (kind) {
    case data_kind::dense:
      return corvafit::batch_layout::dense;
    case data_kind::sparse:
      // Sparse data is the only kind whose expected layout depends on the kernel: merge for rbf,
      // scatter for the other kernels.
      return kernel == corvafit::rbf ? corvafit::batch_layout::merge
                                     : corvafit::batch_layout::scatter;
    case data_kind::binary:
      return corvafit::batch_layout::bit_sets;
    case data_kind::integers:
      return corvafit::batch_layout::short_integers;
  }
  return corvafit::batch_layout::merge;
}

// Instances whose classes (or targets) follow the first features, so that training finds
// support vectors of every class.
vector_set random_set(test_support::splitmix64& g, data_kind kind, int count, int classes) {
  const int features = kind == data_kind::binary ? 150 : kind == data_kind::dense ? 12 : 60;
  vector_set set;
  for (int i = 0; i < count; ++i) {
    std::vector<std::pair<int, double>> pairs;
    double score = 0;
    for (int f = 1; f <= features; ++f) {
      double v = 0;
      switch (kind) {
        case data_kind::dense:
          v = g.uniform(-1, 1);
          break;
        case data_kind::sparse:
          v = g.uniform() < 0.2 ? g.uniform(-2, 2) : 0;
          break;
        case data_kind::binary:
          v = g.uniform() < 0.08 ? 1 : 0;
          break;
        case data_kind::integers:
          v = g.uniform() < 0.5 ? g.below(21) - 5 : 0;
          break;
      }
      // Zeros are not stored, which is what makes the row sparse. The loop over f keeps the stored
      // indices ascending.
      if (v == 0) continue;
      pairs.push_back({f, v});
      if (f <= 6) score += v * f;
    }
    // With classes the label lies in 1..classes: a score of -1.3 and 4 classes give 1.3 * 7 = 9.1,
    // cut to 9, then 9 % 4 = 1 and label 2. With classes 0 the remainder is never evaluated, and
    // the target is the score plus a little noise, as regression needs.
    const double target = classes > 0 ? 1 + static_cast<int>(std::fabs(score) * 7) % classes
                                      : score + g.uniform(-0.1, 0.1);
    set.add(pairs, target);
  }
  return set;
}

// The test instances of a data kind: random ones, then instances that leave the layout (a value
// it cannot hold, an index outside every support vector's, no entries, values that are not
// finite, indices out of order).
vector_set test_instances(test_support::splitmix64& g, data_kind kind) {
  // Prediction ignores the targets, so classes is 0 here. The 75 random rows and the 8 special
  // ones below make 83.
  vector_set set = random_set(g, kind, 75, 0);
  set.add({});
  // Training rows reach index 150 at most (binary data), so 400 matches no support vector.
  set.add({{0, 1}, {3, 1}, {400, 1}});
  set.add({{2, 2.5}, {5, 1}});
  set.add({{1, 1}, {2, 40000}});
  set.add({{1, inf}, {4, 1}});
  set.add({{2, nan_value}, {3, -1}});
  // Index 2 comes after 5 and appears twice, so code that relies on ascending, distinct indices
  // meets a row that breaks both.
  set.add({{5, 1}, {2, 1}, {2, 3}});
  // A negative index that is not the terminator -1.
  set.add({{-3, 1}, {1, 1}});
  return set;
}

using test_support::model_ptr;
// Lets unique_ptr release a prepared model through the library's own function instead of delete.
struct prepared_deleter {
  void operator()(corvafit::prepared_model* p) const { corvafit::destroy_prepared_model(p); }
};
using prepared_ptr = std::unique_ptr<corvafit::prepared_model, prepared_deleter>;

// One set of values serves every SVM type: C, nu and p are all filled in, whichever of them the
// type reads. Fields not named here stay zero through the value initialization.
corvafit::train_params params_for(int type, int kernel, int probability) {
  corvafit::train_params p{};
  p.svm_type = type;
  p.kernel_type = kernel;
  p.degree = 3;
  p.gamma = 0.05;
  p.coef0 = 0.5;
  p.cache_size = 10;
  p.eps = 1e-3;
  p.C = 4;
  p.nu = 0.4;
  p.p = 0.1;
  p.shrinking = 1;
  p.probability = probability;
  return p;
}

// Every batch function against its single-instance function, bit for bit, for the instances
// of `x`, on the thread counts and lane widths given.
void expect_batch_matches(const corvafit::model* m, const vector_set& x,
                          const std::string& context) {
  const prepared_ptr prepared(corvafit::prepare_model(m));
  const int n = x.count();
  const int outputs = corvafit::decision_value_count(m);
  const int k = m->nr_class;
  const bool probability = corvafit::has_probability_model(m) != 0;
  const bool classification =
      m->params.svm_type == corvafit::c_svc || m->params.svm_type == corvafit::nu_svc;

  // Results are stored row after row: instance i owns the values from i * outputs on, and the
  // estimates from i * k on.
  std::vector<double> values(static_cast<size_t>(n) * outputs);
  std::vector<double> labels(n), prob_labels(n);
  std::vector<double> estimates(static_cast<size_t>(n) * k, -7.0);
  const int saved_threads = corvafit::thread_count();
  // Neither the split among threads nor the lane width may show in a result, so all four
  // combinations are held to the same single-instance values.
  for (int threads : {1, 4}) {
    for (int lanes : {2, 8}) {
      corvafit::set_thread_count(threads);
      corvafit::limit_dense_lanes(lanes);
      corvafit::decision_values_batch(prepared.get(), n, x.rows.data(), values.data());
      corvafit::predict_batch(prepared.get(), n, x.rows.data(), labels.data());
      if (probability)
        corvafit::predict_probability_batch(prepared.get(), n, x.rows.data(), prob_labels.data(),
                                            estimates.data());
      for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(context + ", threads " + std::to_string(threads) + ", lanes " +
                     std::to_string(lanes) + ", instance " + std::to_string(i));
        std::vector<double> one(static_cast<size_t>(outputs));
        corvafit::decision_values(m, x.rows[i], one.data());
        // Comparing through bits lets a NaN match the same NaN and tells 0 from -0; == on doubles
        // does neither. The rows with infinite and NaN entries need this.
        for (int p = 0; p < outputs; ++p)
          ASSERT_EQ(bits(one[p]), bits(values[static_cast<size_t>(i) * outputs + p])) << p;
        ASSERT_EQ(bits(corvafit::predict(m, x.rows[i])), bits(labels[i]));
        // From here on the model must carry probability data, as the batch call above was skipped
        // without it.
        if (!probability) continue;
        std::vector<double> e(static_cast<size_t>(k));
        ASSERT_EQ(bits(corvafit::predict_probability(m, x.rows[i], e.data())),
                  bits(prob_labels[i]));
        // Regression answers with its prediction and leaves the estimates alone.
        if (!classification) continue;
        for (int c = 0; c < k; ++c)
          ASSERT_EQ(bits(e[c]), bits(estimates[static_cast<size_t>(i) * k + c])) << c;
      }
    }
  }
  // Both settings outlive this function, so they are put back for whatever test runs next. The
  // lane limit is not read beforehand; it returns to 8, the larger width tried above.
  corvafit::set_thread_count(saved_threads);
  corvafit::limit_dense_lanes(8);
}

TEST(BatchPredict, MatchesSingleInstancesForEveryTypeKernelAndLayout) {
  struct type_case {
    int type;
    int classes;
    int probability;
  };
  // Classes 0 asks random_set for real-valued targets. Epsilon regression is the one type trained
  // with probability here, which covers the path where only the prediction is compared.
  const type_case types[] = {{corvafit::c_svc, 4, 0},
                             {corvafit::nu_svc, 3, 0},
                             {corvafit::one_class, 0, 0},
                             {corvafit::epsilon_svr, 0, 1},
                             {corvafit::nu_svr, 0, 0}};
  const int kernels[] = {corvafit::linear, corvafit::polynomial, corvafit::rbf, corvafit::sigmoid};
  const data_kind kinds[] = {data_kind::dense, data_kind::sparse, data_kind::binary,
                             data_kind::integers};
  for (data_kind kind : kinds) {
    // Each data kind has its own seed, 17 to 20, so its data does not depend on the kinds before
    // it.
    test_support::splitmix64 g(17 + static_cast<int>(kind));
    const vector_set x = test_instances(g, kind);
    for (const type_case& t : types) {
      // Drawn once per type and shared by its four kernels. The problem below only borrows the
      // pointers, so this set has to outlive it. In all, 4 kinds, 5 types and 4 kernels give 80
      // models.
      const vector_set train = random_set(g, kind, 90, t.classes);
      const corvafit::problem prob{train.count(), const_cast<double*>(train.targets.data()),
                                   const_cast<const sparse_entry**>(train.rows.data())};
      for (int kernel : kernels) {
        const std::string context = std::string(name_of(kind)) + " data, type " +
                                    std::to_string(t.type) + ", kernel " + std::to_string(kernel);
        SCOPED_TRACE(context);
        corvafit::train_params params = params_for(t.type, kernel, t.probability);
        // The polynomial kernel of whole numbers wants a small gamma to stay finite.
        if (kind == data_kind::integers && kernel != corvafit::rbf) params.gamma = 0.002;
        const model_ptr m(corvafit::train_model(prob, params));
        ASSERT_TRUE(m);
        ASSERT_GT(m->total_sv, 0);
        // Confirms that the support vectors of this model lead to the layout the data kind is
        // meant to bring out. Otherwise the comparison could pass without exercising that layout.
        const corvafit::batch_kernel kernel_check(m->total_sv, m->SV, m->params);
        EXPECT_EQ(kernel_check.layout(), layout_of(kind, kernel));
        expect_batch_matches(m.get(), x, context);
      }
    }
  }
}

TEST(BatchPredict, ProbabilitiesOfManyClasses) {
  for (data_kind kind : {data_kind::dense, data_kind::binary}) {
    test_support::splitmix64 g(5);
    // Labels come from random scores, so not all 13 classes need to occur. The check below asks
    // for at least 10, which is already 10 * 9 / 2 = 45 class pairs.
    const vector_set train = random_set(g, kind, 260, 13);
    const vector_set x = test_instances(g, kind);
    const corvafit::problem prob{train.count(), const_cast<double*>(train.targets.data()),
                                 const_cast<const sparse_entry**>(train.rows.data())};
    const model_ptr m(corvafit::train_model(prob, params_for(corvafit::c_svc, corvafit::rbf, 1)));
    ASSERT_TRUE(m);
    ASSERT_GE(m->nr_class, 10);
    ASSERT_TRUE(corvafit::has_probability_model(m.get()));
    expect_batch_matches(m.get(), x, std::string(name_of(kind)) + " data, -b 1");
  }
}

// A model typed in by hand: three classes over the linear kernel, one coefficient of each row
// zero, and support vectors whose products overflow.
TEST(BatchPredict, ZeroCoefficientsOfInfiniteKernelValuesStillCount) {
  vector_set sv;
  sv.add({{1, 1e300}});
  sv.add({{1, 1}});
  sv.add({{1, -2}, {2, 1}});
  sv.add({{2, 3}});
  // The pair of the first and third class takes row1 for the first class's vector and row0 for the
  // third's. For the first instance the kernel value 1e300 * 1e300 is infinite, and row1[0] = 0
  // times infinity is NaN. Skipping zero coefficients would lose that NaN, so they have to be
  // multiplied like the others.
  double row0[] = {0.5, 0, 1, -1};
  double row1[] = {0, 2, -0.0, 0.25};
  double* coef[] = {row0, row1};
  double rho[] = {0.5, -1, 2};
  int label[] = {3, 1, 2};
  int nr_sv[] = {1, 2, 1};
  // The model owns nothing: its fields point to the local arrays above, which must live until the
  // last prediction.
  corvafit::model m{};
  m.params.svm_type = corvafit::c_svc;
  m.params.kernel_type = corvafit::linear;
  m.nr_class = 3;
  m.total_sv = 4;
  m.SV = sv.rows.data();
  m.coef = coef;
  m.rho = rho;
  m.label = label;
  m.nr_sv = nr_sv;

  vector_set x;
  x.add({{1, 1e300}});   // an infinite kernel value with a zero coefficient: not a number
  x.add({{1, -1e300}});  // minus infinity
  x.add({{1, 1}, {2, 2}});
  x.add({{2, inf}});
  expect_batch_matches(&m, x, "hand model");
  std::vector<double> values(3);
  corvafit::decision_values(&m, x.rows[0], values.data());
  EXPECT_TRUE(std::isnan(values[1]));  // the fixture does reach the case
}

// From a few thousand pairs on, a block's sums are taken one pair at a time: a model of 100
// classes by hand (one to three vectors each, some coefficients zero, probabilities) gives the
// bits of the single-instance functions there too, over test instances that leave the layout.
TEST(BatchPredict, ManyClassesOnePairAtATime) {
  constexpr int k = 100;
  test_support::splitmix64 g(36);
  vector_set sv;
  std::vector<int> label(k), nr_sv(k);
  for (int c = 0; c < k; ++c) {
    // 37 and 100 share no factor, so this is a permutation of 0..99 (0, 37, 74, 11, ...): labels
    // are distinct and out of order, and a class position mistaken for its label shows up.
    label[c] = (c * 37) % k;
    // Counts cycle through 1, 2, 3, which gives 199 support vectors in all.
    nr_sv[c] = 1 + c % 3;
    for (int t = 0; t < nr_sv[c]; ++t)
      sv.add({{1, g.uniform(-1, 1)}, {2, g.uniform(-1, 1)}, {4, g.uniform(-1, 1)}});
  }
  // One row fewer than there are classes, each with a coefficient for every support vector. All
  // rows exist before their addresses are collected, so the addresses stay put.
  std::vector<std::vector<double>> rows(k - 1, std::vector<double>(sv.rows.size()));
  std::vector<double*> coef;
  for (std::vector<double>& row : rows) {
    for (double& v : row) v = g.uniform() < 0.1 ? 0 : g.uniform(-2, 2);
    coef.push_back(row.data());
  }
  // 100 * 99 / 2 = 4950 pairs, each with its own rho and its own two probability parameters.
  const int pairs = k * (k - 1) / 2;
  std::vector<double> rho(pairs), prob_a(pairs), prob_b(pairs);
  for (int p = 0; p < pairs; ++p) {
    rho[p] = g.uniform(-0.5, 0.5);
    prob_a[p] = g.uniform(-3, -0.5);
    prob_b[p] = g.uniform(-0.2, 0.2);
  }
  corvafit::model m{};
  m.params = params_for(corvafit::c_svc, corvafit::rbf, 1);
  m.params.gamma = 0.5;
  m.nr_class = k;
  m.total_sv = sv.count();
  m.SV = sv.rows.data();
  m.coef = coef.data();
  m.rho = rho.data();
  m.label = label.data();
  m.nr_sv = nr_sv.data();
  m.probA = prob_a.data();
  m.probB = prob_b.data();
  // These rows have features 1 to 12 while the support vectors use only 1, 2 and 4, so most
  // entries match nothing.
  vector_set x = random_set(g, data_kind::dense, 40, 0);
  x.add({});
  x.add({{1, inf}, {4, 1}});
  x.add({{2, nan_value}, {3, -1}});
  x.add({{1, 1e300}});
  expect_batch_matches(&m, x, "100 classes by hand");
}

TEST(BatchPredict, EmptyAndSingleRowBatches) {
  test_support::splitmix64 g(3);
  const vector_set train = random_set(g, data_kind::dense, 80, 3);
  const corvafit::problem prob{train.count(), const_cast<double*>(train.targets.data()),
                               const_cast<const sparse_entry**>(train.rows.data())};
  const model_ptr m(corvafit::train_model(prob, params_for(corvafit::c_svc, corvafit::rbf, 1)));
  const prepared_ptr prepared(corvafit::prepare_model(m.get()));
  // A batch of zero rows must write nothing, so every element has to keep this value. For the same
  // reason one buffer can stand in for labels and estimates at once.
  std::vector<double> untouched(8, -5.0);
  corvafit::decision_values_batch(prepared.get(), 0, train.rows.data(), untouched.data());
  corvafit::predict_batch(prepared.get(), 0, train.rows.data(), untouched.data());
  corvafit::predict_probability_batch(prepared.get(), 0, train.rows.data(), untouched.data(),
                                      untouched.data());
  for (double v : untouched) EXPECT_EQ(v, -5.0);

  vector_set one;
  one.add({{2, 0.5}, {7, -0.25}});
  expect_batch_matches(m.get(), one, "one row");
}

// The three batch functions of one model with run_options, every result's bytes in one string.
std::string batch_bytes(const corvafit::prepared_model* prepared, const corvafit::model* m,
                        const vector_set& x, const corvafit::run_options& run) {
  // The model must have probability data, since the probability batch is called without asking.
  // With four classes, 700 rows give 700 * (6 + 1 + 1 + 4) = 8400 doubles, or 67200 bytes.
  const int n = x.count();
  std::vector<double> values(static_cast<size_t>(n) * corvafit::decision_value_count(m));
  std::vector<double> labels(n), prob_labels(n);
  std::vector<double> estimates(static_cast<size_t>(n) * m->nr_class);
  corvafit::decision_values_batch(prepared, n, x.rows.data(), values.data(), run);
  corvafit::predict_batch(prepared, n, x.rows.data(), labels.data(), run);
  corvafit::predict_probability_batch(prepared, n, x.rows.data(), prob_labels.data(),
                                      estimates.data(), run);
  std::string out;
  for (const std::vector<double>* v : {&values, &labels, &prob_labels, &estimates})
    out.append(reinterpret_cast<const char*>(v->data()), v->size() * sizeof(double));
  return out;
}

// Two threads predicting at once, each with its own thread count, get the bytes of one thread
// alone, and neither changes the process's thread count.
TEST(BatchPredict, RunOptionsOfCallsAtOnceGiveTheBytesOfOneThread) {
  test_support::splitmix64 g(11);
  const vector_set train = random_set(g, data_kind::dense, 200, 4);
  vector_set x = random_set(g, data_kind::dense, 700, 0);  // many blocks: several items
  const corvafit::problem prob{train.count(), const_cast<double*>(train.targets.data()),
                               const_cast<const sparse_entry**>(train.rows.data())};
  const model_ptr m(corvafit::train_model(prob, params_for(corvafit::c_svc, corvafit::rbf, 1)));
  ASSERT_TRUE(m);
  ASSERT_TRUE(corvafit::has_probability_model(m.get()));
  // Declared after m and therefore destroyed before it.
  const prepared_ptr prepared(corvafit::prepare_model(m.get()));
  const std::string alone = batch_bytes(prepared.get(), m.get(), x, corvafit::run_options{1, 1});

  const int saved_threads = corvafit::thread_count();
  // None of the calls below asks for 2 threads, so a call that stored its own count in the process
  // setting would be noticed.
  corvafit::set_thread_count(2);
  // Despite the name these are worker thread counts, one per thread and round, not lane widths.
  const int lanes[][3] = {{1, 4, 0}, {3, 0, 1}};
  std::string got[2][3];
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      // t is captured by value because the loop changes it while the thread runs. Each thread
      // writes only its own got[t], so no lock is needed, and the results are read after both
      // joins.
      threads.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round)
          got[t][round] =
              batch_bytes(prepared.get(), m.get(), x, corvafit::run_options{1, lanes[t][round]});
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(corvafit::thread_count(), 2) << "the process's thread count is untouched";
  corvafit::set_thread_count(saved_threads);
  for (int t = 0; t < 2; ++t) {
    for (int round = 0; round < 3; ++round) {
      // A plain comparison inside EXPECT_TRUE keeps a failure from printing both byte strings.
      EXPECT_TRUE(got[t][round] == alone)
          << "thread " << t << ", " << lanes[t][round] << " worker threads";
    }
  }
}

}  // namespace
