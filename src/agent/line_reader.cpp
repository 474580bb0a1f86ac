// The line cutter, the line channel and the reader thread.
#include "agent/line_reader.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace gamedetect::agent {
namespace {

// Bytes asked of standard input per read.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

// One CR before the LF is not part of the line, so a line of kMaxLineBytes
// ended by CR LF needs one byte more while it is being collected.
constexpr std::size_t kMaxKeptBytes = kMaxLineBytes + 1;

}  // namespace

bool LineCutter::Utf8Validator::accept(unsigned char byte) {
  if (needed_ > 0) {
    if (byte < low_ || byte > high_) return false;
    --needed_;
    low_ = 0x80;
    high_ = 0xBF;
    return true;
  }
  if (byte < 0x80) return true;
  // Lead bytes. C0, C1 and E0/F0 followed by a low byte would be overlong;
  // ED followed by A0..BF would be a surrogate; F4 followed by 90..BF and
  // F5..FF would lie past U+10FFFF.
  if (byte >= 0xC2 && byte <= 0xDF) {
    needed_ = 1;
  } else if (byte == 0xE0) {
    needed_ = 2;
    low_ = 0xA0;
  } else if (byte == 0xED) {
    needed_ = 2;
    high_ = 0x9F;
  } else if (byte >= 0xE1 && byte <= 0xEF) {
    needed_ = 2;
  } else if (byte == 0xF0) {
    needed_ = 3;
    low_ = 0x90;
  } else if (byte >= 0xF1 && byte <= 0xF3) {
    needed_ = 3;
  } else if (byte == 0xF4) {
    needed_ = 3;
    high_ = 0x8F;
  } else {
    return false;
  }
  return true;
}

LineCutter::Cut LineCutter::feed(std::string_view bytes) {
  Cut cut;
  if (done_) return cut;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (!utf8_.accept(byte)) {
      // Bytes past the length limit are still checked: invalid input ends
      // reading wherever it sits in a line.
      done_ = true;
      line_.clear();
      cut.invalid = true;
      return cut;
    }
    if (byte == '\n') {
      append_to_line(bytes.substr(line_start, i - line_start));
      end_line(true, cut);
      line_start = i + 1;
    }
  }
  append_to_line(bytes.substr(line_start));
  return cut;
}

LineCutter::Cut LineCutter::finish() {
  Cut cut;
  if (done_) return cut;
  done_ = true;
  if (!utf8_.at_boundary()) {
    line_.clear();
    cut.invalid = true;
    return cut;
  }
  if (!line_.empty() || overflowed_) end_line(false, cut);
  return cut;
}

void LineCutter::append_to_line(std::string_view bytes) {
  if (overflowed_ || bytes.empty()) return;
  if (line_.size() + bytes.size() > kMaxKeptBytes) {
    // Too long whatever follows: stop holding it, but keep cutting.
    overflowed_ = true;
    line_.clear();
    return;
  }
  line_.append(bytes);
}

void LineCutter::end_line(bool by_line_feed, Cut& cut) {
  const bool too_long = overflowed_;
  overflowed_ = false;
  if (too_long) return;
  if (by_line_feed && !line_.empty() && line_.back() == '\r') line_.pop_back();
  if (line_.size() > kMaxLineBytes) {
    line_.clear();
    return;
  }
  cut.lines.push_back(std::move(line_));
  line_.clear();
}

struct LineChannelState {
  std::mutex mutex;
  std::condition_variable line_ready;
  std::condition_variable room_ready;
  std::deque<std::string> lines;
  std::size_t queued_bytes = 0;  // charged as in kChannelBudgetBytes
  bool sender_gone = false;
  bool receiver_gone = false;
};

namespace {

std::size_t charge(const std::string& line) { return line.size() + kLineOverheadBytes; }

}  // namespace

LineSender::LineSender(std::shared_ptr<LineChannelState> state) : state_(std::move(state)) {}

LineSender::~LineSender() {
  if (!state_) return;  // moved from
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_gone = true;
  }
  state_->line_ready.notify_all();
}

bool LineSender::send(std::string line) {
  {
    std::unique_lock lock(state_->mutex);
    // A line always fits into an empty queue, so the budget never blocks for good.
    state_->room_ready.wait(lock, [&] {
      return state_->receiver_gone || state_->lines.empty() ||
             state_->queued_bytes + charge(line) <= kChannelBudgetBytes;
    });
    if (state_->receiver_gone) return false;
    state_->queued_bytes += charge(line);
    state_->lines.push_back(std::move(line));
  }
  state_->line_ready.notify_one();
  return true;
}

LineReceiver::LineReceiver(std::shared_ptr<LineChannelState> state) : state_(std::move(state)) {}

LineReceiver::~LineReceiver() {
  if (!state_) return;  // moved from
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->lines.clear();
    state_->queued_bytes = 0;
  }
  state_->room_ready.notify_all();  // a waiting sender gives up
}

Received LineReceiver::receive_line(std::chrono::nanoseconds longest_wait) {
  std::unique_lock lock(state_->mutex);
  const bool ready = state_->line_ready.wait_for(
      lock, longest_wait, [this] { return !state_->lines.empty() || state_->sender_gone; });
  if (!ready) return TimedOut{};
  if (state_->lines.empty()) return Disconnected{};
  std::string line = std::move(state_->lines.front());
  state_->lines.pop_front();
  state_->queued_bytes -= charge(line);
  lock.unlock();
  state_->room_ready.notify_one();
  return line;
}

std::pair<LineSender, LineReceiver> make_line_channel() {
  auto state = std::make_shared<LineChannelState>();
  return {LineSender(state), LineReceiver(state)};
}

void run_reader(const ReadChunk& read_chunk, LineSender sender) {
  LineCutter cutter;
  // Left uninitialised: a page of it becomes resident only once a read has filled it, and
  // most hosts send short lines.
  const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadChunkBytes);
  for (;;) {
    const platform::ReadOutcome outcome = read_chunk({buffer.get(), kReadChunkBytes});
    const bool at_end = !std::holds_alternative<platform::BytesRead>(outcome);
    if (std::holds_alternative<platform::ReadFailed>(outcome)) return;
    LineCutter::Cut cut =
        at_end ? cutter.finish()
               : cutter.feed({buffer.get(), std::get<platform::BytesRead>(outcome).count});
    for (std::string& line : cut.lines) {
      if (!sender.send(std::move(line))) return;
    }
    if (at_end || cut.invalid) return;
  }
}

std::variant<LineReceiver, ReaderStartFailure> start_reader() {
  auto [sender, receiver] = make_line_channel();
  try {
    // The thread owns the sender and, through it, the channel state, so
    // nothing it uses is destroyed when main() returns without joining it.
    std::thread([sender = std::move(sender)]() mutable {
      run_reader(platform::read_standard_input, std::move(sender));
    }).detach();
  } catch (const std::system_error& error) {
    return ReaderStartFailure{error.what()};
  }
  return std::move(receiver);
}

}  // namespace gamedetect::agent
