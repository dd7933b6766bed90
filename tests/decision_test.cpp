// Decisions on demand: --decide answers every scenario with the table's
// line and says which lines it could not answer; the records of a table
// are its lines' values, on one thread or many, and a table dropped while
// its threads work stops them.
#include "decision.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "file_names.h"
#include "record_table.h"
#include "records.h"
#include "support.h"
#include "table_reader.h"
#include "zstd_frames.h"

namespace fairpack::testing {
namespace {

// The leading fields of every line: the scenarios of the table, in order.
std::string leading_fields(const std::string& table, const variant_profile& profile) {
  std::string out;
  for (const std::string& line : split_lines(table)) {
    std::size_t at = 0;
    for (int commas = 0; commas < 2 * profile.occupied_bins + 2; ++commas) {
      at = line.find(',', at) + 1;
    }
    out += line.substr(0, at - 1) + "\n";
  }
  return out;
}

TEST(decide_option, answers_every_scenario_with_the_tables_line) {
  struct table_case {
    const variant_profile* profile;
    std::vector<std::string> args;
  };
  const table_case cases[] = {
      {&fairpack4_profile, {"-m", "3", "-r", "2"}},
      {&fairpack2_profile, {"-m", "4", "-r", "2"}},
      {&fairpack2_profile, {"-m", "3", "-r", "1", "-o", "0.3", "-e", "0.05"}},
      {&fairpack4_profile, {"-m", "2", "-r", "1", "-o", "nan"}},
      {&fairpack4_profile, {"-m", "3", "-r", "2", "--scores", "--alternative", "fairest"}},
      {&fairpack2_profile, {"-m", "4", "-r", "2", "--scores", "--alternative", "cheapest"}},
      {&fairpack4_profile, {"-m", "3", "-r", "2", "-e", "0.01", "--tradeoff"}},
      {&fairpack2_profile, {"-m", "4", "-r", "2", "-o", "1.5", "--scores", "--tradeoff"}},
  };
  for (const table_case& c : cases) {
    const std::string program = program_path(*c.profile);
    scratch_dir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--output", "table"});
    ASSERT_EQ(run_program_in(program, args, dir.path()).status, 0);
    const std::string table = read_file(dir.file("table"));
    write_file(dir.file("scenarios"), leading_fields(table, *c.profile));
    args = c.args;
    args.insert(args.end(), {"--decide", "scenarios"});
    const process_result got = run_program_in(program, args, dir.path());
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(got.out == table) << c.profile->name << " " << c.args[1];
    // Nothing else is written.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"scenarios", "table"}));
  }
}

TEST(decide_option, says_which_lines_it_cannot_answer_and_answers_the_others) {
  scratch_dir dir;
  write_file(dir.file("scenarios"),
             "0,0,0,0,0,0,2,2\n"
             "1,2,3\n"
             "0,0,0,0,0,0,99,1\n"
             "4,0,0,0,4,0,1,1\n"
             "\n"
             "0,0,0,0,0,0,3,3\r\n"
             "0,0,0,0,0,0,1,1");
  const process_result got =
      run_program_in(program_path(fairpack4_profile),
                     {"-m", "4", "-r", "2", "--decide", dir.file("scenarios")}, dir.path());
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out,
            "0,0,0,0,0,0,2,2,2,2,0,2,0,0,0,0,2,2,2.000000,3.000000,5.000000,0\n"
            "0,0,0,0,0,0,3,3,2,2,0,4,1,0,0,0,3,3,5.000000,5.000000,10.000000,0\n"
            "0,0,0,0,0,0,1,1,1,2,0,0,0,0,0,0,1,1,1.000000,1.000000,2.000000,0\n");
  const std::string fields = "o1[1],o2[1],o1[2],o2[2],o1[3],o2[3],d1,d2";
  EXPECT_EQ(got.err,
            "fairpack4: line 2: expected 8 whole numbers, " + fields +
                ", not '1,2,3'\n"
                "fairpack4: line 3: d1 must be from 0 to 28 (7m), not 99\n"
                "fairpack4: line 4: the scenario is not admitted: pair 2 has a fill of 0 and "
                "room for a class-2 item (a fill of at most m - r = 2), yet a later pair holds "
                "units\n"
                "fairpack4: line 5: expected 8 whole numbers, " +
                fields + ", not ''\n");
}

TEST(decide_option, reads_standard_input_and_refuses_what_is_not_for_it) {
  scratch_dir dir;
  // Standard input: the helpers give /dev/null, which holds no scenario.
  process_result got = run_program_in(program_path(fairpack2_profile),
                                      {"-m", "2", "-r", "1", "--decide", "-"}, dir.path());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
  struct refusal {
    const variant_profile* profile;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const refusal cases[] = {
      {&fairpack4_profile,
       {"-m", "2", "-r", "1", "--decide", "nowhere"},
       1,
       "fairpack4: cannot read nowhere: No such file or directory\n"},
      {&fairpack4_profile,
       {"-m", "2", "-r", "1", "--decide", "-", "-z"},
       2,
       "fairpack4: -z is for a table; --decide writes no file\n"},
      {&fairpack2_profile,
       {"-m", "2", "-r", "1", "--decide", "-", "--part", "1/2"},
       2,
       "fairpack2: --part is for a table; --decide writes no file\n"},
      {&fairpack4_profile,
       {"-m", "2", "-r", "1", "--decide", "-", "--explain", "0,0,0,0,0,0,0,0"},
       2,
       "fairpack4: --explain and --decide are one at a time\n"},
      {&fairpack4probe_profile,
       {"-m", "4", "-r", "1", "--decide", "-"},
       2,
       "fairpack4probe: --decide is not offered: the program has one scenario\n"},
  };
  for (const refusal& c : cases) {
    got = run_program_in(program_path(*c.profile), c.args, dir.path());
    EXPECT_EQ(got.status, c.status) << c.err;
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.out, "");
  }
  EXPECT_TRUE(dir.entries().empty());
}

// A line is the bytes up to its line feed, NUL bytes included, and at most
// line_room of them are held: a longer line is refused as soon as it is
// seen, and the lines around it are answered.
TEST(decide_option, reads_every_byte_of_a_line_and_holds_no_long_one) {
  scratch_dir dir;
  const std::string good1 = "0,0,0,0,0,0,2,2";
  const std::string good2 = "0,0,0,0,0,0,1,1";
  write_file(dir.file("scenarios"), good1 + std::string(1, '\0') + "garbage,5,6\n" + good1 + "\n" +
                                        std::string(line_room + 1, '0') + "\n" +
                                        std::string(line_room - 2, '0') + ",1\n" + good2 + "\n");
  const process_result got =
      run_program_in(program_path(fairpack4_profile),
                     {"-m", "4", "-r", "2", "--decide", dir.file("scenarios")}, dir.path());
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out,
            "0,0,0,0,0,0,2,2,2,2,0,2,0,0,0,0,2,2,2.000000,3.000000,5.000000,0\n"
            "0,0,0,0,0,0,1,1,1,2,0,0,0,0,0,0,1,1,1.000000,1.000000,2.000000,0\n");
  EXPECT_EQ(got.err,
            "fairpack4: line 1: expected 8 whole numbers, o1[1],o2[1],o1[2],o2[2],o1[3],o2[3],"
            "d1,d2, not '0,0,0,0,0,0,2,2\\x00garbage,5,6'\n"
            "fairpack4: line 3: longer than any scenario (4096 bytes at most)\n"
            "fairpack4: line 4: expected 8 whole numbers, o1[1],o2[1],o1[2],o2[2],o1[3],o2[3],"
            "d1,d2, not '" +
                std::string(64, '0') + "... (4096 bytes)'\n");
}

// Answers go to a reader that waits for them, and once the reader has left
// no more input is read: an endless input ends with the failed write.
TEST(decide_option, stops_reading_once_its_reader_has_left) {
  scratch_dir dir;
  const std::string fifo = dir.file("scenarios");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const int pid = start_program(program_path(fairpack4_profile),
                                {"-m", "4", "-r", "2", "--decide", "scenarios"}, dir.path(),
                                dir.file("out"), dir.file("err"), run_options{.stdout_fd = out[1]});
  close(out[1]);
  // The input never ends while the program reads it.
  std::thread writer([&] {
    std::signal(SIGPIPE, SIG_IGN);
    const int fd = open(fifo.c_str(), O_WRONLY);
    std::string block;
    for (int i = 0; i < 1000; ++i) block += "0,0,0,0,0,0,2,2\n";
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    if (fd >= 0) close(fd);
  });
  // The first answer comes while the input goes on; then the reader leaves.
  const std::string answer = "0,0,0,0,0,0,2,2,2,2,0,2,0,0,0,0,2,2,2.000000,3.000000,5.000000,0\n";
  char first[128];
  std::size_t have = 0;
  while (have < answer.size()) {
    const ssize_t n = read(out[0], first + have, answer.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  close(out[0]);
  const process_result got = wait_program(pid, dir.file("out"), dir.file("err"));
  writer.join();
  EXPECT_EQ(std::string(first, have), answer);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "fairpack4: cannot write standard output: Broken pipe\n");
}

// Every record of a table holds its line's values: the whole numbers as
// printed, the metrics as the single-precision value of their decimals.
TEST(record_tables, hold_the_values_of_the_tables_lines) {
  struct table_case {
    const variant_profile* profile;
    int m, r;
    std::size_t chunk;
    int workers;
  };
  const table_case cases[] = {
      {&fairpack4_profile, 3, 2, 1000, 1},
      {&fairpack4_profile, 4, 2, 7777, 4},
      {&fairpack2_profile, 5, 1, 333, 3},
      {&fairpack2_profile, 2, 1, 1, 3},
      {&fairpack2_profile, 4, 2, 1 << 20, 2},
      {&fairpack4_profile, 0, 1, 10, 2},
      // Workers forming neighbouring pairs in one chunk, a chunk's end
      // inside pairs.
      {&fairpack4_profile, 6, 2, 4099, 16},
  };
  for (const table_case& c : cases) {
    const run_params params = params_of(c.m, c.r);
    scratch_dir dir;
    const std::vector<std::string> lines = split_lines(result_of_run(params, *c.profile, dir));
    record_table table(params, *c.profile, c.chunk, c.workers);
    const record_layout& layout = table.layout();
    column columns[columns_max];
    const int count = table_columns(*c.profile, columns);
    std::size_t at = 0;
    for (;;) {
      chunk_memory chunk;
      std::size_t records = 0;
      const record_table::next_state state = table.next(chunk, records, 10000);
      if (state == record_table::next_state::done) break;
      ASSERT_EQ(state, record_table::next_state::chunk) << table.why();
      ASSERT_LE(records, c.chunk);
      for (std::size_t i = 0; i < records; ++i, ++at) {
        ASSERT_LT(at, lines.size());
        line_values want{};
        ASSERT_TRUE(read_line_values(lines[at].data(), lines[at].size(), *c.profile, 0, want));
        const char* record = chunk.get() + i * static_cast<std::size_t>(layout.bytes);
        for (int k = 0; k < count; ++k) {
          const record_field& f = layout.fields[k];
          if (f.type == 'f') {
            float got = 0;
            std::memcpy(&got, record + f.offset, sizeof got);
            EXPECT_TRUE(got == want.metric[k] || (std::isnan(got) && std::isnan(want.metric[k])))
                << lines[at] << " " << f.name;
          } else {
            std::int64_t got = 0;
            if (f.size == 1) {
              unsigned char v = 0;
              std::memcpy(&v, record + f.offset, sizeof v);
              got = v >= 128 ? static_cast<int>(v) - 256 : static_cast<int>(v);
            } else if (f.size == 2) {
              std::int16_t v = 0;
              std::memcpy(&v, record + f.offset, sizeof v);
              got = v;
            } else {
              std::int32_t v = 0;
              std::memcpy(&v, record + f.offset, sizeof v);
              got = v;
            }
            EXPECT_EQ(got, want.whole[k]) << lines[at] << " " << f.name;
          }
        }
      }
      table.pool()->give_back(std::move(chunk));
    }
    EXPECT_EQ(at, lines.size()) << c.profile->name << " m " << c.m;
  }
}

// A table dropped at any moment, its workers busy: the destructor stops
// and joins every thread (the thread sanitizer watches).
// The threads of the process, as the system lists them.
std::size_t threads_now() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST(record_tables, dropped_while_working_stop_their_threads) {
  // A runtime that keeps a thread of its own once a program has started
  // one (the thread sanitizer's) has it before the count.
  std::thread([] {}).join();
  // That thread leaves the system's list a moment after its join: the count
  // before is the least seen for a while, and the table's threads are gone
  // once the count is no more than it.
  std::size_t before = threads_now();
  for (int wait = 0; wait < 50; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    before = std::min(before, threads_now());
  }
  for (const int taken : {0, 1, 3}) {
    {
      record_table table(params_of(12, 1), fairpack4_profile, 1000, 4);
      for (int i = 0; i < taken; ++i) {
        chunk_memory chunk;
        std::size_t records = 0;
        while (table.next(chunk, records, 1000) == record_table::next_state::waiting) {
        }
      }
      EXPECT_GT(threads_now(), before) << taken;
    }
    // Joined: a thread leaves the system's list a moment after its join.
    for (int wait = 0; wait < 6000 && threads_now() > before; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(threads_now(), before) << taken;
  }
}

// Every record a table forms, in order: its chunks joined.
std::string formed_records(const run_params& params, const variant_profile& profile) {
  record_table table(params, profile, 4096, 3);
  std::string out;
  for (;;) {
    chunk_memory chunk;
    std::size_t records = 0;
    const record_table::next_state state = table.next(chunk, records, 10000);
    if (state != record_table::next_state::chunk) break;
    out.append(chunk.get(), records * static_cast<std::size_t>(table.layout().bytes));
  }
  return out;
}

// A file read back, whole or chunk by chunk, on 1 to 16 workers, plain or
// as frames, gives the records the table forms (the sanitizers watch the
// workers copy their blocks into the array as it grows).
TEST(record_tables, read_back_from_a_file_are_the_ones_formed) {
  const variant_profile* programs[] = {&fairpack4_profile, &fairpack2_profile};
  const run_params params = params_of(4, 2);  // 105,125 lines, some 5 blocks
  scratch_dir dir;
  const std::string text = result_of_run(params, fairpack4_profile, dir);
  const std::string wanted = formed_records(params, fairpack4_profile);
  const std::string plain = dir.file("plain");
  write_file(plain, text);
  // Frames of whole lines, as a run with -z cuts them.
  std::string frames;
  {
    frame_compressor compressor(zstd_level_default);
    std::vector<char> out;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = std::min(text.size(), at + frame_plain_bytes);
      if (end < text.size()) end = text.rfind('\n', end - 1) + 1;
      compressor.compress(text.data() + at, end - at, out);
      at = end;
    }
    frames.assign(out.begin(), out.end());
  }
  const std::string compressed = dir.file("compressed");
  write_file(compressed, frames);
  for (const std::string& path : {plain, compressed}) {
    for (const int workers : {1, 3, 16}) {
      for (const std::size_t chunk : {std::size_t{0}, std::size_t{777}}) {
        table_read_request request;
        request.paths = {path};
        request.programs = programs;
        request.workers = workers;
        request.chunk_records = chunk;
        table_reader reader(request);
        ASSERT_FALSE(reader.failed_at_open()) << reader.why();
        EXPECT_EQ(reader.program(), &fairpack4_profile);
        std::string got;
        if (chunk == 0) {
          while (!reader.wait_for(1000)) {
          }
          ASSERT_EQ(reader.why(), "");
          whole_records whole = reader.take_whole();
          got.assign(whole.data, whole.records * static_cast<std::size_t>(reader.layout().bytes));
          release_whole_records(whole);
        } else {
          for (;;) {
            chunk_memory memory;
            std::size_t records = 0;
            const record_source::next_state state = reader.next(memory, records, 10000);
            if (state == record_source::next_state::done) break;
            ASSERT_EQ(state, record_source::next_state::chunk) << reader.why();
            got.append(memory.get(), records * static_cast<std::size_t>(reader.layout().bytes));
          }
        }
        // Compared whole, but said by the first record that differs.
        const auto bytes = static_cast<std::size_t>(reader.layout().bytes);
        ASSERT_EQ(got.size(), wanted.size()) << path << " " << workers << " " << chunk;
        const auto differ = std::mismatch(got.begin(), got.end(), wanted.begin());
        EXPECT_TRUE(differ.first == got.end())
            << path << " " << workers << " " << chunk << ": record "
            << (differ.first - got.begin()) / static_cast<std::ptrdiff_t>(bytes) + 1;
      }
    }
  }
}

// Every name a run gives its table is read back as that run's: program,
// m, r, omega, epsilon, rule, scores, trade-off, part and compression; a
// name no run gives (the numbers printed otherwise, a suffix out of order)
// is no run's.
TEST(record_tables, file_names_are_read_back_as_the_runs_that_give_them) {
  std::vector<const variant_profile*> programs;
  for (const variant_profile* p : all_profiles()) programs.push_back(p);
  for (const variant_profile* profile : programs) {
    for (const alternative_rule rule :
         {alternative_rule::last, alternative_rule::cheapest, alternative_rule::fairest}) {
      for (const int extras : {0, 1, 2, 3}) {
        for (const int parts : {0, 7}) {
          for (const int level : {0, zstd_level_default}) {
            run_params params = params_of(12, 3, 0.25f, 0.05f);
            params.alternative = rule;
            params.scores = (extras & 1) != 0;
            params.tradeoff = (extras & 2) != 0;
            params.part = parts > 0 ? 3 : 0;
            params.parts = parts;
            params.zstd_level = level;
            const std::string name = build_file_names(params, *profile).result;
            const table_name_facts facts = facts_of_name("some/folder/" + name, programs);
            ASSERT_TRUE(facts.known) << name;
            EXPECT_EQ(facts.program, profile) << name;
            EXPECT_EQ(facts.params.m, 12) << name;
            EXPECT_EQ(facts.params.r, 3) << name;
            EXPECT_EQ(facts.params.omega, 0.25f) << name;
            EXPECT_EQ(facts.params.epsilon, 0.05f) << name;
            EXPECT_EQ(facts.params.alternative, rule) << name;
            EXPECT_EQ(facts.params.scores, params.scores) << name;
            EXPECT_EQ(facts.params.tradeoff, params.tradeoff) << name;
            EXPECT_EQ(facts.params.parts, parts) << name;
            EXPECT_EQ(facts.compressed, level > 0) << name;
          }
        }
      }
    }
  }
  for (const char* name : {"dump_k4_m12_r3_omega0.25_epsilon0.050000",
                           "dump_k4_m12_r3_omega0.250000_epsilon0.050000_tradeoff_scores",
                           "dump_k4_m12_r3_omega0.250000_epsilon0.050000_last",
                           "dump_k4_m12_r3_omega0.250000_epsilon0.050000.zst.zst", "joined.csv"}) {
    EXPECT_FALSE(facts_of_name(name, programs).known) << name;
  }
}

// A reader dropped at any moment, its workers busy, stops and joins them.
TEST(record_tables, read_back_and_dropped_while_working_stop_their_threads) {
  const variant_profile* programs[] = {&fairpack4_profile};
  scratch_dir dir;
  const std::string path = dir.file("table");
  write_file(path, result_of_run(params_of(6, 2), fairpack4_profile, dir));  // 47 MB
  std::thread([] {}).join();
  std::size_t before = threads_now();
  for (int wait = 0; wait < 50; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    before = std::min(before, threads_now());
  }
  for (const std::size_t chunk : {std::size_t{0}, std::size_t{1000}}) {
    for (const int wait_ms : {0, 5, 20}) {
      {
        table_read_request request;
        request.paths = {path};
        request.programs = programs;
        request.workers = 8;
        request.chunk_records = chunk;
        table_reader reader(request);
        ASSERT_FALSE(reader.failed_at_open()) << reader.why();
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      }
      for (int wait = 0; wait < 6000 && threads_now() > before; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_LE(threads_now(), before) << chunk << " " << wait_ms;
    }
  }
}

TEST(decision_makers, give_the_tables_lines_on_every_path) {
  // With unit tables (r = 1), with groups searched and kept (r = 2).
  for (const int r : {1, 2}) {
    const run_params params = params_of(4, r);
    scratch_dir dir;
    const std::vector<std::string> lines =
        split_lines(result_of_run(params, fairpack4_profile, dir));
    decision_tables tables;
    ASSERT_TRUE(tables.prepare(params, fairpack4_profile, 0));
    decision_maker maker(tables);
    std::size_t at = 0;
    enumerate_scenarios(params, fairpack4_profile, [&](const scenario& s) {
      char line[line_bytes_max];
      const char* end = maker.put_line(s, line);
      EXPECT_EQ(std::string(line, static_cast<std::size_t>(end - line)), lines[at] + "\n");
      ++at;
      return true;
    });
    EXPECT_EQ(at, lines.size());
  }
}

}  // namespace
}  // namespace fairpack::testing
