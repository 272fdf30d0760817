#pragma once
// Reading a child's output one LF-terminated line at a time (JSON-lines progress), with a bound
// on the length of a line so that a line without end cannot fill memory.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "platform/fd.hpp"
#include "platform/os_error.hpp"

namespace qor::platform {

class LineReader {
 public:
  explicit LineReader(UniqueFd fd, std::size_t read_size = 8192);

  enum class End {
    lf,            // bytes ends with the LF
    unterminated,  // the stream ended inside the line
    too_long,      // the line, LF included, is longer than the bound; bytes holds its start
  };
  struct Line {
    std::string bytes;
    End end = End::lf;
  };

  // The next line of at most max_bytes bytes, LF included (a CR before it is left in place);
  // nullopt at the end of the stream. After too_long the rest of that line is not skipped: the
  // caller is expected to give up on the stream.
  Result<std::optional<Line>> next(std::size_t max_bytes);

  // Closes the stream early; a writer still writing then sees a broken pipe.
  void close() { fd_.reset(); }

  // Waits for more bytes only until this instant: a next() that would wait longer fails with
  // ETIMEDOUT and timed_out() turns true. Without a deadline a read waits as long as it takes.
  void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  bool timed_out() const { return timed_out_; }

 private:
  UniqueFd fd_;
  std::size_t read_size_;
  std::string buf_;
  std::size_t start_ = 0;  // first byte of buf_ not yet handed out
  bool eof_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool timed_out_ = false;

  Status wait_readable();
};

}  // namespace qor::platform
