/*
 * Turns a loaded model into the bytes of an ONNX model and, through export_onnx, into a file.
 * build_model checks the model, settles the input's width, fills in the header and picks a graph:
 * a constant answer for a classifier of one class, SVMClassifier for other classifiers, or a
 * kernel expansion in standard operators for one-class and regression. Nodes and initializers are
 * linked by tensor names alone, so a renamed string must change wherever it is used. ONNX wants a
 * node to come after those whose outputs it reads, so the order of the calls matters too. A
 * refusal travels up as false with its text in error, and the half-built message is dropped.
 */
#include "onnx_export.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "corvafit/support.h"
#include "onnx/onnx-ml.pb.h"

#ifndef CORVAFIT_VERSION
#error "the build defines CORVAFIT_VERSION from the project's version"
#endif

namespace corvafit {
namespace {

// Protobuf refuses to serialise a message of 2 GiB or more; the support vectors, dense, are
// nearly all of a file.
constexpr double largest_attribute_bytes = 2.0e9;

// Returns the words SVMClassifier knows, or null for an unknown kernel. check_model_shape refuses
// a model on that null, so set_kernel can build a string from the result.
const char* kernel_word(int kernel) {
  switch (kernel) {
    case linear:
      return "LINEAR";
    case polynomial:
      return "POLY";
    case rbf:
      return "RBF";
    case sigmoid:
      return "SIGMOID";
  }
  return nullptr;
}

// The shortest decimal that reads back as the same double.
std::string number_text(double value) {
  char text[40];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    // 0.1 stops at one digit and 1.0/3 at sixteen; seventeen are enough for every finite double. A
    // NaN equals nothing, so the loop runs out and leaves its text as printed.
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

// SVMClassifier holds float attributes, and every model's input and outputs are float: a value
// beyond float's range would turn into an infinity and the model into another.
bool to_float(double value, const char* what, float& out, std::string& error) {
  // isfinite is needed beside the range test because a comparison with NaN is false. 1e39 is
  // refused; 0.1 passes and is rounded to the nearest float. On refusal out keeps its old value.
  if (!std::isfinite(value) || std::fabs(value) > std::numeric_limits<float>::max()) {
    error = std::string(what) + " " + number_text(value) +
            " does not fit in a float, the type of the ONNX model's input, outputs and "
            "SVMClassifier's attributes";
    return false;
  }
  out = static_cast<float>(value);
  return true;
}

// Appends to a graph owned by the caller, which must outlive the builder. It has no state besides
// the prefix, so several builders may fill one graph in turn, as build_model and the build_
// functions do.
class graph_builder {
 public:
  explicit graph_builder(onnx::GraphProto& graph, std::string prefix = "")
      : graph_(graph), prefix_(std::move(prefix)) {}

  // The returned reference lets the caller add attributes. It stays valid while more nodes are
  // added, since protobuf keeps the elements of a repeated message field in place.
  onnx::NodeProto& node(const char* op, std::initializer_list<std::string> inputs,
                        std::initializer_list<std::string> outputs, const char* domain = "") {
    onnx::NodeProto& n = *graph_.add_node();
    n.set_op_type(op);
    // node_size() already counts the new node, so the first Cast of an empty graph is "Cast_1"
    // and, in a loop body, "step_Cast_1".
    n.set_name(prefix_ + op + "_" + std::to_string(graph_.node_size()));
    if (*domain != '\0') n.set_domain(domain);
    for (const std::string& name : inputs) n.add_input(name);
    for (const std::string& name : outputs) n.add_output(name);
    return n;
  }

  // The result has one dimension even for a single value: {1} has shape [1], the form in which
  // axes and Slice bounds are passed. Use scalar() where rank 0 is wanted.
  void int64s(const std::string& name, const std::vector<long long>& values) {
    onnx::TensorProto& t = *graph_.add_initializer();
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::INT64);
    t.add_dims(static_cast<long long>(values.size()));
    for (long long v : values) t.add_int64_data(v);
  }

  // Empty dims make a scalar of one value. The product of dims must equal the number of values;
  // nothing here checks it. The same holds for doubles().
  void floats(const std::string& name, const std::vector<long long>& dims,
              const std::vector<float>& values) {
    onnx::TensorProto& t = *graph_.add_initializer();
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::FLOAT);
    for (long long d : dims) t.add_dims(d);
    for (float v : values) t.add_float_data(v);
  }

  void doubles(const std::string& name, const std::vector<long long>& dims,
               const std::vector<double>& values) {
    onnx::TensorProto& t = *graph_.add_initializer();
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::DOUBLE);
    for (long long d : dims) t.add_dims(d);
    for (double v : values) t.add_double_data(v);
  }

  // No dimension is added, so the tensor has rank 0; Loop takes its trip count this way.
  void scalar(const std::string& name, long long v) {
    onnx::TensorProto& t = *graph_.add_initializer();
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::INT64);
    t.add_int64_data(v);
  }

  void truth(const std::string& name) {
    onnx::TensorProto& t = *graph_.add_initializer();
    t.set_name(name);
    t.set_data_type(onnx::TensorProto::BOOL);
    // ONNX stores the elements of a BOOL tensor in int32_data.
    t.add_int32_data(1);
  }

  void input(const std::string& name, int type, std::initializer_list<long long> dims) {
    value(*graph_.mutable_input(), name, type, dims);
  }

  // A tensor of the given element type and shape; a negative dimension is the batch, "N".
  void value(google::protobuf::RepeatedPtrField<onnx::ValueInfoProto>& list,
             const std::string& name, int type, std::initializer_list<long long> dims) {
    onnx::ValueInfoProto& v = *list.Add();
    v.set_name(name);
    onnx::TypeProto_Tensor& tensor = *v.mutable_type()->mutable_tensor_type();
    tensor.set_elem_type(type);
    onnx::TensorShapeProto& shape = *tensor.mutable_shape();
    for (long long d : dims) {
      // The shared name "N" tells a reader of the model that the input and outputs have the same
      // number of rows.
      if (d < 0) {
        shape.add_dim()->set_dim_param("N");
      } else {
        shape.add_dim()->set_dim_value(d);
      }
    }
  }

  void output(const std::string& name, int type, std::initializer_list<long long> dims) {
    value(*graph_.mutable_output(), name, type, dims);
  }

  // [N, width] copies of the row `name` ([1, width]): the answer of a model that reads no input.
  void rows_of(const std::string& name, long long width, const std::string& out) {
    // The names batch_begin, batch_end, input_shape and batch are fixed, so a graph can call this
    // once at most. It leaves name + "_shape", holding [N, width], for later nodes;
    // coupled_probabilities and build_single_class use it.
    int64s("batch_begin", {0});
    int64s("batch_end", {1});
    int64s(name + "_width", {width});
    // For an X of shape [5, 8] the slice [0, 1) of its shape is {5}; joined with a width of 1 it
    // becomes {5, 1}, and Expand repeats the row five times.
    node("Shape", {"X"}, {"input_shape"});
    node("Slice", {"input_shape", "batch_begin", "batch_end"}, {"batch"});
    node("Concat", {"batch", name + "_width"}, {name + "_shape"})
        .add_attribute()
        ->CopyFrom(int_attribute("axis", 0));
    node("Expand", {name, name + "_shape"}, {out});
  }

  static onnx::AttributeProto int_attribute(const char* name, long long v) {
    onnx::AttributeProto a;
    a.set_name(name);
    // The type field tells a reader which value field counts, so it has to be set together with
    // the value.
    a.set_type(onnx::AttributeProto::INT);
    a.set_i(v);
    return a;
  }

 private:
  onnx::GraphProto& graph_;
  std::string prefix_;  // node names stay unique across a graph and its loop bodies
};

void set_int(onnx::NodeProto& n, const char* name, long long v) {
  n.add_attribute()->CopyFrom(graph_builder::int_attribute(name, v));
}

void set_string(onnx::NodeProto& n, const char* name, const std::string& v) {
  onnx::AttributeProto& a = *n.add_attribute();
  a.set_name(name);
  a.set_type(onnx::AttributeProto::STRING);
  a.set_s(v);
}

void set_floats(onnx::NodeProto& n, const char* name, const std::vector<float>& values) {
  onnx::AttributeProto& a = *n.add_attribute();
  a.set_name(name);
  a.set_type(onnx::AttributeProto::FLOATS);
  for (float v : values) a.add_floats(v);
}

void set_ints(onnx::NodeProto& n, const char* name, const std::vector<long long>& values) {
  onnx::AttributeProto& a = *n.add_attribute();
  a.set_name(name);
  a.set_type(onnx::AttributeProto::INTS);
  for (long long v : values) a.add_ints(v);
}

// What every SVM node of one model shares, in float.
struct operator_data {
  std::vector<float> support_vectors;  // total_sv rows of width, dense
  std::vector<float> coefficients;     // coef rows one after the other
  std::vector<float> rho;              // negated: the operators add it
  std::vector<float> kernel_params;    // gamma, coef0, degree
};

// Looks at all entries instead of the last one of each vector, because build_model calls it before
// check_indices has established ascending order. An index of -1 ends a vector; the result is 0
// when no vector has an entry.
long long largest_index(const model& m) {
  long long largest = 0;
  for (int i = 0; i < m.total_sv; ++i) {
    for (const sparse_entry* e = m.SV[i]; e->feature_index != -1; ++e) {
      if (e->feature_index > largest) largest = e->feature_index;
    }
  }
  return largest;
}

// Each support vector's indices must each name a column, once.
bool check_indices(const model& m, std::string& error) {
  for (int i = 0; i < m.total_sv; ++i) {
    // Starting from 0 makes the one comparison refuse indices below 1 as well as repeats and
    // descents: 3, 7 passes, while 3, 3 does not. The matrix code relies on this when it writes to
    // column index - 1.
    int previous = 0;
    for (const sparse_entry* e = m.SV[i]; e->feature_index != -1; ++e) {
      if (e->feature_index <= previous) {
        error = "support vector " + std::to_string(i + 1) + " has feature index " +
                std::to_string(e->feature_index) +
                (e->feature_index < 1 ? ", below 1" : " out of ascending order") +
                ": no column of the input holds it";
        return false;
      }
      previous = e->feature_index;
    }
  }
  return true;
}

bool dense_support_vectors(const model& m, long long width, std::vector<float>& out,
                           std::string& error) {
  // Absent features keep this 0. width must be at least the largest index and the indices must
  // have passed check_indices, or the write below would land in another row or outside the array.
  out.assign(static_cast<size_t>(m.total_sv) * static_cast<size_t>(width), 0.0f);
  for (int i = 0; i < m.total_sv; ++i) {
    for (const sparse_entry* e = m.SV[i]; e->feature_index != -1; ++e) {
      float v = 0;
      if (!to_float(e->feature_value, "a support-vector value", v, error)) return false;
      // With a width of 4, feature 3 of the second vector goes to 1 * 4 + 2 = 6.
      out[static_cast<size_t>(i) * width + (e->feature_index - 1)] = v;
    }
  }
  return true;
}

bool gather_operator_data(const model& m, long long width, operator_data& out, std::string& error) {
  // A classifier of k classes has k - 1 coefficients per support vector and one rho per pair of
  // classes: for 4 classes, 3 rows and 6 values.
  const int rows = is_classification(m.params.svm_type) ? m.nr_class - 1 : 1;
  const int pairs = is_classification(m.params.svm_type) ? m.nr_class * (m.nr_class - 1) / 2 : 1;
  // Worked out in double, where the products cannot overflow, and before anything is allocated. At
  // 4 bytes a float, 100000 vectors of 5000 columns already take 2.0e9 bytes, so with their
  // coefficients they are refused.
  if (4.0 * (double(m.total_sv) * double(width) + double(m.total_sv) * rows) >
      largest_attribute_bytes) {
    error = std::to_string(m.total_sv) + " support vectors of " + std::to_string(width) +
            " columns are too large for one ONNX file (protobuf writes at most 2 GiB)";
    return false;
  }
  if (!dense_support_vectors(m, width, out.support_vectors, error)) return false;
  out.coefficients.reserve(static_cast<size_t>(rows) * m.total_sv);
  for (int r = 0; r < rows; ++r) {
    for (int i = 0; i < m.total_sv; ++i) {
      float v = 0;
      if (!to_float(m.coef[r][i], "a coefficient", v, error)) return false;
      out.coefficients.push_back(v);
    }
  }
  for (int p = 0; p < pairs; ++p) {
    float v = 0;
    if (!to_float(-m.rho[p], "rho", v, error)) return false;
    out.rho.push_back(v);
  }
  const train_params& k = m.params;
  // A parameter that the kernel does not use stays 0 and is not checked, so a linear model is not
  // refused for an odd gamma.
  out.kernel_params.assign(3, 0.0f);
  if (k.kernel_type != linear && !to_float(k.gamma, "gamma", out.kernel_params[0], error))
    return false;
  if ((k.kernel_type == polynomial || k.kernel_type == sigmoid) &&
      !to_float(k.coef0, "coef0", out.kernel_params[1], error))
    return false;
  if (k.kernel_type == polynomial && !to_float(k.degree, "degree", out.kernel_params[2], error))
    return false;
  return true;
}

void set_kernel(onnx::NodeProto& n, const model& m, const operator_data& data) {
  set_string(n, "kernel_type", kernel_word(m.params.kernel_type));
  set_floats(n, "kernel_params", data.kernel_params);
  set_floats(n, "support_vectors", data.support_vectors);
  set_floats(n, "coefficients", data.coefficients);
  set_floats(n, "rho", data.rho);
}

// vectors_per_class splits the support vectors into consecutive blocks, the first nr_sv[0]
// belonging to label[0] and so on. Vectors, coefficients, counts and labels must therefore all
// stay in the model's order.
onnx::NodeProto& classifier_node(graph_builder& g, const model& m, const operator_data& data,
                                 const std::string& label, const std::string& scores) {
  onnx::NodeProto& n = g.node("SVMClassifier", {"X"}, {label, scores}, "ai.onnx.ml");
  std::vector<long long> labels(m.label, m.label + m.nr_class);
  std::vector<long long> counts(m.nr_sv, m.nr_sv + m.nr_class);
  set_ints(n, "classlabels_ints", labels);
  set_ints(n, "vectors_per_class", counts);
  set_kernel(n, m, data);
  return n;
}

// At the opset used here ReduceMax takes its axes as an attribute, whereas ReduceSum takes them as
// an input tensor.
void set_axes(onnx::NodeProto& n, std::initializer_list<long long> axes) {
  onnx::AttributeProto& a = *n.add_attribute();
  a.set_name("axes");
  a.set_type(onnx::AttributeProto::INTS);
  for (long long v : axes) a.add_ints(v);
}

// The body lives inside the node's attribute; the caller fills it in place through the returned
// reference.
onnx::GraphProto& set_body(onnx::NodeProto& n) {
  onnx::AttributeProto& a = *n.add_attribute();
  a.set_name("body");
  a.set_type(onnx::AttributeProto::GRAPH);
  return *a.mutable_g();
}

constexpr int f64 = onnx::TensorProto::DOUBLE;

// One coordinate step t of the coupling's sweep, on the rows' p, u and s together.
void coupling_step(onnx::GraphProto& body, long long k) {
  // This is the body of the inner Loop, which fixes the order of its inputs and outputs: the step
  // number and condition, then p, u and s. Names not made here, such as coupling_q, one_d and
  // zero_axis, come from the enclosing graphs, and the prefixes keep a body's own names apart from
  // those.
  graph_builder g(body, "step_");
  body.set_name("coupling_step");
  g.input("step_t", onnx::TensorProto::INT64, {});
  g.input("step_cond", onnx::TensorProto::BOOL, {});
  g.input("step_p", f64, {-1, k});
  g.input("step_u", f64, {-1, k});
  g.input("step_s", f64, {-1, 1});
  // As a list of one index, t makes Gather keep the axis: u[t] and Q[t][t] come out as [N, 1] and
  // broadcast over the classes. The row of Q below is gathered with the scalar t instead, which
  // drops the axis and gives [N, k].
  g.node("Unsqueeze", {"step_t", "zero_axis"}, {"step_t1"});
  g.node("Gather", {"step_u", "step_t1"}, {"step_ut"})
      .add_attribute()
      ->CopyFrom(graph_builder::int_attribute("axis", 1));
  g.node("Gather", {"coupling_diagonal", "step_t1"}, {"step_qtt"})
      .add_attribute()
      ->CopyFrom(graph_builder::int_attribute("axis", 1));
  g.node("Gather", {"coupling_q", "step_t"}, {"step_qrow"})
      .add_attribute()
      ->CopyFrom(graph_builder::int_attribute("axis", 1));
  // Row t of the identity matrix is 1 at t and 0 elsewhere, so that the shift further down changes
  // p[t] alone.
  g.node("Gather", {"coupling_eye", "step_t"}, {"step_onehot"});
  // delta = (s - u[t]) / Q[t][t]; p[t] += delta
  g.node("Sub", {"step_s", "step_ut"}, {"step_gap"});
  // For two classes with r[0][1] = 0.8, Q is [0.04, -0.16; -0.16, 0.64]. From p = (0.5, 0.5), u =
  // (-0.06, 0.24) and s = 0.09, step 0 has delta = 0.15 / 0.04 = 3.75 and p becomes (4.25, 0.5) /
  // 4.75, about (0.895, 0.105). Step 1 then brings it to about (0.790, 0.210), close to the limit
  // (0.8, 0.2).
  g.node("Div", {"step_gap", "step_qtt"}, {"step_delta"});
  g.node("Mul", {"step_delta", "step_onehot"}, {"step_shift"});
  g.node("Add", {"step_p", "step_shift"}, {"step_p1"});
  // s = (s + delta (delta Q[t][t] + 2 u[t])) / (1 + delta) / (1 + delta)
  g.node("Add", {"one_d", "step_delta"}, {"step_scale"});
  // These formulas need u and s from before the step. They read step_u and step_s, which stay as
  // they came in, since new values get new names.
  g.node("Mul", {"step_delta", "step_qtt"}, {"step_dq"});
  g.node("Mul", {"two_d", "step_ut"}, {"step_2u"});
  g.node("Add", {"step_dq", "step_2u"}, {"step_inner"});
  g.node("Mul", {"step_delta", "step_inner"}, {"step_growth"});
  g.node("Add", {"step_s", "step_growth"}, {"step_s1"});
  g.node("Div", {"step_s1", "step_scale"}, {"step_s2"});
  g.node("Div", {"step_s2", "step_scale"}, {"step_s_out"});
  // u[j] = (u[j] + delta Q[t][j]) / (1 + delta); p[j] /= (1 + delta)
  g.node("Mul", {"step_delta", "step_qrow"}, {"step_uq"});
  // u stands for Q p and is kept up to date instead of being multiplied out again. Q is symmetric,
  // so its row t serves as the column that a change of p[t] brings in.
  g.node("Add", {"step_u", "step_uq"}, {"step_u1"});
  g.node("Div", {"step_u1", "step_scale"}, {"step_u_out"});
  // Dividing by 1 + delta makes the row sum to 1 again after p[t] has grown by delta.
  g.node("Div", {"step_p1", "step_scale"}, {"step_p_out"});
  // The condition is passed on unchanged, so the loop goes through all k classes.
  g.node("Identity", {"step_cond"}, {"step_cond_out"});
  g.output("step_cond_out", onnx::TensorProto::BOOL, {});
  g.output("step_p_out", f64, {-1, k});
  g.output("step_u_out", f64, {-1, k});
  g.output("step_s_out", f64, {-1, 1});
}

// One iteration: rows whose error is below the tolerance keep their p; the loop ends when every
// row has stopped, or after 100 iterations.
void coupling_iteration(onnx::GraphProto& body, long long k) {
  graph_builder g(body, "sweep_");
  body.set_name("coupling_iteration");
  g.input("sweep_iteration", onnx::TensorProto::INT64, {});
  g.input("sweep_cond", onnx::TensorProto::BOOL, {});
  g.input("sweep_p", f64, {-1, k});
  // MatMul needs a column vector per row of the batch: p goes from [N, k] to [N, k, 1] and the
  // product comes back to [N, k]. Computing u afresh in each iteration keeps the rounding of the
  // inner steps from piling up.
  g.node("Unsqueeze", {"sweep_p", "last_axis"}, {"sweep_p_column"});
  g.node("MatMul", {"coupling_q", "sweep_p_column"}, {"sweep_u_column"});
  g.node("Squeeze", {"sweep_u_column", "last_axis"}, {"sweep_u"});
  g.node("Mul", {"sweep_p", "sweep_u"}, {"sweep_pu"});
  g.node("ReduceSum", {"sweep_pu", "one_axis"}, {"sweep_s"});
  // s is p'Qp. At the solution all u[t] equal s, so the largest distance between them measures the
  // error: for u = (-0.06, 0.24) and s = 0.09 it is 0.15, and the row goes on.
  g.node("Sub", {"sweep_u", "sweep_s"}, {"sweep_gap"});
  g.node("Abs", {"sweep_gap"}, {"sweep_distance"});
  onnx::NodeProto& worst = g.node("ReduceMax", {"sweep_distance"}, {"sweep_error"});
  set_axes(worst, {1});
  g.node("Less", {"sweep_error", "coupling_tolerance"}, {"sweep_done"});
  // The sweep is computed for all rows, finished ones included; Where below discards it for those.
  // A row's probabilities therefore do not depend on which other rows share its batch.
  onnx::NodeProto& steps = g.node("Loop", {"class_count", "true", "sweep_p", "sweep_u", "sweep_s"},
                                  {"sweep_p_swept", "sweep_u_swept", "sweep_s_swept"});
  coupling_step(set_body(steps), k);
  g.node("Where", {"sweep_done", "sweep_p", "sweep_p_swept"}, {"sweep_p_out"});
  g.node("Not", {"sweep_done"}, {"sweep_going"});
  onnx::NodeProto& cast = g.node("Cast", {"sweep_going"}, {"sweep_going_count"});
  set_int(cast, "to", onnx::TensorProto::FLOAT);
  // ReduceSum does not take booleans, hence the cast. Without axes it adds up the whole batch, and
  // with keepdims 0 the count is a scalar, from which Greater makes the single condition that Loop
  // needs.
  set_int(g.node("ReduceSum", {"sweep_going_count"}, {"sweep_still"}), "keepdims", 0);
  g.node("Greater", {"sweep_still", "zero_f"}, {"sweep_cond_out"});
  g.output("sweep_cond_out", onnx::TensorProto::BOOL, {});
  g.output("sweep_p_out", f64, {-1, k});
}

// corvafit's probability in the graph, in double: the pairs' clamped sigmoids coupled by the same
// fixed-point iteration, tolerance and order of updates, so that the probabilities agree to
// float's rounding of the decision values (the operator's own coupling strays by 2e-3).
void coupled_probabilities(graph_builder& g, const model& m) {
  const long long k = m.nr_class;
  const long long pairs = k * (k - 1) / 2;
  // These broadcast over the columns of scores, so the pairs must be in the same order there:
  // (0,1), (0,2), ..., (1,2), ...
  g.doubles("prob_a", {pairs}, std::vector<double>(m.probA, m.probA + pairs));
  g.doubles("prob_b", {pairs}, std::vector<double>(m.probB, m.probB + pairs));
  g.doubles("prob_floor", {}, {1e-7});
  g.doubles("prob_ceiling", {}, {1.0 - 1e-7});
  g.doubles("one_d", {}, {1.0});
  g.doubles("two_d", {}, {2.0});
  g.doubles("coupling_tolerance", {}, {0.001});
  g.floats("zero_f", {}, {0.0f});
  // The trip count of the inner loop, one step per class; iteration_limit is that of the outer
  // one.
  g.scalar("class_count", k);
  g.scalar("iteration_limit", 100);
  g.truth("true");
  g.int64s("zero_axis", {0});
  g.int64s("one_axis", {1});
  g.int64s("last_axis", {2});
  std::vector<double> eye(static_cast<size_t>(k * k), 0.0);
  for (long long t = 0; t < k; ++t) eye[static_cast<size_t>(t * k + t)] = 1.0;
  g.doubles("coupling_eye", {k, k}, eye);
  // r[i][j] for every (i, j): column p of the pair, p + P for its complement, 2P for the unused
  // diagonal (0).
  std::vector<long long> places(static_cast<size_t>(k * k), 2 * pairs);
  // For 3 classes there are 3 pairs: (0,1), (0,2) and (1,2) are columns 0, 1 and 2, their
  // complements are 3, 4 and 5, and the diagonal is 6. places becomes 6 0 1, 3 6 2, 4 5 6.
  for (long long i = 0, p = 0; i < k; ++i) {
    for (long long j = i + 1; j < k; ++j, ++p) {
      places[static_cast<size_t>(i * k + j)] = p;
      places[static_cast<size_t>(j * k + i)] = p + pairs;
    }
  }
  g.int64s("pair_places", places);
  // Reshape works out the -1, the batch size, from the number of elements.
  g.int64s("square_shape", {-1, k, k});

  // Reads the tensor "scores", which build_classifier must have produced first, with one column
  // per pair.
  onnx::NodeProto& cast = g.node("Cast", {"scores"}, {"scores_d"});
  set_int(cast, "to", f64);
  // 1 / (1 + exp(A f + B)), clamped to [1e-7, 1 - 1e-7]
  g.node("Mul", {"scores_d", "prob_a"}, {"scaled_score"});
  g.node("Add", {"scaled_score", "prob_b"}, {"sigmoid_argument"});
  // For a large argument Exp gives infinity and the reciprocal 0, which the floor below raises to
  // 1e-7.
  g.node("Exp", {"sigmoid_argument"}, {"sigmoid_exp"});
  g.node("Add", {"one_d", "sigmoid_exp"}, {"sigmoid_denominator"});
  g.node("Reciprocal", {"sigmoid_denominator"}, {"pair_raw"});
  // The clamp also keeps Q[t][t], a sum of squares of these values, above 0, so that the division
  // in coupling_step is defined.
  g.node("Max", {"pair_raw", "prob_floor"}, {"pair_floored"});
  g.node("Min", {"pair_floored", "prob_ceiling"}, {"pair_probability"});
  g.node("Sub", {"one_d", "pair_probability"}, {"pair_complement"});
  // Supplies the column of zeros that the diagonal places point to. The call also leaves
  // zero_row_shape, which the starting point of the iteration needs.
  g.doubles("zero_row", {1, 1}, {0.0});
  g.rows_of("zero_row", 1, "zero_column");
  g.node("Concat", {"pair_probability", "pair_complement", "zero_column"}, {"pair_table"})
      .add_attribute()
      ->CopyFrom(graph_builder::int_attribute("axis", 1));
  g.node("Gather", {"pair_table", "pair_places"}, {"r_flat"})
      .add_attribute()
      ->CopyFrom(graph_builder::int_attribute("axis", 1));
  g.node("Reshape", {"r_flat", "square_shape"}, {"coupling_r"});
  // Q[t][j] = -r[j][t] r[t][j] off the diagonal, Q[t][t] = sum over j of r[j][t]^2
  onnx::NodeProto& flip = g.node("Transpose", {"coupling_r"}, {"coupling_rt"});
  // Swaps the two class axes and leaves the batch axis where it is.
  set_ints(flip, "perm", {0, 2, 1});
  g.node("Mul", {"coupling_r", "coupling_rt"}, {"cross"});
  g.node("Neg", {"cross"}, {"off_diagonal"});
  g.node("Mul", {"coupling_r", "coupling_r"}, {"r_squared"});
  g.int64s("first_class_axis", {1});
  onnx::NodeProto& sum =
      g.node("ReduceSum", {"r_squared", "first_class_axis"}, {"coupling_diagonal"});
  // Axis 1 is j in r[j][t], so summing it away leaves one value per class t, in the shape [N, k]
  // that coupling_step gathers from.
  set_int(sum, "keepdims", 0);
  // As [N, 1, k] the sums multiply the identity matrix into one diagonal matrix per row. The
  // products in off_diagonal are 0 on the diagonal, because r is 0 there, so adding the two gives
  // Q.
  g.node("Unsqueeze", {"coupling_diagonal", "first_class_axis"}, {"diagonal_row"});
  g.node("Mul", {"diagonal_row", "coupling_eye"}, {"diagonal_matrix"});
  g.node("Add", {"off_diagonal", "diagonal_matrix"}, {"coupling_q"});

  g.doubles("uniform_row", {1, k}, std::vector<double>(static_cast<size_t>(k), 1.0 / k));
  // zero_row_shape holds [N, 1]. Expand broadcasts both ways, so the [1, k] row becomes [N, k]:
  // each row starts with 1/k for all classes.
  g.node("Expand", {"uniform_row", "zero_row_shape"}, {"coupling_start"});
  onnx::NodeProto& loop =
      g.node("Loop", {"iteration_limit", "true", "coupling_start"}, {"coupled"});
  coupling_iteration(set_body(loop), k);
  // Narrowed for the output only; build_classifier picks the label from the double tensor
  // "coupled", where two close probabilities are not made equal by rounding to float.
  onnx::NodeProto& to_float = g.node("Cast", {"coupled"}, {"probabilities"});
  set_int(to_float, "to", onnx::TensorProto::FLOAT);
}

// The outputs must be called label, scores and probabilities whichever nodes make them. Where a
// later node gives the final value, the operator's own output therefore gets another name,
// vote_label or score_pair.
void build_classifier(const model& m, const operator_data& data, onnx::GraphProto& graph) {
  graph_builder g(graph);
  const int k = m.nr_class;
  const long long pairs = static_cast<long long>(k) * (k - 1) / 2;
  const bool probability = m.probA && m.probB;
  // Two classes: the operator's scores are (-f, f) for the decision value f.
  classifier_node(g, m, data, probability ? "vote_label" : "label",
                  k == 2 ? "score_pair" : "scores");
  if (k == 2) {
    g.int64s("second_begin", {1});
    g.int64s("second_end", {2});
    g.int64s("column_axis", {1});
    // The slice [1, 2) of axis 1 keeps the second column as [N, 1]: from (-1.5, 1.5) it takes 1.5.
    g.node("Slice", {"score_pair", "second_begin", "second_end", "column_axis"}, {"scores"});
  }
  if (probability) {
    coupled_probabilities(g, m);
    // The operator labels by votes; corvafit by the most probable class, the first on a tie.
    onnx::NodeProto& arg = g.node("ArgMax", {"coupled"}, {"most_probable"});
    // ArgMax takes the first of equal values by default. Without the kept axis its result is [N],
    // the shape declared for label; Gather then turns positions into labels, so that with labels 3
    // and 7 position 1 becomes 7.
    set_int(arg, "axis", 1);
    set_int(arg, "keepdims", 0);
    g.int64s("labels", std::vector<long long>(m.label, m.label + k));
    g.node("Gather", {"labels", "most_probable"}, {"label"});
  }
  g.output("label", onnx::TensorProto::INT64, {-1});
  g.output("scores", onnx::TensorProto::FLOAT, {-1, k == 2 ? 1 : pairs});
  if (probability) g.output("probabilities", onnx::TensorProto::FLOAT, {-1, k});
}

// A model of one class answers its label whatever the input.
void build_single_class(const model& m, onnx::GraphProto& graph) {
  // X is read for its number of rows alone. There are no class pairs, so the graph has no scores
  // output.
  graph_builder g(graph);
  // Written out by hand because rows_of needs a row of shape [1, 1], while int64s makes tensors of
  // one dimension.
  onnx::TensorProto& t = *graph.add_initializer();
  t.set_name("only_label");
  t.set_data_type(onnx::TensorProto::INT64);
  t.add_dims(1);
  t.add_dims(1);
  t.add_int64_data(m.label[0]);
  g.rows_of("only_label", 1, "label_column");
  g.int64s("flat", {-1});
  g.node("Reshape", {"label_column", "flat"}, {"label"});
  g.output("label", onnx::TensorProto::INT64, {-1});
  if (m.probA && m.probB) {
    g.floats("certain", {1, 1}, {1.0f});
    // Reuses the shape [N, 1] that rows_of left behind: the one class has probability 1 in every
    // row.
    g.node("Expand", {"certain", "only_label_shape"}, {"probabilities"});
    g.output("probabilities", onnx::TensorProto::FLOAT, {-1, 1});
  }
}

// The kernel expansion of a one-class or regression model in double, minus rho, as float [N, 1].
// Standard operators rather than SVMRegressor, which computes in float and strays from corvafit by
// up to 1e-4 relative on real data; here only the input's float rounding remains. The RBF
// distance is |x|^2 + |v|^2 - 2 x.v, as one matrix product serves every kernel.
bool expansion(const model& m, long long width, graph_builder& g, const std::string& out,
               std::string& error) {
  const long long n = m.total_sv;
  // Kept with the model's sign, unlike operator_data's rho, because the graph subtracts it.
  g.doubles("rho", {}, {m.rho[0]});
  // Without support vectors the sum is 0 and the answer is -rho for every row. rows_of still gives
  // it one row per input row.
  if (n == 0) {
    g.doubles("no_vector", {1, 1}, {0.0});
    g.rows_of("no_vector", 1, "expansion_sum");
  } else {
    // Eight bytes per double; the two extra columns account for the coefficients and the squared
    // norms.
    if (8.0 * double(n) * double(width + 2) > largest_attribute_bytes) {
      error = std::to_string(n) + " support vectors of " + std::to_string(width) +
              " columns are too large for one ONNX file (protobuf writes at most 2 GiB)";
      return false;
    }
    std::vector<double> columns(static_cast<size_t>(width * n), 0.0);
    std::vector<double> norms(static_cast<size_t>(n), 0.0);
    std::vector<double> coef(m.coef[0], m.coef[0] + n);
    // The input and the output are float: a model value beyond float's range has no use here
    // either, and is refused as the operators' attributes are.
    float unused = 0;
    if (!to_float(m.rho[0], "rho", unused, error)) return false;
    for (long long i = 0; i < n; ++i) {
      if (!to_float(coef[static_cast<size_t>(i)], "a coefficient", unused, error)) return false;
      for (const sparse_entry* e = m.SV[i]; e->feature_index != -1; ++e) {
        if (!to_float(e->feature_value, "a support-vector value", unused, error)) return false;
        // The matrix is stored as width rows of n, so that X [N, width] times it gives all dot
        // products as [N, n]. With n = 3, feature 2 of the second vector goes to (2 - 1) * 3 + 1 =
        // 4.
        columns[static_cast<size_t>((e->feature_index - 1) * n + i)] = e->feature_value;
        norms[static_cast<size_t>(i)] += e->feature_value * e->feature_value;
      }
    }
    g.doubles("support_columns", {width, n}, columns);
    g.doubles("dual_coef", {n, 1}, coef);
    onnx::NodeProto& cast = g.node("Cast", {"X"}, {"x_d"});
    set_int(cast, "to", f64);
    g.node("MatMul", {"x_d", "support_columns"}, {"dots"});
    const train_params& k = m.params;
    // Holds the name of the tensor with the kernel values. The linear kernel needs no further
    // nodes and uses the dot products themselves.
    std::string kernel = "dots";
    if (k.kernel_type == polynomial || k.kernel_type == sigmoid) {
      g.doubles("gamma", {}, {k.gamma});
      g.doubles("coef0", {}, {k.coef0});
      g.node("Mul", {"dots", "gamma"}, {"scaled_dots"});
      g.node("Add", {"scaled_dots", "coef0"}, {"kernel_base"});
      kernel = "kernel_values";
      if (k.kernel_type == polynomial) {
        g.doubles("degree", {}, {k.degree});
        g.node("Pow", {"kernel_base", "degree"}, {kernel});
      } else {
        g.node("Tanh", {"kernel_base"}, {kernel});
      }
    } else if (k.kernel_type == rbf) {
      g.doubles("support_norms", {1, n}, norms);
      g.doubles("minus_two", {}, {-2.0});
      g.doubles("minus_gamma", {}, {-k.gamma});
      g.doubles("no_distance", {}, {0.0});
      g.int64s("feature_axis", {1});
      // For x = (1, 0), v = (0, 2) and gamma 0.5 the distance is 1 + 4 - 2 * 0 = 5 and the kernel
      // value exp(-2.5). x_norms is [N, 1] and support_norms [1, n], so their sum broadcasts to
      // one value per row and vector.
      g.node("Mul", {"x_d", "x_d"}, {"x_squares"});
      g.node("ReduceSum", {"x_squares", "feature_axis"}, {"x_norms"});
      g.node("Mul", {"dots", "minus_two"}, {"cross_terms"});
      g.node("Add", {"x_norms", "support_norms"}, {"norm_sums"});
      g.node("Add", {"norm_sums", "cross_terms"}, {"rounded_distances"});
      // Rounding may leave a distance of 0 slightly negative.
      g.node("Max", {"rounded_distances", "no_distance"}, {"distances"});
      g.node("Mul", {"distances", "minus_gamma"}, {"exponents"});
      kernel = "kernel_values";
      g.node("Exp", {"exponents"}, {kernel});
    }
    // [N, n] times [n, 1] adds up the weighted kernel values of each row to [N, 1].
    g.node("MatMul", {kernel, "dual_coef"}, {"expansion_sum"});
  }
  g.node("Sub", {"expansion_sum", "rho"}, {"expansion"});
  // The cast comes last, so that float rounding enters once. The caller picks the tensor's name
  // and must declare it as a graph output.
  onnx::NodeProto& narrow = g.node("Cast", {"expansion"}, {out});
  set_int(narrow, "to", onnx::TensorProto::FLOAT);
  return true;
}

bool build_one_class(const model& m, long long width, onnx::GraphProto& graph, std::string& error) {
  graph_builder g(graph);
  if (!expansion(m, width, g, "scores", error)) return false;
  // +1 only for a value above 0, as predict answers (0 and NaN give -1).
  g.floats("zero", {}, {0.0f});
  g.int64s("inside", {1});
  g.int64s("outside", {-1});
  // Compares the float scores that are also an output, so the two outputs agree: a score written
  // as 0 comes with the label -1.
  g.node("Greater", {"scores", "zero"}, {"above_zero"});
  g.node("Where", {"above_zero", "inside", "outside"}, {"label_column"});
  g.int64s("flat", {-1});
  // Flattens [N, 1] to the [N] declared for label.
  g.node("Reshape", {"label_column", "flat"}, {"label"});
  g.output("label", onnx::TensorProto::INT64, {-1});
  g.output("scores", onnx::TensorProto::FLOAT, {-1, 1});
  return true;
}

bool build_regression(const model& m, long long width, onnx::GraphProto& graph,
                      std::string& error) {
  graph_builder g(graph);
  if (!expansion(m, width, g, "value", error)) return false;
  g.output("value", onnx::TensorProto::FLOAT, {-1, 1});
  return true;
}

void add_metadata(onnx::ModelProto& proto, const char* key, const std::string& value) {
  onnx::StringStringEntryProto& e = *proto.add_metadata_props();
  e.set_key(key);
  e.set_value(value);
}

// Must pass before the rest of build_model runs: the type and kernel numbers index the word tables
// there, and the builders use the pointers and counts without testing them again.
bool check_model_shape(const model& m, std::string& error) {
  const int type = m.params.svm_type;
  if (type < c_svc || type > nu_svr || !kernel_word(m.params.kernel_type)) {
    error = "the model's svm_type or kernel_type is unknown";
    return false;
  }
  if (!model_is_finite(&m)) {
    error = "the model holds an infinite or undefined number (it predicts nothing)";
    return false;
  }
  if (m.total_sv < 0 || !m.rho || (m.total_sv > 0 && (!m.SV || !m.coef))) {
    error = "the model is incomplete";
    return false;
  }
  if (!is_classification(type)) return true;
  if (m.nr_class < 1 || !m.label || !m.nr_sv) {
    error = "the classification model has no labels or support-vector counts";
    return false;
  }
  // Wider than the counts, so that adding them up does not overflow. The sum must match total_sv
  // because SVMClassifier divides the support vectors among the classes by these counts.
  long long counted = 0;
  for (int c = 0; c < m.nr_class; ++c) {
    if (m.nr_sv[c] < 0) {
      error = "the model's nr_sv has a negative count";
      return false;
    }
    counted += m.nr_sv[c];
  }
  if (counted != m.total_sv) {
    error = "the model's nr_sv counts do not add up to total_sv";
    return false;
  }
  // A single class may come without support vectors, since build_single_class does not use them.
  if (m.nr_class > 1 && m.total_sv == 0) {
    // The operator reads an empty set of support vectors as a linear model of its coefficients.
    error =
        "a classification model without support vectors cannot be written with ONNX's "
        "SVMClassifier";
    return false;
  }
  return true;
}

// On false, proto may be partly filled and must not be serialised.
bool build_model(const model& m, const export_options& options, onnx::ModelProto& proto,
                 std::vector<std::string>& warnings, std::string& error) {
  if (!check_model_shape(m, error)) return false;
  const long long largest = largest_index(m);
  // A count of 0 means the model's own largest index. If that is 12, then 0 gives a width of 12,
  // 20 gives 20, and 10 is refused, since feature 12 would have no column.
  if (options.feature_count < 0 || (options.feature_count > 0 && options.feature_count < largest)) {
    error = "an input of " + std::to_string(options.feature_count) +
            " columns cannot hold the model's feature index " + std::to_string(largest);
    return false;
  }
  // An input needs one column at least, even for a model whose vectors are all empty.
  long long width = options.feature_count > 0 ? options.feature_count : largest;
  if (width == 0) width = 1;
  // Together with the width check above this guarantees that every index from 1 to width has its
  // own column, as the matrix code assumes.
  if (!check_indices(m, error)) return false;

  proto.set_ir_version(onnx_ir_version);
  proto.set_producer_name("corvafit");
  proto.set_producer_version(CORVAFIT_VERSION);
  proto.set_model_version(1);
  onnx::OperatorSetIdProto& standard = *proto.add_opset_import();
  standard.set_domain("");
  standard.set_version(onnx_opset);
  onnx::OperatorSetIdProto& ml = *proto.add_opset_import();
  ml.set_domain("ai.onnx.ml");
  ml.set_version(onnx_ml_opset);
  const int type = m.params.svm_type;
  add_metadata(proto, "svm_type", svm_type_words[type]);
  add_metadata(proto, "kernel_type", kernel_type_words[m.params.kernel_type]);
  add_metadata(proto, "feature_count", std::to_string(width));

  onnx::GraphProto& graph = *proto.mutable_graph();
  graph.set_name(std::string("corvafit_") + svm_type_words[type]);
  // X is declared here for all kinds of graph; the build_ functions add nodes, initializers and
  // outputs but no input.
  graph_builder(graph).value(*graph.mutable_input(), "X", onnx::TensorProto::FLOAT, {-1, width});

  if (is_classification(type) && m.nr_class == 1) {
    build_single_class(m, graph);
    return true;
  }
  if (is_classification(type)) {
    operator_data data;
    if (!gather_operator_data(m, width, data, error)) return false;
    build_classifier(m, data, graph);
    return true;
  }
  if (type == one_class) return build_one_class(m, width, graph, error);
  // For a regression probA holds a single number, which does not alter the predicted values, so
  // the export continues with a warning.
  if (m.probA) {
    add_metadata(proto, "laplace_scale", number_text(m.probA[0]));
    warnings.push_back("the Laplace scale " + number_text(m.probA[0]) +
                       " of the regression's residuals is kept as metadata (laplace_scale): ONNX "
                       "has no output for it");
  }
  return build_regression(m, width, graph, error);
}

}  // namespace

bool onnx_model_bytes(const model& m, const export_options& options, export_result& out,
                      std::string& error) {
  // Clears what an earlier call left, so that old warnings or bytes are not taken for this
  // model's.
  out = export_result{};
  try {
    // Declared inside the try block, so a failed allocation has already released the half-built
    // message when the handler starts to write its text.
    onnx::ModelProto proto;
    if (!build_model(m, options, proto, out.warnings, error)) return false;
    if (!proto.SerializeToString(&out.bytes)) {
      error = "the ONNX model could not be serialised (protobuf writes at most 2 GiB)";
      return false;
    }
  } catch (const std::bad_alloc&) {
    out = export_result{};
    error = "not enough memory for the ONNX model";
    return false;
  }
  return true;
}

// Returns 0, or -1 with the reason in error. warnings may be null; otherwise it is set as soon as
// the model is built, even if writing then fails.
int export_onnx(const model& m, const char* path, std::string& error, const export_options& options,
                std::vector<std::string>* warnings) {
  export_result result;
  if (!onnx_model_bytes(m, options, result, error)) return -1;
  if (warnings) *warnings = result.warnings;
  replacement_file file;
  // open and commit return 0 or an errno value, which strerror turns into text below.
  int code = file.open(path);
  if (code == 0) {
    file.write(result.bytes.data(), result.bytes.size());
    code = file.commit();
  }
  if (code != 0) {
    // Reached after a failed open as well as a failed commit. The message tests path itself,
    // because adding a null pointer to a string is undefined.
    file.discard();
    error = std::string("can't write ") + (path ? path : "(null)") + ": " + std::strerror(code);
    return -1;
  }
  return 0;
}

}  // namespace corvafit
