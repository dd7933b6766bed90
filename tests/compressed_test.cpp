// Compressed tables: decompressed, the frames are the plain table byte for
// byte on every path of a run; every promise of the plain file holds for
// them (appends, torn frames cut, stops and failed writes leave whole
// frames, concurrent and killed runs, a FIFO), and the tools people have
// read them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <random>
#include <thread>

#include "output.h"
#include "stop.h"
#include "support.h"

namespace fairpack::testing {
namespace {

const std::string fairpack4 = program_path(fairpack4_profile);
const std::string fairpack2 = program_path(fairpack2_profile);
const std::string probe = program_path(fairpack4probe_profile);

run_params zstd_params(int m, int r, int level = 3, float omega = omega_default,
                       float epsilon = epsilon_default) {
  run_params params = params_of(m, r, omega, epsilon);
  params.zstd_level = level;
  return params;
}

// The plain table of a run, and the same run's compressed table
// decompressed.
std::string plain_table(run_params params, const variant_profile& profile) {
  params.zstd_level = 0;
  scratch_dir dir;
  return result_of_run(params, profile, dir);
}
std::string compressed_table(const run_params& params, const variant_profile& profile,
                             const run_settings& settings, const scratch_dir& dir) {
  std::string got = result_of_run(params, profile, dir, settings);
  if (got.rfind("status ", 0) == 0) return got;
  return decompressed(names_in(dir, params, profile).result);
}

TEST(compressed_tables, decompress_to_the_plain_table_on_every_path) {
  // The paths: listed states with the frame pipeline, windows the workers
  // form, states searched again by the writer, and one thread.
  const run_settings listed = settings_for(run_path::listed);
  const run_settings pair_windows = settings_for(run_path::pair_windows);
  const run_settings windows = settings_for(run_path::windows);
  const run_settings searched = settings_for(run_path::searched);
  struct path_case {
    const variant_profile* profile;
    run_params params;
    const run_settings* settings;
    int workers;
  };
  const path_case cases[] = {
      {&fairpack4_profile, zstd_params(4, 2), &listed, 1},
      {&fairpack4_profile, zstd_params(4, 2), &listed, 2},
      {&fairpack4_profile, zstd_params(4, 2), &listed, 3},
      {&fairpack4_profile, zstd_params(4, 2), &listed, 7},
      {&fairpack4_profile, zstd_params(5, 1), &listed, 5},
      {&fairpack4_profile, zstd_params(5, 1, 1), &listed, 16},
      {&fairpack4_profile, zstd_params(3, 2, 9, 0.3f, 0.01f), &listed, 4},
      {&fairpack2_profile, zstd_params(6, 1), &listed, 4},
      {&fairpack2_profile, zstd_params(4, 2, 3, 2.0f, 0.5f), &listed, 3},
      // A compressed listed run keeps whole pairs in its units: the same
      // frames whatever the blocks.
      {&fairpack4_profile, zstd_params(4, 2), &pair_windows, 3},
      {&fairpack4_profile, zstd_params(4, 2), &windows, 2},
      {&fairpack4_profile, zstd_params(4, 2), &windows, 7},
      {&fairpack2_profile, zstd_params(5, 1), &windows, 3},
      {&fairpack4_profile, zstd_params(4, 2), &searched, 1},
      {&fairpack4_profile, zstd_params(4, 2), &searched, 3},
  };
  for (const path_case& c : cases) {
    run_settings settings = *c.settings;
    settings.workers = c.workers;
    scratch_dir dir;
    const std::string got = compressed_table(c.params, *c.profile, settings, dir);
    EXPECT_TRUE(got == plain_table(c.params, *c.profile))
        << c.profile->name << " m " << c.params.m << " r " << c.params.r << " level "
        << c.params.zstd_level << " workers " << c.workers << ": " << got.substr(0, 40);
    EXPECT_TRUE(count_frames(names_in(dir, c.params, *c.profile).result).whole);
  }
}

// The plain bytes of the whole frames at the start of a file's bytes.
std::string whole_frames_of(const std::string& packed) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t size = ZSTD_findFrameCompressedSize(packed.data() + at, packed.size() - at);
    if (ZSTD_isError(size) != 0) break;
    at += size;
  }
  return packed.substr(0, at);
}

std::string run_messages(const run_params& params, const variant_profile& profile,
                         const scratch_dir& dir, int& status) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* messages = open_memstream(&text, &size);
  const file_names names = names_in(dir, params, profile);
  run_settings threads;
  threads.workers = 3;
  status = run_scenarios(params, profile, names, nullptr, messages, threads).end.exit_status();
  std::fclose(messages);
  std::string said(text, size);
  std::free(text);
  return said;
}

TEST(compressed_tables, keep_every_promise_of_the_plain_file) {
  const run_params params = zstd_params(4, 2);
  const std::string plain = plain_table(params, fairpack4_profile);
  scratch_dir one_dir;
  ASSERT_TRUE(compressed_table(params, fairpack4_profile, {}, one_dir) == plain);
  const std::string one = read_file(names_in(one_dir, params, fairpack4_profile).result);
  ASSERT_GT(count_frames(names_in(one_dir, params, fairpack4_profile).result).frames, 2u);

  // A second run appends frames: two tables, one after the other.
  {
    scratch_dir dir;
    const std::string name = names_in(dir, params, fairpack4_profile).result;
    write_file(name, one);
    int status = -1;
    EXPECT_EQ(run_messages(params, fairpack4_profile, dir, status), "");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(decompressed(name) == plain + plain);
  }

  // A frame torn anywhere, in its magic number, its header, a block or its
  // checksum, is cut before the run appends, and the run says how much.
  const std::string first = whole_frames_of(one.substr(0, one.size() / 2));
  const std::size_t next =
      ZSTD_findFrameCompressedSize(one.data() + first.size(), one.size() - first.size());
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(ZSTD_isError(next));
  for (const std::size_t torn :
       {std::size_t{2}, std::size_t{5}, std::size_t{100}, next / 2, next - 2}) {
    scratch_dir dir;
    const std::string name = names_in(dir, params, fairpack4_profile).result;
    write_file(name, first + one.substr(first.size(), torn));
    int status = -1;
    EXPECT_EQ(run_messages(params, fairpack4_profile, dir, status),
              "fairpack4: removed a partial last frame (" + std::to_string(torn) + " bytes) from " +
                  name + "\n")
        << torn;
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(decompressed(name) == decompress_bytes(first) + plain) << torn;
  }

  // What is not frames, or not a frame a run of ours could have torn, is
  // not cut: the run refuses to append to it and leaves it as it was. A
  // plain run refuses a file of frames, and a file that ends in more than
  // a line's bytes without a line feed, the same way.
  {
    std::string huge_block = one + one;
    // The first block's size, read as more than any block holds.
    // The frame header: magic number, descriptor, window, dictionary id
    // and content size, as the descriptor says.
    const auto descriptor = static_cast<unsigned char>(one[4]);
    const bool single_segment = ((descriptor >> 5) & 1) != 0;
    const std::size_t dictionary[] = {0, 1, 2, 4};
    const std::size_t content[] = {single_segment ? 1u : 0u, 2, 4, 8};
    const std::size_t header =
        5 + (single_segment ? 0 : 1) + dictionary[descriptor & 3] + content[descriptor >> 6];
    ASSERT_LE(header + 3, one.size());
    huge_block[header] = '\xfc';
    huge_block[header + 1] = '\xff';
    huge_block[header + 2] = '\xff';
    const std::string skippable =
        one + std::string("\x50\x2a\x4d\x18\xff\xff\xff\xff", 8) + std::string(1 << 20, 'x');
    const std::string long_text(2000, '7');
    struct refused_case {
      std::string before;
      int zstd_level;
      std::string words;
    };
    for (const refused_case& c :
         {refused_case{"0,0,0,0\n", 3, "frames"}, refused_case{huge_block, 3, "frames"},
          refused_case{skippable, 3, "frames"}, refused_case{one, 0, "lines"},
          refused_case{long_text, 0, "lines"}, refused_case{"0,0,0,0\n" + long_text, 0, "lines"}}) {
      scratch_dir dir;
      run_params p = params;
      p.zstd_level = c.zstd_level;
      const std::string name = names_in(dir, p, fairpack4_profile).result;
      write_file(name, c.before);
      int status = -1;
      EXPECT_EQ(run_messages(p, fairpack4_profile, dir, status),
                "fairpack4: cannot find the " + c.words + " of " + name + ": Bad message\n")
          << c.before.size();
      EXPECT_EQ(status, 1);
      EXPECT_TRUE(read_file(name) == c.before) << c.before.size();
    }
  }

  // A stop, or a failed write, in the middle: whole frames only, holding a
  // prefix of the table of whole lines.
  for (const bool stop : {true, false}) {
    for (const std::size_t nth : {std::size_t{1}, std::size_t{3}}) {
      scratch_dir dir;
      const std::string name = names_in(dir, params, fairpack4_profile).result;
      int status = -1;
      if (stop) {
        stop_at_write(nth, SIGTERM);
        run_messages(params, fairpack4_profile, dir, status);
        stop_writes_normally();
      } else {
        // Half of the frame reaches the file, then the write fails.
        const failing_write failing(nth, true);
        run_messages(params, fairpack4_profile, dir, status);
      }
      EXPECT_EQ(status, stop ? 128 + SIGTERM : 1) << stop << " " << nth;
      const frame_count frames = count_frames(name);
      EXPECT_TRUE(frames.whole) << stop << " " << nth;
      const std::string got = decompressed(name);
      EXPECT_TRUE(got.empty() || got.back() == '\n') << stop << " " << nth;
      EXPECT_EQ(plain.compare(0, got.size(), got), 0) << stop << " " << nth;
      EXPECT_LT(got.size(), plain.size()) << stop << " " << nth;
    }
  }
}

// The programs as a researcher runs them: the .zst name, the refusals, the
// readers people have, a FIFO, runs at once on one file and runs killed.
TEST(compressed_tables, as_the_programs_write_them) {
  const std::string name4 = "dump_k4_m3_r2_omega0.500000_epsilon10000.000000";
  scratch_dir plain_dir;
  ASSERT_EQ(run_program_in(fairpack4, {"-m", "3", "-r", "2"}, plain_dir.path()).status, 0);
  const std::string plain = read_file(plain_dir.file(name4));

  // -z and --zstd=<level>, read by zstd's own reader.
  for (const std::vector<std::string>& z :
       {std::vector<std::string>{"-z"}, std::vector<std::string>{"--zstd"},
        std::vector<std::string>{"--zstd=1"}, std::vector<std::string>{"--zstd=9"}}) {
    scratch_dir dir;
    std::vector<std::string> args = {"-m", "3", "-r", "2"};
    args.insert(args.end(), z.begin(), z.end());
    const process_result got = run_program_in(fairpack4, args, dir.path());
    EXPECT_EQ(got.status, 0) << z[0];
    EXPECT_EQ(got.out + got.err, "") << z[0];
    EXPECT_EQ(dir.entries(), std::vector<std::string>{name4 + ".zst"}) << z[0];
    const process_result read =
        run_program_in("/usr/bin/zstd", {"-dc", name4 + ".zst"}, dir.path());
    EXPECT_EQ(read.status, 0) << "zstd -dc, from Debian's zstd: " << read.err;
    EXPECT_TRUE(read.out == plain) << z[0];
  }

  // Mistakes are refused with status 2, nothing written.
  struct refusal {
    const std::string* program;
    std::vector<std::string> args;
    std::string err;
  };
  for (const refusal& c : {
           refusal{&fairpack4,
                   {"-m", "3", "-r", "2", "--zstd=0"},
                   "fairpack4: --zstd expects a level from 1 to 9, not '0'"},
           refusal{&fairpack2,
                   {"-m", "3", "-r", "2", "--zstd=10"},
                   "fairpack2: --zstd expects a level from 1 to 9, not '10'"},
           refusal{&fairpack4,
                   {"-m", "3", "-r", "2", "--zstd=x"},
                   "fairpack4: --zstd expects a level from 1 to 9, not 'x'"},
           refusal{&probe,
                   {"-m", "4", "-r", "2", "-z"},
                   "fairpack4probe: -z is not offered: the trace and the candidate file stay "
                   "plain"},
           refusal{&fairpack4,
                   {"-m", "3", "-r", "2", "-z", "--explain", "0,0,0,0,0,0,1,1"},
                   "fairpack4: -z is for a table; --explain writes no file"},
       }) {
    scratch_dir dir;
    const process_result got = run_program_in(*c.program, c.args, dir.path());
    EXPECT_EQ(got.status, 2) << c.err;
    EXPECT_EQ(got.err, c.err + "\n");
    EXPECT_TRUE(dir.entries().empty()) << c.err;
  }

  // A FIFO at the .zst name: frames for its reader.
  {
    scratch_dir dir;
    const std::string fifo = dir.file(name4 + ".zst");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::string got_bytes;
    std::thread reader([&] {
      const int fd = open(fifo.c_str(), O_RDONLY);
      char block[65536];
      for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;) {
        got_bytes.append(block, static_cast<std::size_t>(n));
      }
      close(fd);
    });
    const process_result got = run_program_in(fairpack4, {"-m", "3", "-r", "2", "-z"}, dir.path());
    reader.join();
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(decompress_bytes(got_bytes) == plain);
  }

  // Runs at once on one file, and runs killed at a random moment while
  // others append: whole frames in the file, every line whole, each run's
  // lines a prefix of the table, once the next run has cut a torn frame.
  const std::string name5 = "dump_k4_m5_r2_omega0.500000_epsilon10000.000000";
  scratch_dir table_dir;
  ASSERT_EQ(run_program_in(fairpack4, {"-m", "5", "-r", "2"}, table_dir.path()).status, 0);
  const std::size_t table_lines = split_lines(read_file(table_dir.file(name5))).size();
  std::mt19937 random(2026);
  for (int trial = 0; trial < 6; ++trial) {
    scratch_dir dir;
    const int runs = 2 + trial % 3;
    const int killed = trial == 0 ? -1 : static_cast<int>(random() % static_cast<unsigned>(runs));
    std::vector<int> pids;
    pids.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
      pids.push_back(start_program(fairpack4, {"-m", "5", "-r", "2", "-z"}, dir.path(),
                                   dir.file("out" + std::to_string(i)),
                                   dir.file("err" + std::to_string(i))));
    }
    if (killed >= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 60000));
      kill(pids[static_cast<std::size_t>(killed)], SIGKILL);
    }
    int whole_runs = 0;
    for (int i = 0; i < runs; ++i) {
      const process_result got =
          wait_program(pids[static_cast<std::size_t>(i)], dir.file("out" + std::to_string(i)),
                       dir.file("err" + std::to_string(i)));
      if (i == killed && got.signal == SIGKILL) continue;
      ++whole_runs;
      EXPECT_EQ(got.status, 0) << trial << " " << i;
    }
    // The next run cuts what the killed one tore.
    const process_result next = run_program_in(fairpack4, {"-m", "5", "-r", "2", "-z"}, dir.path());
    EXPECT_EQ(next.status, 0);
    const std::string name = dir.file(name5 + ".zst");
    EXPECT_TRUE(count_frames(name).whole) << trial;
    const std::vector<std::string> lines = split_lines(decompressed(name));
    EXPECT_GE(lines.size(), (static_cast<std::size_t>(whole_runs) + 1) * table_lines) << trial;
    EXPECT_TRUE(whole_result_lines(decompressed(name), fairpack4_profile)) << trial;
  }
}

}  // namespace
}  // namespace fairpack::testing
