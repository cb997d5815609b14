#include "buffer.hpp"

#include <poll.h>
#include <time.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace velqo::wire {

double monotonic() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int poll_once(int fd, short events, double seconds) {
  pollfd p = {fd, events, 0};
  int ms = -1;
  if (seconds >= 0) ms = seconds > 2e6 ? 2000000000 : static_cast<int>(std::ceil(seconds * 1e3));
  return poll(&p, 1, ms);
}

Buffer::~Buffer() { std::free(data_); }

bool Buffer::make_room(std::size_t need) {
  if (filling_part()) return true;
  need -= part_size_;
  if (!data_) {
    data_ = static_cast<char*>(std::malloc(base_));
    if (!data_) return false;
    capacity_ = base_;
  }
  if (start_ + need <= capacity_ || (start_ == 0 && end_ < capacity_)) return true;
  // Only the buffered bytes move: a part lives in memory of its own.
  std::size_t have = buffered();
  if (start_) {
    std::memmove(data_, data_ + start_, have);
    start_ = 0;
    end_ = have;
    return true;
  }
  std::size_t grown = capacity_ * 2 < need ? capacity_ * 2 : need;
  // Large blocks are remapped by realloc, not copied.
  char* bigger = static_cast<char*>(std::realloc(data_, grown));
  if (!bigger) return false;
  data_ = bigger;
  capacity_ = grown;
  return true;
}

void Buffer::set_part(std::size_t at, char* part, std::size_t size) {
  std::size_t after = buffered() - at;
  std::memcpy(part, data_ + start_ + at, after);
  end_ = start_ + at;
  part_ = part;
  part_at_ = at;
  part_size_ = size;
  part_got_ = after;
}

void Buffer::shrink() {
  if (unread() || capacity_ <= base_) return;
  std::free(data_);
  data_ = nullptr;
  capacity_ = start_ = end_ = 0;
}

}  // namespace velqo::wire
