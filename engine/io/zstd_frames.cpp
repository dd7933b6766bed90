// zstd frames: compressing whole lines into one, and walking a file's frames
// by their headers to find where the last whole one ends.
#include "zstd_frames.h"

#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY  // the estimate of a context's size
#include <zstd.h>

#include <cerrno>
#include <cstdint>
#include <new>

#include "budgets.h"
#include "stop.h"

namespace fairpack {

frame_compressor::frame_compressor(int level) : context_(nullptr) {
  allocation_point();
  context_ = ZSTD_createCCtx();
  if (context_ == nullptr) throw std::bad_alloc();
  ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level);
  // A reader finds a damaged frame by its checksum.
  ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1);
}

frame_compressor::~frame_compressor() { ZSTD_freeCCtx(context_); }

void frame_compressor::compress(const char* plain, std::size_t length, std::vector<char>& out) {
  // The frame is formed in the compressor's own room for the bound, so that
  // out grows by what the frame takes only: the frames a worker hands on
  // hold their bytes, not the bound of each.
  // Lines compress some forty-fold: the room starts at a quarter of a
  // frame's lines and grows to the bound only for a frame that needs it.
  if (room_.empty()) room_.resize(frame_room_bytes);
  std::size_t size = ZSTD_compress2(context_, room_.data(), room_.size(), plain, length);
  if (ZSTD_isError(size) != 0 && room_.size() < ZSTD_compressBound(length)) {
    room_.resize(ZSTD_compressBound(length));
    size = ZSTD_compress2(context_, room_.data(), room_.size(), plain, length);
  }
  // With room for the bound, compressing fails only for want of memory.
  if (ZSTD_isError(size) != 0) throw std::bad_alloc();
  out.insert(out.end(), room_.data(), room_.data() + size);
}

std::size_t frame_compressor::worker_bytes(int level) {
  const ZSTD_compressionParameters parameters = ZSTD_getCParams(level, frame_plain_bytes, 0);
  return ZSTD_estimateCCtxSize_usingCParams(parameters) + frame_room_bytes + frame_plain_bytes;
}

namespace {

constexpr std::uint32_t frame_magic = 0xFD2FB528u;
constexpr std::uint32_t skippable_magic = 0x184D2A50u;  // the last 4 bits vary
constexpr std::uint32_t skippable_mask = 0xFFFFFFF0u;

// No block of a frame holds more than 128 KiB, of any frame: a larger size
// in a block header is no frame's.
constexpr std::uint64_t block_bytes_max = std::uint64_t{128} << 10;

// The most bytes one frame of ours takes: its lines compressed at worst,
// with its header and checksum. A frame torn by a stopped run is at most
// this long; a longer remainder was torn by no run of ours.
constexpr off_t frame_bytes_max = static_cast<off_t>(ZSTD_COMPRESSBOUND(frame_plain_bytes) + 32);

// Reads of the frame headers go through a window of this size, so that the
// blocks' three-byte headers do not take a system call each.
constexpr std::size_t read_window_bytes = std::size_t{64} << 10;

class header_reader {
 public:
  header_reader(int fd, off_t size) : fd_(fd), size_(size) {}
  // The n bytes at at (n at most 8), little-endian; false when the file
  // ends first or a read fails (failed() tells which).
  bool read(off_t at, int n, std::uint64_t& value) {
    if (at < 0 || at + n > size_) return false;
    if (at < start_ || at + n > start_ + static_cast<off_t>(length_)) {
      for (;;) {
        const ssize_t got = pread(fd_, window_, sizeof window_, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < n) {
          // A read that fails, or a file that shrank under the walk.
          failed_ = got < 0;
          return false;
        }
        start_ = at;
        length_ = static_cast<std::size_t>(got);
        break;
      }
    }
    value = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(window_) + (at - start_);
    for (int i = n - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return true;
  }
  bool failed() const { return failed_; }

 private:
  int fd_;
  off_t size_;
  char window_[read_window_bytes];
  off_t start_ = 0;
  std::size_t length_ = 0;
  bool failed_ = false;
};

enum class one_frame { whole, torn, not_a_frame, read_failed, stopped };

// The frame that starts at at: where it ends.
one_frame frame_at(header_reader& in, off_t at, off_t size, off_t& end) {
  std::uint64_t magic = 0;
  if (!in.read(at, 4, magic)) return in.failed() ? one_frame::read_failed : one_frame::torn;
  if ((magic & skippable_mask) == skippable_magic) {
    std::uint64_t length = 0;
    if (!in.read(at + 4, 4, length)) return in.failed() ? one_frame::read_failed : one_frame::torn;
    end = at + 8 + static_cast<off_t>(length);
    // No run of ours writes one: torn, it is not ours to cut.
    return end <= size ? one_frame::whole : one_frame::not_a_frame;
  }
  if (magic != frame_magic) return one_frame::not_a_frame;
  std::uint64_t descriptor = 0;
  if (!in.read(at + 4, 1, descriptor))
    return in.failed() ? one_frame::read_failed : one_frame::torn;
  // The frame header descriptor: content size field, single segment, a
  // reserved bit, the checksum flag and the dictionary id field.
  const auto content_size_flag = static_cast<int>(descriptor >> 6);
  const bool single_segment = ((descriptor >> 5) & 1) != 0;
  const bool checksum = ((descriptor >> 2) & 1) != 0;
  if (((descriptor >> 3) & 1) != 0) return one_frame::not_a_frame;
  constexpr int dictionary_bytes[] = {0, 1, 2, 4};
  constexpr int content_size_bytes[] = {0, 2, 4, 8};
  const int header =
      1 + (single_segment ? 0 : 1) + dictionary_bytes[descriptor & 3] +
      (content_size_flag == 0 && single_segment ? 1 : content_size_bytes[content_size_flag]);
  off_t p = at + 4 + header;
  for (std::uint64_t blocks = 0;; ++blocks) {
    if (blocks % 4096 == 4095 && stop_requested()) return one_frame::stopped;
    std::uint64_t block = 0;
    if (!in.read(p, 3, block)) return in.failed() ? one_frame::read_failed : one_frame::torn;
    const bool last = (block & 1) != 0;
    const auto type = static_cast<int>((block >> 1) & 3);
    if (type == 3 || (block >> 3) > block_bytes_max) return one_frame::not_a_frame;
    // A block of one repeated byte holds that byte only.
    p += 3 + (type == 1 ? 1 : static_cast<off_t>(block >> 3));
    if (p > size) return one_frame::torn;
    if (last) break;
  }
  end = p + (checksum ? 4 : 0);
  return end <= size ? one_frame::whole : one_frame::torn;
}

}  // namespace

frame_walk walk_frames(int fd, off_t from, off_t size, off_t& end) {
  header_reader in(fd, size);
  end = from;
  for (std::uint64_t frames = 0; end < size; ++frames) {
    if (frames % 64 == 63 && stop_requested()) return frame_walk::stopped;
    off_t next = end;
    switch (frame_at(in, end, size, next)) {
      case one_frame::whole:
        end = next;
        break;
      case one_frame::torn:
        // At the end, and no longer than a frame of ours.
        return size - end <= frame_bytes_max ? frame_walk::torn : frame_walk::not_frames;
      case one_frame::not_a_frame:
        return frame_walk::not_frames;
      case one_frame::stopped:
        return frame_walk::stopped;
      case one_frame::read_failed:
        if (errno == 0) errno = EIO;
        return frame_walk::read_failed;
    }
  }
  return frame_walk::whole;
}

frame_decompressor::frame_decompressor() : context_(nullptr) {
  allocation_point();
  context_ = ZSTD_createDCtx();
  if (context_ == nullptr) throw std::bad_alloc();
}

frame_decompressor::~frame_decompressor() { ZSTD_freeDCtx(context_); }

bool frame_decompressor::decompress(const char* data, std::size_t length, std::vector<char>& out) {
  while (length > 0) {
    const std::size_t frame = ZSTD_findFrameCompressedSize(data, length);
    if (ZSTD_isError(frame) != 0) return false;
    const unsigned long long plain = ZSTD_getFrameContentSize(data, frame);
    if (plain == ZSTD_CONTENTSIZE_ERROR) return false;
    if (plain != ZSTD_CONTENTSIZE_UNKNOWN) {
      // A frame of ours says its size: it is decompressed in one call.
      const std::size_t at = out.size();
      allocation_point();
      out.resize(at + static_cast<std::size_t>(plain));
      const std::size_t got = ZSTD_decompressDCtx(context_, out.data() + at,
                                                  static_cast<std::size_t>(plain), data, frame);
      if (ZSTD_isError(got) != 0 || got != plain) return false;
    } else {
      // Another writer's frame may not: it is streamed.
      ZSTD_DCtx_reset(context_, ZSTD_reset_session_only);
      ZSTD_inBuffer in{data, frame, 0};
      std::size_t left = 1;
      while (left != 0) {
        const std::size_t at = out.size();
        allocation_point();
        out.resize(at + frame_plain_bytes);
        ZSTD_outBuffer o{out.data() + at, frame_plain_bytes, 0};
        left = ZSTD_decompressStream(context_, &o, &in);
        out.resize(at + o.pos);
        if (ZSTD_isError(left) != 0) return false;
        if (left != 0 && in.pos == in.size && o.pos < o.size) return false;
      }
    }
    data += frame;
    length -= frame;
  }
  return true;
}

std::size_t first_frame_length(const char* data, std::size_t length, std::size_t& plain,
                               bool& not_frame) {
  not_frame = length >= 4 && !begins_frames(reinterpret_cast<const unsigned char*>(data));
  plain = frame_plain_unknown;
  const std::size_t frame = ZSTD_findFrameCompressedSize(data, length);
  if (not_frame || ZSTD_isError(frame) != 0) return 0;
  const unsigned long long said = ZSTD_getFrameContentSize(data, frame);
  if (said != ZSTD_CONTENTSIZE_UNKNOWN && said != ZSTD_CONTENTSIZE_ERROR) {
    plain = static_cast<std::size_t>(said);
  }
  return frame;
}

bool begins_frames(const unsigned char* first4) {
  const std::uint32_t magic =
      static_cast<std::uint32_t>(first4[0]) | static_cast<std::uint32_t>(first4[1]) << 8 |
      static_cast<std::uint32_t>(first4[2]) << 16 | static_cast<std::uint32_t>(first4[3]) << 24;
  return magic == frame_magic || (magic & skippable_mask) == skippable_magic;
}

}  // namespace fairpack
