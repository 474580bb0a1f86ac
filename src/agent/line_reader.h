// Cuts standard input into command lines on a reader thread and hands them to
// the main loop through a first-in, first-out channel.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/standard_streams.h"

namespace gamedetect::agent {

// The longest line passed on, line feed (and a CR before it) not counted.
inline constexpr std::size_t kMaxLineBytes = 4096;

// Incremental, I/O-free line cutting: feed the input in chunks of any size and
// get the same lines as from reading it whole. Lines end at LF; one CR right
// before the LF is removed. Every byte must be valid UTF-8 (strict: no
// overlong forms, surrogates or values past U+10FFFF); the first invalid byte
// stops the cutter and the line holding it is not delivered. A line longer
// than kMaxLineBytes is dropped, and at most kMaxLineBytes + 1 bytes of a line
// are ever held, however long it runs.
class LineCutter {
 public:
  struct Cut {
    std::vector<std::string> lines;  // complete lines, in input order
    bool invalid = false;            // invalid UTF-8 was found: nothing more comes
  };

  // Takes the next bytes of input.
  Cut feed(std::string_view bytes);

  // Ends the input: a last line without LF is delivered (kept whole, CR
  // included); a UTF-8 sequence cut short by the end is invalid.
  Cut finish();

 private:
  // Strict UTF-8 validation that carries a partial sequence across chunks.
  class Utf8Validator {
   public:
    bool accept(unsigned char byte);
    bool at_boundary() const { return needed_ == 0; }

   private:
    std::uint8_t needed_ = 0;  // continuation bytes still expected
    std::uint8_t low_ = 0x80;  // allowed range of the next continuation byte
    std::uint8_t high_ = 0xBF;
  };

  void append_to_line(std::string_view bytes);
  void end_line(bool by_line_feed, Cut& cut);

  std::string line_;         // the current line so far, at most kMaxLineBytes + 1 bytes
  bool overflowed_ = false;  // the current line is too long: discard it up to its LF
  bool done_ = false;        // invalid input or finish(): feed nothing more
  Utf8Validator utf8_;
};

// How much the channel may hold before the sender waits: far more than any
// host sends in a burst. Each line counts its bytes plus kLineOverheadBytes,
// so that empty lines cost too.
inline constexpr std::size_t kChannelBudgetBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kLineOverheadBytes = 64;

struct TimedOut {};
struct Disconnected {};
// A received line, or why none came.
using Received = std::variant<std::string, TimedOut, Disconnected>;

struct LineChannelState;

// The reader's end of the channel. Destroying it disconnects the channel.
class LineSender {
 public:
  explicit LineSender(std::shared_ptr<LineChannelState> state);
  LineSender(LineSender&&) = default;
  LineSender& operator=(LineSender&&) = delete;
  ~LineSender();

  // Queues `line`; false once the receiving end is gone. Waits only while
  // the queued lines already hold kChannelBudgetBytes, so that a host flooding
  // the agent with lines is slowed down instead of filling memory.
  bool send(std::string line);

 private:
  std::shared_ptr<LineChannelState> state_;
};

// The main loop's end of the channel. Destroying it makes send() fail.
class LineReceiver {
 public:
  explicit LineReceiver(std::shared_ptr<LineChannelState> state);
  LineReceiver(LineReceiver&&) = default;
  LineReceiver& operator=(LineReceiver&&) = delete;
  ~LineReceiver();

  // The oldest queued line; else waits up to `longest_wait` for one. Reports
  // Disconnected only once the sender is gone and every line it sent was
  // handed out.
  Received receive_line(std::chrono::nanoseconds longest_wait);

 private:
  std::shared_ptr<LineChannelState> state_;
};

// A new first-in, first-out line channel.
std::pair<LineSender, LineReceiver> make_line_channel();

// Where the reader gets its bytes: read_standard_input, or a script in tests.
using ReadChunk = std::function<platform::ReadOutcome(std::span<char>)>;

// The reader's whole life: reads until the end of input, a read failure or
// invalid UTF-8, or until the receiving end is gone, sending each line. The
// sender is destroyed on return, which disconnects the channel. Run without a
// receiver draining the channel, it waits once kChannelBudgetBytes are queued.
void run_reader(const ReadChunk& read_chunk, LineSender sender);

struct ReaderStartFailure {
  std::string reason;  // the system's description of the error
};

// Starts the reader thread on standard input and returns the receiving end.
// The thread is detached: it may still be blocked in a read when the process
// ends, and it owns everything it touches.
std::variant<LineReceiver, ReaderStartFailure> start_reader();

}  // namespace gamedetect::agent
