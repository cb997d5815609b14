// What receiving, decoding and sending messages may cost: the process-wide
// budget of bytes (BUFFER_BUDGET) that frames being received and decoded,
// the messages being served and those being sent share, and
// the allowance of one frame's decoding (DECODE_FACTOR, DECODE_LIMIT).
#pragma once

#include <cstddef>

#include "state.hpp"

namespace velqo::wire {

// Takes `n` bytes of the budget of `budget` bytes (negative: no limit);
// false, with nothing taken, when they do not fit beside what is taken.
bool take_budget(std::size_t n, long long budget) noexcept;
// Gives back bytes taken with take_budget() or wait_budget().
void give_budget(std::size_t n) noexcept;
// Takes `n` bytes, waiting until `deadline` (monotonic seconds) for others
// to give bytes back; called without the interpreter lock.
bool wait_budget(std::size_t n, long long budget, double deadline);

// How much one message may decode to, in estimated bytes of the objects it
// builds: at most `factor` bytes a byte of payload and `limit` bytes in all
// (negative: no such bound).
struct Allowance {
  long long factor = -1;
  long long limit = -1;

  // The allowance of a payload of `size` bytes.
  Py_ssize_t of(Py_ssize_t size) const noexcept;
};

// Reads DECODE_FACTOR and DECODE_LIMIT (ints >= 0, or None for no bound)
// of the settings handed to configure(); false with ValueError (or another
// error) set.  Cheap enough for each call of loads().
bool read_allowance(Allowance* allowance);

}  // namespace velqo::wire
