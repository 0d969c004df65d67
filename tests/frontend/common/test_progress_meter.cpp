// The progress line the programs draw on a terminal.
#include "tools_support.h"

namespace {

using namespace std::chrono_literals;
using namespace tools_support;

using test_support::captured_stream;

// Delay and interval are zero and the count runs to its end, so the kind of stream is the only
// thing left that can keep the meter silent.
TEST(progress_meter, draws_nothing_on_a_pipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* writer = ::fdopen(fds[1], "w");
  ASSERT_NE(writer, nullptr);
  {
    corvafit::progress_options options;
    options.stream = writer;
    options.delay = 0ms;
    options.interval = 0ms;
    corvafit::progress_meter meter("work", options);
    EXPECT_FALSE(meter.enabled());
    for (int i = 1; i <= 100; ++i) meter.update(i, 100);
  }
  // Closing the stream flushes it and closes the write end. Without that, the read below would
  // block instead of returning 0 for end of file.
  std::fclose(writer);
  char buffer[64];
  EXPECT_EQ(::read(fds[0], buffer, sizeof(buffer)), 0) << "the meter wrote to a pipe";
  ::close(fds[0]);
}

TEST(progress_meter, redraws_in_place_rate_limited_and_erases_at_the_end) {
  struct update {
    long long done, total;
  };
  struct case_ {
    const char* name;
    std::chrono::milliseconds delay, interval;
    std::vector<update> updates;
    std::string expected;
  };
  // Erases a line such as "work: 1/4 (25%)", which is 15 characters long.
  const std::string erase15 = "\r" + std::string(15, ' ') + "\r";
  // A lower or repeated count draws nothing, so 3, 2, 3 gives one line. With an interval of an
  // hour even the final 4/4 is dropped. Work that ends within the delay has drawn nothing and so
  // erases nothing. In the last case 17 characters follow 18, so one blank pads the line and the
  // erase still covers 18.
  const case_ cases[] = {
      {"every update drawn",
       0ms,
       0ms,
       {{1, 4}, {2, 4}},
       "\rwork: 1/4 (25%)\rwork: 2/4 (50%)" + erase15},
      {"counts never run backwards",
       0ms,
       0ms,
       {{3, 4}, {2, 4}, {3, 4}},
       "\rwork: 3/4 (75%)" + erase15},
      {"redraws rate-limited", 0ms, 1h, {{1, 4}, {2, 4}, {4, 4}}, "\rwork: 1/4 (25%)" + erase15},
      {"short work stays silent", 1h, 0ms, {{1, 4}, {4, 4}}, ""},
      {"a shorter line blanks the longer one",
       0ms,
       0ms,
       {{10, 100}, {11, 20}},
       "\rwork: 10/100 (10%)\rwork: 11/20 (55%) \r" + std::string(18, ' ') + "\r"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    captured_stream stream;
    ASSERT_NE(stream.file, nullptr);
    corvafit::progress_options options;
    options.stream = stream.file;
    options.force = true;
    options.delay = c.delay;
    options.interval = c.interval;
    {
      corvafit::progress_meter meter("work", options);
      for (const update& u : c.updates) meter.update(u.done, u.total);
    }
    EXPECT_EQ(stream.text(), c.expected);
  }
}

// Work whose steps differ in cost: the caller's estimate of the time left replaces the pace,
// and a refresh redraws while the count stands still (the line shows before the first step).
TEST(progress_meter, a_given_time_left_and_refreshes_while_the_count_stands) {
  captured_stream stream;
  ASSERT_NE(stream.file, nullptr);
  corvafit::progress_options options;
  options.stream = stream.file;
  options.force = true;
  options.delay = 0ms;
  options.interval = 0ms;
  options.show_times = true;
  {
    corvafit::progress_meter meter("grid", options);
    // Would show up as text before the first line, which is checked to stand at the very start.
    meter.refresh();  // nothing reported yet: nothing to draw
    meter.update(0, 10);
    // A negative value means that the time left is unknown.
    meter.set_time_left(-1);
    meter.refresh();
    // 125 seconds are shown as 2:05, and the estimate stays in force for the later update to 3/10.
    meter.set_time_left(125);
    meter.refresh();
    meter.update(3, 10);
  }
  const std::string text = stream.text();
  const std::string first = "\rgrid: 0/10 (0%), 0:00 elapsed";
  ASSERT_EQ(text.rfind(first, 0), 0u) << text;
  // Unknown: no estimate at all, where the pace of 0 points would divide by nothing.
  EXPECT_EQ(text.find(first + "\r"), 0u) << text;
  EXPECT_NE(text.find("\rgrid: 0/10 (0%), 0:00 elapsed, about 2:05 left"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\rgrid: 3/10 (30%), 0:00 elapsed, about 2:05 left"), std::string::npos)
      << text;
}

TEST(progress_meter, many_threads_draw_whole_lines_with_rising_counts) {
  captured_stream stream;
  ASSERT_NE(stream.file, nullptr);
  corvafit::progress_options options;
  options.stream = stream.file;
  options.force = true;
  options.delay = 0ms;
  options.interval = 0ms;
  constexpr int threads = 8;
  constexpr int per_thread = 5000;
  {
    corvafit::progress_meter meter("work", options);
    // The increment happens outside the meter, so a thread can be overtaken between counting and
    // reporting. The meter then receives a lower count after a higher one and must drop it.
    std::atomic<long long> done{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        for (int i = 0; i < per_thread; ++i) meter.update(++done, threads * per_thread);
      });
    }
    // The workers use the meter and the counter by reference, so they have to finish before the
    // scope ends.
    for (std::thread& w : workers) w.join();
  }
  const std::string text = stream.text();
  long long previous = 0;
  int drawn = 0;
  for (size_t pos = text.find("\rwork: "); pos != std::string::npos;
       pos = text.find("\rwork: ", pos + 1)) {
    long long done = 0, total = 0;
    int percent = 0;
    // All three numbers must parse, which fails if two threads' lines are mixed. The final erase
    // holds no "work: " and isn't matched.
    ASSERT_EQ(std::sscanf(text.c_str() + pos, "\rwork: %lld/%lld (%d%%)", &done, &total, &percent),
              3);
    EXPECT_GT(done, previous);
    EXPECT_EQ(total, threads * per_thread);
    previous = done;
    ++drawn;
  }
  // Keeps the loop from passing because it found no line at all.
  EXPECT_GT(drawn, 0);
}

}  // namespace
