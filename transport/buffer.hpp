// The receive buffer of a connection and the descriptor-level helpers that
// run without the interpreter lock: nothing here touches a Python object.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velqo::wire {

// Seconds on the monotonic clock.
double monotonic();

// One poll() of `fd` for `events`, at most `seconds` long (rounded up to the
// next millisecond; negative: no limit).  Returns poll()'s result, errno set.
int poll_once(int fd, short events, double seconds);

// Bytes [start, end) of `data` are received and not yet consumed.  The
// buffer grows with data actually received (doubling while a frame that is
// longer than it arrives), never from what a header claims, and gives its
// memory back only when asked (an idle connection), so that a stream of
// large frames reuses it.  Memory comes from malloc, not from Python's
// allocators, because it is grown while the interpreter lock is released.
//
// One stretch of the stream, a part, can be received aside, into memory of
// the caller's (the bytes object that a large payload becomes): the unread
// bytes are then the first `part_at` buffered bytes, the part (as much of it
// as has arrived), and the buffered bytes after them.
class Buffer {
 public:
  explicit Buffer(std::size_t base) : base_(base) {}
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  // Unread bytes, the part included.
  std::size_t unread() const { return end_ - start_ + part_got_; }
  // The buffered ones: the part is not among them.
  const char* unread_data() const { return data_ + start_; }
  std::size_t buffered() const { return end_ - start_; }
  // Where the next read goes: the rest of the part, or the free space
  // after the buffered data.
  char* space() const { return filling_part() ? part_ + part_got_ : data_ + end_; }
  std::size_t space_size() const {
    return filling_part() ? part_size_ - part_got_ : capacity_ - end_;
  }
  void received(std::size_t n) {
    if (filling_part())
      part_got_ += n;
    else
      end_ += n;
  }
  // Consumes `n` unread bytes, the whole part among them if there is one.
  void consume(std::size_t n) {
    if (part_) {
      n -= part_size_;
      clear_part();
    }
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }

  // Receives the stretch of `size` bytes that follows the first `at`
  // buffered bytes into `part` instead; the buffered bytes after those
  // (fewer than `size`) are moved there.
  void set_part(std::size_t at, char* part, std::size_t size);
  // Forgets the part (its memory is the caller's).
  void clear_part() { part_ = nullptr, part_at_ = part_size_ = part_got_ = 0; }
  bool has_part() const { return part_ != nullptr; }
  std::size_t part_at() const { return part_at_; }

  // Makes free space for reading towards `need` unread bytes: moves the
  // unread data to the front, or, when the buffer is full of it, doubles the
  // buffer (up to `need`, the part not counted).  False when memory runs out.
  bool make_room(std::size_t need);
  // Gives back memory above the base size when nothing is buffered.
  void shrink();

 private:
  std::size_t base_;
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  char* part_ = nullptr;
  std::size_t part_at_ = 0;
  std::size_t part_size_ = 0;
  std::size_t part_got_ = 0;

  bool filling_part() const { return part_ && part_got_ < part_size_; }
};

// Reads the big-endian 8-byte frame length at `p`.
inline std::uint64_t read_length(const char* p) {
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(p[i]);
  return n;
}

inline void write_length(char* p, std::uint64_t n) {
  for (int i = 7; i >= 0; --i, n >>= 8) p[i] = static_cast<char>(n & 0xff);
}

}  // namespace velqo::wire
