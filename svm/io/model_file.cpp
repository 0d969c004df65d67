// The text model file: writer and strict reader.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "corvafit/support.h"
#include "corvafit/svm.h"

namespace corvafit {

std::string quote_text(const char* text, size_t size) {
  constexpr size_t longest = 40;
  std::string out = "\"";
  for (size_t i = 0; i < size && i < longest; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02x", c);
      out += escaped;
    }
  }
  if (size > longest) out += "...";
  return out + "\"";
}

namespace {

long long pair_count_of(long long nr_class) { return nr_class * (nr_class - 1) / 2; }

// ---------------------------------------------------------------------------------------------
// Writing

// to_chars with a precision prints exactly what printf's "%.Ng" prints, without printf's
// per-call cost.
void append_number(std::string& text, double value, int precision) {
  char digits[64];
  const auto r =
      std::to_chars(digits, digits + sizeof(digits), value, std::chars_format::general, precision);
  text.append(digits, r.ptr);
}

void append_number(std::string& text, long long value) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof(digits), value);
  text.append(digits, r.ptr);
}

// The lines of support vectors [first, last): coefficients, then index:value pairs.
void append_sv_lines(std::string& text, const model& m, int first, int last) {
  for (int i = first; i < last; ++i) {
    for (int j = 0; j < m.nr_class - 1; ++j) {
      append_number(text, m.coef[j][i], 16);
      text += ' ';
    }
    for (const sparse_entry* e = m.SV[i]; e->feature_index != -1; ++e) {
      append_number(text, e->feature_index);
      text += ':';
      append_number(text, e->feature_value, 8);
      text += ' ';
    }
    text += '\n';
  }
}

// Buffered writer on a file descriptor, or into a string.
class model_writer {
 public:
  explicit model_writer(int fd) : fd(fd) { buffer.reserve(capacity + 128); }
  explicit model_writer(std::string& text) : target(&text) { buffer.reserve(capacity + 128); }

  void text(std::string_view s) {
    buffer.append(s);
    if (buffer.size() >= capacity) flush();
  }
  void number(double value, int precision) { append_number(buffer, value, precision); }
  void number(long long value) { append_number(buffer, value); }
  void sv_lines(const model& m, int first, int last) {
    append_sv_lines(buffer, m, first, last);
    if (buffer.size() >= capacity) flush();
  }

  // False when any write failed.
  bool flush() {
    if (target != nullptr) {
      target->append(buffer);
      buffer.clear();
      return true;
    }
    const char* p = buffer.data();
    size_t left = buffer.size();
    while (left > 0 && ok) {
      const ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
      } else {
        p += n;
        left -= static_cast<size_t>(n);
      }
    }
    buffer.clear();
    return ok;
  }

 private:
  static constexpr size_t capacity = 1 << 18;
  int fd = -1;
  std::string* target = nullptr;
  bool ok = true;
  std::string buffer;
};

// Formats the support vectors' lines. Each line depends on its vector alone, so blocks of them
// are formatted side by side and written in order: the same bytes, and the text of a large
// model (a few hundred thousand numbers) no longer holds up the end of a parallel training.
void write_sv_section(model_writer& out, const model& m) {
  constexpr long long numbers_per_block = 4096;  // about 64 KB of text
  constexpr int blocks_per_round = 64;           // bounds the text held at once
  const int sv = m.total_sv;
  std::vector<int> starts{0};
  // Not part of a run: the process's threads.
  if (loop_threads(0) > 1) {
    long long numbers = 0;
    for (int i = 0; i < sv; ++i) {
      numbers += m.nr_class - 1;
      for (const sparse_entry* e = m.SV[i]; e->feature_index != -1; ++e) ++numbers;
      if (numbers >= numbers_per_block) {
        starts.push_back(i + 1);
        numbers = 0;
      }
    }
  }
  if (starts.back() != sv) starts.push_back(sv);
  const int blocks = static_cast<int>(starts.size()) - 1;
  if (blocks < 4) {
    for (int i = 0; i < sv; ++i) out.sv_lines(m, i, i + 1);
    return;
  }
  std::vector<std::string> texts(blocks_per_round);
  for (int first = 0; first < blocks; first += blocks_per_round) {
    const int n = std::min(blocks_per_round, blocks - first);
    parallel_for(0, n, [&](int k) {
      texts[k].clear();
      append_sv_lines(texts[k], m, starts[first + k], starts[first + k + 1]);
    });
    for (int k = 0; k < n; ++k) out.text(texts[k]);
  }
}

bool write_model(model_writer& out, const model& m) {
  const train_params& params = m.params;
  const int kernel = params.kernel_type;
  const long long pairs = pair_count_of(m.nr_class);

  out.text("svm_type ");
  out.text(svm_type_words[params.svm_type]);
  out.text("\nkernel_type ");
  out.text(kernel_type_words[kernel]);
  out.text("\n");
  if (kernel == polynomial) {
    out.text("degree ");
    out.number(params.degree, 6);
    out.text("\n");
  }
  if (kernel == polynomial || kernel == rbf || kernel == sigmoid) {
    out.text("gamma ");
    out.number(params.gamma, 6);
    out.text("\n");
  }
  if (kernel == polynomial || kernel == sigmoid) {
    out.text("coef0 ");
    out.number(params.coef0, 6);
    out.text("\n");
  }
  out.text("nr_class ");
  out.number(m.nr_class);
  out.text("\ntotal_sv ");
  out.number(m.total_sv);
  out.text("\n");

  auto header_doubles = [&](const char* key, const double* values, long long n) {
    out.text(key);
    for (long long i = 0; i < n; ++i) {
      out.text(" ");
      out.number(values[i], 6);
    }
    out.text("\n");
  };
  auto header_ints = [&](const char* key, const int* values, long long n) {
    out.text(key);
    for (long long i = 0; i < n; ++i) {
      out.text(" ");
      out.number(values[i]);
    }
    out.text("\n");
  };
  header_doubles("rho", m.rho, pairs);
  if (m.label) header_ints("label", m.label, m.nr_class);
  if (m.probA) header_doubles("probA", m.probA, pairs);
  if (m.probB) header_doubles("probB", m.probB, pairs);
  if (m.nr_sv) header_ints("nr_sv", m.nr_sv, m.nr_class);
  out.text("SV\n");

  write_sv_section(out, m);
  return out.flush();
}

bool write_model(int fd, const model& m) {
  model_writer out(fd);
  return write_model(out, m);
}

bool writable(const model* m) {
  if (m == nullptr) return false;
  if (m->params.svm_type < c_svc || m->params.svm_type > nu_svr) return false;
  if (m->params.kernel_type < linear || m->params.kernel_type > sigmoid) return false;
  return m->nr_class >= 0 && m->total_sv >= 0;
}

// write_model, false where memory ran out (its buffer).
bool write_all(int fd, const model& m) {
  try {
    return write_model(fd, m);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// save_model but for running out of memory before any file is open.
int save_model_file(const char* path, const model* m) {
  if (path == nullptr || !writable(m)) return -1;
  replacement_file out;
  if (out.open(path) != 0 || !write_all(out.descriptor(), *m)) return -1;
  return out.commit() == 0 ? 0 : -1;
}

}  // namespace

bool write_model_to_descriptor(int fd, const model* m) { return writable(m) && write_all(fd, *m); }

int save_model(const char* path, const model* m) {
  try {
    return save_model_file(path, m);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

namespace {

// ---------------------------------------------------------------------------------------------
// Reading

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_inline_space(char c) { return c != '\n' && is_space(c); }

// The whole token must be the number.
bool parse_double(const char* first, const char* last, double& out) {
  return first != last && parse_real_number(first, last, out) == last;
}

bool parse_finite(const char* first, const char* last, double& out) {
  if (!parse_double(first, last, out)) return false;
  if (std::isfinite(out)) return true;
  // Sixteen significant digits write the doubles within a few units of the largest as
  // 1.797693134862316e+308, just past the range; such a text reads back as the largest double.
  const std::string copy(first, last);
  char* stop = nullptr;
  const long double wide = std::strtold(copy.c_str(), &stop);
  if (stop != copy.c_str() + copy.size() || !std::isfinite(wide) ||
      std::fabs(wide) > 1.797693134862316e308L)
    return false;
  out = wide < 0 ? -DBL_MAX : DBL_MAX;
  return true;
}

std::string quoted(std::string_view text) { return quote_text(text.data(), text.size()); }

bool parse_int(const char* first, const char* last, int& out) {
  const char* s = first;
  if (s != last && *s == '+') {
    ++s;
    if (s == last || *s == '-') return false;
  }
  const auto r = std::from_chars(s, last, out);
  return r.ec == std::errc() && r.ptr == last;
}

struct token {
  const char* first;
  const char* last;
  bool empty() const { return first == last; }
  std::string_view view() const { return {first, static_cast<size_t>(last - first)}; }
};

int word_index(const char* const* words, token t) {
  for (int i = 0; words[i] != nullptr; ++i)
    if (t.view() == words[i]) return i;
  return -1;
}

// What the lines before SV say; a value's have_ flag tells whether its line was read.
struct model_header {
  int type = -1;
  int kernel = -1;
  double degree = 0, gamma = 0, coef0 = 0;
  bool have_degree = false, have_gamma = false, have_coef0 = false;
  int nr_class = -1;
  int total_sv = -1;
  std::vector<double> rho, prob_a, prob_b;
  std::vector<int> label, nr_sv;
  bool have_rho = false, have_prob_a = false, have_prob_b = false, have_label = false,
       have_nr_sv = false;
};

// The support-vector section as read, before a model takes it over.
struct model_vectors {
  std::vector<std::unique_ptr<double[]>> coef;  // nr_class - 1 rows of total_sv
  std::unique_ptr<const sparse_entry*[]> sv;
  std::unique_ptr<sparse_entry[]> block;  // every vector's entries, SV[0] first
};

using model_ptr = model_owner;

template <class T>
T* copy_out(const std::vector<T>& v) {
  T* out = new T[v.size()];
  std::copy(v.begin(), v.end(), out);
  return out;
}

// A model of the header's values that takes over the vectors. A failed allocation on the way
// releases what the model holds so far.
model_ptr assemble(const model_header& h, model_vectors& v) {
  model_ptr m(new model{});
  m->params.svm_type = h.type;
  m->params.kernel_type = h.kernel;
  m->params.degree = h.degree;
  m->params.gamma = h.gamma;
  m->params.coef0 = h.coef0;
  m->nr_class = h.nr_class;
  m->total_sv = h.total_sv;
  m->rho = copy_out(h.rho);
  if (h.have_prob_a) m->probA = copy_out(h.prob_a);
  if (h.have_prob_b) m->probB = copy_out(h.prob_b);
  if (h.have_label) m->label = copy_out(h.label);
  if (h.have_nr_sv) m->nr_sv = copy_out(h.nr_sv);
  const int rows = h.nr_class - 1;
  m->coef = new double*[rows]();
  for (int j = 0; j < rows; ++j) m->coef[j] = v.coef[j].release();
  m->SV = v.sv.release();
  // The model finds its entry block through SV[0]; without support vectors it keeps none.
  if (h.total_sv > 0) v.block.release();
  m->owns_vectors = 1;
  return m;
}

class model_reader {
 public:
  model_reader(const char* path, const std::string& data)
      : path(path), cur(data.data()), end(data.data() + data.size()), size(data.size()) {}

  model* read();

 private:
  bool read_header(model_header& h);
  bool read_key(token key, model_header& h, bool& at_sv);
  bool check_header(const model_header& h);
  bool read_vectors(const model_header& h, model_vectors& v);
  bool read_vector_line(int i, int rows, long long entry_count, long long& next, model_vectors& v);

  // Refuses the file: one message, no result.
  bool refuse(const char* reason) {
    emit_warning("invalid model file %s, line %lld: %s\n", path, line, reason);
    return false;
  }
  // Refuses the file for the text t, after the line its case prescribes.
  bool refuse_text(const char* message, token t) {
    emit_warning("%s\n  %s, line %lld: %s\n", message, path, line, quoted(t.view()).c_str());
    return false;
  }
  // Refuses a number that parses but is no finite value.
  bool refuse_number(token t, const char* expected) {
    double ignored = 0;
    if (parse_double(t.first, t.last, ignored)) {
      const std::string reason = "value " + quoted(t.view()) + " is not finite";
      return refuse(reason.c_str());
    }
    return refuse(expected);
  }

  // Skips white space over line feeds, counting them.
  void skip_space() {
    while (cur != end && is_space(*cur)) {
      if (*cur == '\n') ++line;
      ++cur;
    }
  }
  // Next token of the current line (empty at a line feed or the end).
  token next_on_line() {
    while (cur != end && is_inline_space(*cur)) ++cur;
    const char* first = cur;
    while (cur != end && !is_space(*cur)) ++cur;
    return {first, cur};
  }
  // True when only white space remains on the line; consumes its line feed.
  bool finish_line() {
    while (cur != end && is_inline_space(*cur)) ++cur;
    if (cur == end) return true;
    if (*cur != '\n') return false;
    ++cur;
    ++line;
    return true;
  }

  template <class T, class F>
  bool read_list(std::vector<T>& out, long long expected, F parse) {
    for (;;) {
      const token t = next_on_line();
      if (t.empty()) break;
      T value{};
      if (!parse(t.first, t.last, value)) {
        bad_token = t;
        return false;
      }
      if (static_cast<long long>(out.size()) == expected) return false;
      out.push_back(value);
    }
    return static_cast<long long>(out.size()) == expected && finish_line();
  }

  token bad_token{nullptr, nullptr};  // the value that ended the last failed list
  const char* path;
  const char* cur;
  const char* end;
  size_t size;
  long long line = 1;
};

model* model_reader::read() {
  model_header h;
  model_vectors v;
  if (!read_header(h) || !check_header(h) || !read_vectors(h, v)) return nullptr;
  return assemble(h, v).release();
}

bool model_reader::read_header(model_header& h) {
  for (;;) {
    skip_space();
    if (cur == end) return refuse("the file ends before the SV line");
    bool at_sv = false;
    if (!read_key(next_on_line(), h, at_sv)) return false;
    if (at_sv) return true;
  }
}

// One line of the header, from its key on; at_sv once it is the SV line.
bool model_reader::read_key(token key, model_header& h, bool& at_sv) {
  const std::string_view k = key.view();
  // Every value takes at least two bytes of the file, so larger counts cannot be honest.
  const long long count_limit = static_cast<long long>(size / 2) + 1;

  if (k == "svm_type" || k == "kernel_type") {
    const bool is_type = k == "svm_type";
    if (is_type ? h.type >= 0 : h.kernel >= 0) return refuse("repeated key");
    const token word = next_on_line();
    const int value = word_index(is_type ? svm_type_words : kernel_type_words, word);
    if (value < 0)
      return refuse_text(is_type ? "unknown svm type." : "unknown kernel function.", word);
    (is_type ? h.type : h.kernel) = value;
    if (!finish_line()) return refuse("unexpected text after the value");
  } else if (k == "degree" || k == "gamma" || k == "coef0") {
    bool& seen = k == "degree" ? h.have_degree : k == "gamma" ? h.have_gamma : h.have_coef0;
    double& value = k == "degree" ? h.degree : k == "gamma" ? h.gamma : h.coef0;
    if (seen) return refuse("repeated key");
    const token t = next_on_line();
    if (!parse_finite(t.first, t.last, value)) return refuse_number(t, "expected one number");
    if (!finish_line()) return refuse("unexpected text after the value");
    seen = true;
  } else if (k == "nr_class" || k == "total_sv") {
    int& value = k == "nr_class" ? h.nr_class : h.total_sv;
    if (value >= 0) return refuse("repeated key");
    const token t = next_on_line();
    int read_value = 0;
    if (!parse_int(t.first, t.last, read_value)) return refuse("expected one integer");
    if (!finish_line()) return refuse("unexpected text after the value");
    if (read_value < 0 || read_value > count_limit) return refuse("count out of range");
    if (k == "nr_class" && read_value < 1) return refuse("nr_class must be at least 1");
    value = read_value;
  } else if (k == "rho" || k == "probA" || k == "probB") {
    bool& seen = k == "rho" ? h.have_rho : k == "probA" ? h.have_prob_a : h.have_prob_b;
    std::vector<double>& values = k == "rho" ? h.rho : k == "probA" ? h.prob_a : h.prob_b;
    if (seen) return refuse("repeated key");
    if (h.nr_class < 0) return refuse("nr_class must come before this line");
    if (!read_list(values, pair_count_of(h.nr_class), parse_finite))
      return refuse_number(bad_token, "expected one number for each class pair");
    seen = true;
  } else if (k == "label" || k == "nr_sv") {
    bool& seen = k == "label" ? h.have_label : h.have_nr_sv;
    std::vector<int>& values = k == "label" ? h.label : h.nr_sv;
    if (seen) return refuse("repeated key");
    if (h.nr_class < 0) return refuse("nr_class must come before this line");
    if (!read_list(values, h.nr_class, parse_int))
      return refuse("expected one integer for each class");
    seen = true;
  } else if (k == "SV") {
    if (!finish_line()) return refuse("unexpected text after SV");
    at_sv = true;
  } else {
    return refuse_text("unknown text in model file", key);
  }
  return true;
}

// The header must describe a model that prediction can use.
bool model_reader::check_header(const model_header& h) {
  if (h.type < 0) return refuse("no svm_type line before SV");
  if (h.kernel < 0) return refuse("no kernel_type line before SV");
  if (h.nr_class < 0) return refuse("no nr_class line before SV");
  if (h.total_sv < 0) return refuse("no total_sv line before SV");
  if (!h.have_rho) return refuse("no rho line before SV");
  if (h.kernel == polynomial && !h.have_degree) return refuse("no degree line for this kernel");
  if (h.kernel != linear && !h.have_gamma) return refuse("no gamma line for this kernel");
  if ((h.kernel == polynomial || h.kernel == sigmoid) && !h.have_coef0)
    return refuse("no coef0 line for this kernel");
  if (is_classification(h.type)) {
    if (!h.have_label) return refuse("no label line for a classification model");
    if (!h.have_nr_sv) return refuse("no nr_sv line for a classification model");
    long long sum = 0;
    for (const int n : h.nr_sv) {
      if (n < 0) return refuse("negative nr_sv value");
      sum += n;
    }
    if (sum != h.total_sv) return refuse("nr_sv values do not add up to total_sv");
  } else {
    if (h.nr_class != 2) return refuse("nr_class must be 2 for this svm_type");
    if (h.have_label || h.have_nr_sv) return refuse("label or nr_sv line for this svm_type");
  }
  return true;
}

bool model_reader::read_vectors(const model_header& h, model_vectors& v) {
  // Size the storage from the support-vector section itself: one entry per pair plus one
  // terminator per line, and never more lines or coefficients than the section can hold.
  const long long section = end - cur;
  long long colons = 0;
  long long line_feeds = 0;
  for (const char* p = cur; p != end; ++p) {
    colons += *p == ':';
    line_feeds += *p == '\n';
  }
  const int rows = h.nr_class - 1;
  const int total_sv = h.total_sv;
  if (total_sv > line_feeds + 1) return refuse("fewer support-vector lines than total_sv");
  if (static_cast<long long>(rows) * total_sv > section)
    return refuse("fewer coefficients than total_sv and nr_class require");
  const long long entry_count = colons + total_sv;

  v.coef.resize(static_cast<size_t>(rows));
  for (auto& row : v.coef) row.reset(new double[total_sv]);
  v.sv.reset(new const sparse_entry*[total_sv]);
  v.block.reset(new sparse_entry[entry_count]);

  long long next = 0;
  for (int i = 0; i < total_sv; ++i)
    if (!read_vector_line(i, rows, entry_count, next, v)) return false;
  skip_space();
  if (cur != end) return refuse("more support-vector lines than total_sv");
  return true;
}

// Support vector i: its coefficients, then its entries from block[next] on.
bool model_reader::read_vector_line(int i, int rows, long long entry_count, long long& next,
                                    model_vectors& v) {
  if (cur == end) return refuse("fewer support-vector lines than total_sv");
  v.sv[i] = v.block.get() + next;
  for (int j = 0; j < rows; ++j) {
    const token t = next_on_line();
    if (t.empty()) return refuse("too few coefficients on a support-vector line");
    if (!parse_finite(t.first, t.last, v.coef[j][i]))
      return refuse_number(t, "coefficient is not a number");
  }
  int previous = 0;
  for (;;) {
    const token t = next_on_line();
    if (t.empty()) break;
    const char* colon = static_cast<const char*>(std::memchr(t.first, ':', t.last - t.first));
    if (colon == nullptr) return refuse("expected index:value");
    int index = 0;
    double value = 0;
    if (!parse_int(t.first, colon, index) || !parse_double(colon + 1, t.last, value))
      return refuse("expected index:value");
    if (!std::isfinite(value)) return refuse_number({colon + 1, t.last}, "expected index:value");
    if (index <= previous) return refuse("feature indices must be at least 1 and ascending");
    // The counting pass already guarantees room; the bound stays as a guard.
    if (next + 1 >= entry_count) return refuse("expected index:value");
    v.block[next++] = sparse_entry{index, value};
    previous = index;
  }
  v.block[next++] = sparse_entry{-1, 0.0};
  finish_line();
  return true;
}

// The model's first word, judged before the rest of the file is read, so that a file that is
// no model from its first bytes (a device of zeros, a data file) is refused at once: false with
// the reader's own message for it.
bool first_word_passes(const char* path, std::string_view start, bool whole) {
  const char* p = start.data();
  const char* end = p + start.size();
  long long line = 1;
  while (p != end && is_space(*p)) line += *p++ == '\n';
  const char* first = p;
  while (p != end && !is_space(*p)) ++p;
  // A word cut by the end of the start is longer than any key.
  if (p == end && !whole) p = first + std::min<ptrdiff_t>(end - first, 64);
  if (first == end) return true;
  const std::string_view word(first, static_cast<size_t>(p - first));
  for (const char* key : {"svm_type", "kernel_type", "degree", "gamma", "coef0", "nr_class",
                          "total_sv", "rho", "probA", "probB", "label", "nr_sv", "SV"})
    if (word == key) return true;
  emit_warning("unknown text in model file\n  %s, line %lld: %s\n", path, line,
               quoted(word).c_str());
  return false;
}

// The part of a file that first_word_passes judges.
constexpr size_t first_part = size_t{1} << 16;

// out_of_memory, where given, tells a refusal for want of memory from one of the file.
model* read_model_text(const char* path, const std::string& data, bool* out_of_memory) {
  try {
    return model_reader(path, data).read();
  } catch (const std::bad_alloc&) {
    if (out_of_memory != nullptr) *out_of_memory = true;
    emit_warning("invalid model file %s: not enough memory to read it\n", path);
    return nullptr;
  }
}

}  // namespace

int save_model_to_descriptor(int fd, const model* m) {
  return writable(m) && write_all(fd, *m) ? 0 : -1;
}

int save_model_to_string(const model* m, std::string& text) {
  text.clear();
  if (!writable(m)) return -1;
  try {
    model_writer out(text);
    write_model(out, *m);
    return 0;
  } catch (const std::bad_alloc&) {
    text.clear();
    return -1;
  }
}

namespace {

model* load_model_file(const char* path, bool* out_of_memory) {
  if (path == nullptr) return nullptr;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return nullptr;
  std::string data;
  bool failed = false;
  bool refused = false;
  try {
    char chunk[1 << 16];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
      const bool first = data.empty();
      data.append(chunk, n);
      if (first && !first_word_passes(path, data, n < first_part && std::feof(file))) {
        refused = true;
        break;
      }
    }
    failed = std::ferror(file) != 0;
  } catch (const std::bad_alloc&) {
    std::fclose(file);
    if (out_of_memory != nullptr) *out_of_memory = true;
    emit_warning("invalid model file %s: not enough memory to read it\n", path);
    return nullptr;
  }
  std::fclose(file);
  if (refused) return nullptr;
  if (failed) {
    emit_warning("invalid model file %s: read error\n", path);
    return nullptr;
  }
  return read_model_text(path, data, out_of_memory);
}

}  // namespace

model* load_model(const char* path) { return load_model_file(path, nullptr); }

namespace {

model* model_from_text(const std::string& text, const char* name, bool* out_of_memory) {
  if (name == nullptr) name = "(model text)";
  const std::string_view start = std::string_view(text).substr(0, first_part);
  if (!first_word_passes(name, start, text.size() < first_part)) return nullptr;
  return read_model_text(name, text, out_of_memory);
}

// read(out_of_memory) with the failure shape of load: its reasons in result instead of the
// warning sink, which receives what a reading that succeeds says.
template <class Read>
model_owner load_reporting(status& result, const Read& read) {
  result = status();
  std::string reasons;
  model_owner loaded;
  try {
    bool out_of_memory = false;
    {
      const capture_scope capture(&reasons);
      loaded.reset(read(&out_of_memory));
    }
    if (loaded) {
      std::vector<std::string> said{reasons};
      detail::flush_warnings(said);
      return loaded;
    }
    if (out_of_memory) {
      result.code = failure::out_of_memory;
      result.message = "out of memory";
      return model_owner();
    }
    result.code = failure::unreadable;
    if (!reasons.empty() && reasons.back() == '\n') reasons.pop_back();
    result.message = std::move(reasons);
  } catch (const std::bad_alloc&) {
    result.code = failure::out_of_memory;
    result.message = "out of memory";
  }
  return model_owner();
}

}  // namespace

model* load_model_from_string(const std::string& text, const char* name) {
  return model_from_text(text, name, nullptr);
}

model_owner load_from_string(const std::string& text, const char* name, status& result) {
  return load_reporting(
      result, [&](bool* out_of_memory) { return model_from_text(text, name, out_of_memory); });
}

model_owner load(const char* path, status& result) {
  errno = 0;
  model_owner loaded = load_reporting(
      result, [&](bool* out_of_memory) { return load_model_file(path, out_of_memory); });
  if (result.code == failure::unreadable && result.message.empty()) {
    // Nothing was said: the file did not open.
    const int error = errno;
    result.message = std::string("can't open model file ") + (path != nullptr ? path : "(null)");
    if (error != 0) result.message += std::string(": ") + std::strerror(error);
  }
  return loaded;
}

}  // namespace corvafit
