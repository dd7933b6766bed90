// Compressed tables: a sequence of independent zstd frames, each holding
// whole lines, formed where the lines are formed. Decompressed, the frames
// give the plain table byte for byte; a frame is the unit of appending and
// of repair, as the chunk of whole lines is for the plain file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace fairpack {

// The levels a run takes (-z is the default one). Above 9 a frame's
// context grows past the few MiB that a worker may give it.
constexpr int zstd_level_default = 3;
constexpr int zstd_level_min = 1;
constexpr int zstd_level_max = 9;

// Plain bytes of lines that go into one frame, at most (frames end with a
// whole line): 1 MiB, where the ratio comes within a few per cent of that
// of one frame for the whole table, and a frame is still a small unit of
// repair.
constexpr std::size_t frame_plain_bytes = std::size_t{1} << 20;

// Room for one frame, at first: lines compress far more than four-fold.
constexpr std::size_t frame_room_bytes = frame_plain_bytes / 4;

// One worker's compressor: its context is kept from frame to frame.
class frame_compressor {
 public:
  // Throws std::bad_alloc when the context cannot be had.
  explicit frame_compressor(int level);
  ~frame_compressor();
  frame_compressor(const frame_compressor&) = delete;
  frame_compressor& operator=(const frame_compressor&) = delete;

  // Appends to out one frame holding the length bytes at plain (whole
  // lines); throws std::bad_alloc when memory runs out.
  void compress(const char* plain, std::size_t length, std::vector<char>& out);

  // What a worker that compresses takes: its context for frames of
  // frame_plain_bytes, its room for a frame and a frame's lines.
  static std::size_t worker_bytes(int level);

 private:
  ZSTD_CCtx_s* context_;
  std::vector<char> room_;
};

// The frames of a file from offset from up to size, read by their headers
// and block headers (and skippable frames by their size): end receives the
// end of the last whole frame.
enum class frame_walk {
  whole,        // the frames end at size
  torn,         // the file ends inside the frame that starts at end, no longer than ours are
  not_frames,   // what starts at end is no frame, or not one a run of ours could have torn
  stopped,      // a stop was asked for
  read_failed,  // errno says why
};
frame_walk walk_frames(int fd, off_t from, off_t size, off_t& end);

// One reader's decompressor: its context is kept from frame to frame.
class frame_decompressor {
 public:
  // Throws std::bad_alloc when the context cannot be had.
  frame_decompressor();
  ~frame_decompressor();
  frame_decompressor(const frame_decompressor&) = delete;
  frame_decompressor& operator=(const frame_decompressor&) = delete;

  // Appends to out the plain bytes of the whole frames at data (skippable
  // frames give none); false when they are not whole frames, or a frame's
  // checksum does not hold. Throws std::bad_alloc when memory runs out.
  bool decompress(const char* data, std::size_t length, std::vector<char>& out);

 private:
  ZSTD_DCtx_s* context_;
};

// The length of the frame at the start of data, and the plain bytes it
// says it holds (frame_plain_unknown where it does not say): 0 when it is
// not whole within length. not_frame tells that what starts at data is
// no frame at all.
constexpr std::size_t frame_plain_unknown = ~std::size_t{0};
std::size_t first_frame_length(const char* data, std::size_t length, std::size_t& plain,
                               bool& not_frame);

// Whether the four bytes at the start of a file begin a frame (or a
// skippable frame): a file of frames, not of text lines.
bool begins_frames(const unsigned char* first4);

}  // namespace fairpack
