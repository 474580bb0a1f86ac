// Tests of line cutting, the line channel and the reader loop.
#include "agent/line_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace gamedetect::agent {
namespace {

using namespace std::chrono_literals;
using platform::BytesRead;
using platform::EndOfInput;
using platform::ReadFailed;
using platform::ReadOutcome;

// Mirrors LineCutter::Cut but with defaulted equality, so EXPECT_EQ can compare the lines and flag
// gathered from every feed() and the final finish().
struct CutResult {
  std::vector<std::string> lines;
  bool invalid = false;
  bool operator==(const CutResult&) const = default;
};

// Prints each line's size and only its first 40 bytes, so a failing case with 4096-byte lines
// stays readable.
void PrintTo(const CutResult& result, std::ostream* out) {
  *out << "{lines:";
  for (const std::string& line : result.lines) {
    *out << " [" << line.size() << " bytes: " << ::testing::PrintToString(line.substr(0, 40))
         << "]";
  }
  *out << ", invalid: " << result.invalid << "}";
}

// Feeds `input` in chunks of `chunk_size` bytes (0: all at once), then ends it.
CutResult cut_in_chunks(std::string_view input, std::size_t chunk_size) {
  LineCutter cutter;
  CutResult result;
  // The invalid flag is or-ed in because it is set only in the Cut that met the bad byte; later
  // calls on a done cutter return an empty Cut with invalid false.
  auto take = [&result](LineCutter::Cut cut) {
    for (std::string& line : cut.lines) result.lines.push_back(std::move(line));
    result.invalid = result.invalid || cut.invalid;
  };
  // With 0, one chunk of input.size() + 1 bytes takes the whole input in a single feed(); for
  // empty input the loop runs no times and only finish() is called.
  if (chunk_size == 0) chunk_size = input.size() + 1;
  for (std::size_t at = 0; at < input.size(); at += chunk_size) {
    take(cutter.feed(input.substr(at, chunk_size)));
  }
  take(cutter.finish());
  return result;
}

// Feeds `input` split once at `split`, then ends it.
CutResult cut_at(std::string_view input, std::size_t split) {
  LineCutter cutter;
  CutResult result;
  // A braced list evaluates its elements left to right, so the two feeds and finish() run in that
  // order. A split of 0 or of input.size() feeds an empty view on one side.
  for (LineCutter::Cut cut :
       {cutter.feed(input.substr(0, split)), cutter.feed(input.substr(split)), cutter.finish()}) {
    for (std::string& line : cut.lines) result.lines.push_back(std::move(line));
    result.invalid = result.invalid || cut.invalid;
  }
  return result;
}

std::string bytes(std::size_t count, char fill = 'x') { return std::string(count, fill); }

struct CutCase {
  std::string name;
  std::string input;
  CutResult expected;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

std::vector<CutCase> cut_cases() {
  // Lines at the limit and one byte over; e.g. max_line + "\r" at the end of input is 4097 bytes,
  // since finish() keeps the CR, so it is dropped.
  const std::string max_line = bytes(kMaxLineBytes);
  const std::string one_over = bytes(kMaxLineBytes + 1);
  // Three bytes, so kMaxLineBytes - 3 filler bytes plus it make exactly 4096 and fit, while
  // kMaxLineBytes - 2 makes 4097 and is dropped.
  const std::string euro = "\xE2\x82\xAC";  // U+20AC, three bytes
  return {
      {"no input", "", {{}, false}},
      {"lines end at LF", "a\nbc\n", {{"a", "bc"}, false}},
      {"CR LF ends a line like LF", "a\r\nbc\n", {{"a", "bc"}, false}},
      {"only the CR right before LF is removed", "a\r\r\n", {{"a\r"}, false}},
      {"a lone CR stays in the line", "a\rb\n\r", {{"a\rb", "\r"}, false}},
      {"empty lines are delivered", "\n\r\n\n", {{"", "", ""}, false}},
      {"last line without LF is delivered whole", "a\nlast\r", {{"a", "last\r"}, false}},
      {"longest line is delivered", max_line + "\n", {{max_line}, false}},
      {"longest line with CR LF is delivered", max_line + "\r\n", {{max_line}, false}},
      {"longest last line without LF is delivered", max_line, {{max_line}, false}},
      {"one byte over is dropped, the next line is not", one_over + "\nnext\n", {{"next"}, false}},
      {"one byte over with CR LF is dropped", one_over + "\r\nnext\r\n", {{"next"}, false}},
      {"a CR does not count at the end of input", max_line + "\r", {{}, false}},
      {"a line far over the limit is dropped", bytes(100'000) + "\nnext\n", {{"next"}, false}},
      {"a last line far over the limit is dropped", "a\n" + bytes(10'000), {{"a"}, false}},
      {"a multibyte character just fits",
       bytes(kMaxLineBytes - 3) + euro + "\n",
       {{bytes(kMaxLineBytes - 3) + euro}, false}},
      {"a multibyte character crosses the limit",
       bytes(kMaxLineBytes - 2) + euro + "\nnext\n",
       {{"next"}, false}},
      {"valid UTF-8 of every length and at the edges",
       "\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 "
       "\xF4\x8F\xBF\xBF\n",
       {{"\xC2\x80 \xDF\xBF \xE0\xA0\x80 \xED\x9F\xBF \xEE\x80\x80 \xEF\xBF\xBF \xF0\x90\x80\x80 "
         "\xF4\x8F\xBF\xBF"},
        false}},
      {"NUL and DEL are valid bytes",
       std::string("a\0b\x7F\n", 5),
       {{std::string("a\0b\x7F", 4)}, false}},
      {"invalid byte ends reading; its line is lost", "ok\nbad\xFF\nlater\n", {{"ok"}, true}},
      {"a lone continuation byte", "\x80\n", {{}, true}},
      {"overlong two-byte form", "\xC0\xAF\n", {{}, true}},
      {"C1 lead byte", "\xC1\xBF\n", {{}, true}},
      {"overlong three-byte form", "\xE0\x9F\xBF\n", {{}, true}},
      {"UTF-16 surrogate", "\xED\xA0\x80\n", {{}, true}},
      {"overlong four-byte form", "\xF0\x8F\xBF\xBF\n", {{}, true}},
      {"past U+10FFFF", "\xF4\x90\x80\x80\n", {{}, true}},
      {"F5 lead byte", "\xF5\x80\x80\x80\n", {{}, true}},
      {"LF inside a sequence", "\xE2\x82\nnext\n", {{}, true}},
      {"sequence cut short by the end of input", "ok\n\xE2\x82", {{"ok"}, true}},
      {"four-byte sequence cut short by the end", "ok\n\xF0\x9F\x98", {{"ok"}, true}},
      {"invalid byte past the limit still ends reading",
       "ok\n" + bytes(kMaxLineBytes + 10) + "\xFF" + "\nnext\n",
       {{"ok"}, true}},
      {"valid multibyte past the limit is skipped over",
       bytes(kMaxLineBytes + 10) + euro + euro + "\nnext\n",
       {{"next"}, false}},
  };
}

class LineCutterTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(LineCutterTest, SameLinesWhateverTheChunking) {
  const CutCase& c = GetParam();
  EXPECT_EQ(cut_in_chunks(c.input, 0), c.expected) << "all at once";
  EXPECT_EQ(cut_in_chunks(c.input, 1), c.expected) << "byte by byte";
  // Chunk sizes of kMaxLineBytes and kMaxLineBytes + 1 put chunk edges right at the length limit;
  // 2, 3 and 7 cut through multibyte sequences and CR LF pairs.
  const std::size_t chunk_sizes[] = {2, 3, 7, kMaxLineBytes, kMaxLineBytes + 1};
  for (std::size_t size : chunk_sizes) {
    EXPECT_EQ(cut_in_chunks(c.input, size), c.expected) << "chunks of " << size;
  }
  // Every split point is tried only for short inputs, since each split re-cuts the whole input and
  // the 100'000-byte case would cost about 10^10 steps.
  if (c.input.size() <= 64) {
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      EXPECT_EQ(cut_at(c.input, split), c.expected) << "split at " << split;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LineCutterTest, ::testing::ValuesIn(cut_cases()),
                         [](const auto& info) {
                           std::string name;
                           // Parameterised test names may hold only letters, digits and
                           // underscores, so every other character of the case name becomes '_'.
                           for (char c : info.param.name) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

// Once invalid input is seen, done_ makes both feed() and finish() return empty cuts, even for
// valid later bytes.
TEST(LineCutter, NothingMoreAfterInvalidInput) {
  LineCutter cutter;
  EXPECT_TRUE(cutter.feed("\xFF").invalid);
  EXPECT_TRUE(cutter.feed("fine\n").lines.empty());
  EXPECT_TRUE(cutter.finish().lines.empty());
}

// A scripted standard input: each entry is one read's outcome.
class ScriptedInput {
 public:
  // Stored as a deque so each read can pop the front entry.
  explicit ScriptedInput(std::vector<std::variant<std::string, EndOfInput, ReadFailed>> script)
      : script_(script.begin(), script.end()) {}

  ReadOutcome operator()(std::span<char> buffer) {
    // Counts every call, including those after the script runs out, so a test can check how far
    // the reader read.
    ++reads_;
    // An exhausted script reads as end of input, so a reader that reads too far ends instead of
    // waiting forever.
    if (script_.empty()) return EndOfInput{};
    auto next = std::move(script_.front());
    script_.pop_front();
    if (std::holds_alternative<EndOfInput>(next)) return EndOfInput{};
    if (std::holds_alternative<ReadFailed>(next)) return ReadFailed{};
    const std::string& chunk = std::get<std::string>(next);
    // A chunk must fit the buffer run_reader passes in (64 KiB), or the copy would run past it.
    EXPECT_LE(chunk.size(), buffer.size());
    std::copy(chunk.begin(), chunk.end(), buffer.begin());
    return BytesRead{chunk.size()};
  }

  int reads() const { return reads_; }

 private:
  std::deque<std::variant<std::string, EndOfInput, ReadFailed>> script_;
  int reads_ = 0;
};

// Everything the receiver gets until it reports Disconnected.
std::vector<std::string> drain(LineReceiver& receiver) {
  std::vector<std::string> lines;
  for (;;) {
    // A zero wait still checks for a queued line or a gone sender before giving up, so TimedOut
    // here means the sender is still alive; drain must be called only after it has ended.
    Received received = receiver.receive_line(0ns);
    if (std::holds_alternative<Disconnected>(received)) return lines;
    EXPECT_TRUE(std::holds_alternative<std::string>(received))
        << "timed out after the sender ended";
    if (!std::holds_alternative<std::string>(received)) return lines;
    lines.push_back(std::get<std::string>(std::move(received)));
  }
}

struct ReaderCase {
  std::string name;
  std::vector<std::variant<std::string, EndOfInput, ReadFailed>> script;
  std::vector<std::string> expected;
};

void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

class RunReaderTest : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(RunReaderTest, SendsLinesThenDisconnects) {
  auto [sender, receiver] = make_line_channel();
  ScriptedInput input(GetParam().script);
  // std::ref keeps the ScriptedInput out of the std::function's own copy, so its reads_ stays
  // visible. run_reader runs on this thread and destroys the sender on return, so drain then ends
  // at Disconnected.
  run_reader(std::ref(input), std::move(sender));
  EXPECT_EQ(drain(receiver), GetParam().expected);
}

// "a\nb" then "c\n" gives "a" and "bc": a line that spans two reads is joined. A read failure
// returns without finish(), so "partial" is lost; after invalid UTF-8 nothing more is read.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunReaderTest,
    ::testing::Values(
        ReaderCase{
            "EndOfInput", {std::string("a\nb"), std::string("c\n"), EndOfInput{}}, {"a", "bc"}},
        ReaderCase{
            "LastLineWithoutLineFeed", {std::string("a\nlast"), EndOfInput{}}, {"a", "last"}},
        ReaderCase{"ReadFailureLosesThePartialLine",
                   {std::string("a\npartial"), ReadFailed{}, std::string("\nnever\n")},
                   {"a"}},
        ReaderCase{"InvalidUtf8StopsReading",
                   {std::string("a\n\xFF"), std::string("never\n"), EndOfInput{}},
                   {"a"}},
        ReaderCase{"NoInput", {EndOfInput{}}, {}}),
    [](const auto& info) { return info.param.name; });

// The receiver is destroyed first, so the first line's send() fails and run_reader returns after
// exactly one read.
TEST(RunReader, StopsReadingOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_line_channel();
  { LineReceiver gone = std::move(receiver); }
  ScriptedInput input({std::string("a\n"), std::string("b\n"), std::string("c\n")});
  run_reader(std::ref(input), std::move(sender));
  EXPECT_EQ(input.reads(), 1);
}

TEST(LineChannel, TimesOutWhileTheSenderIsSilent) {
  auto [sender, receiver] = make_line_channel();
  // With the sender alive and nothing queued, even a 1 ms wait ends in TimedOut; after a send, a 0
  // ns wait finds the line because the condition is checked before waiting.
  EXPECT_TRUE(std::holds_alternative<TimedOut>(receiver.receive_line(1ms)));
  ASSERT_TRUE(sender.send("x"));
  EXPECT_EQ(std::get<std::string>(receiver.receive_line(0ns)), "x");
  EXPECT_TRUE(std::holds_alternative<TimedOut>(receiver.receive_line(0ns)));
}

TEST(LineChannel, HandsOutQueuedLinesInOrderBeforeDisconnected) {
  auto [sender, receiver] = make_line_channel();
  {
    // Moving into a local destroys the sender at the end of the block, which disconnects the
    // channel after all three lines are queued.
    LineSender ending = std::move(sender);
    for (const char* line : {"1", "2", "3"}) ASSERT_TRUE(ending.send(line));
  }
  EXPECT_EQ(drain(receiver), (std::vector<std::string>{"1", "2", "3"}));
  // Disconnected keeps being reported once the queue is empty and the sender is gone.
  EXPECT_TRUE(std::holds_alternative<Disconnected>(receiver.receive_line(0ns)));
}

TEST(LineChannel, SendFailsOnceTheReceiverIsGone) {
  auto [sender, receiver] = make_line_channel();
  { LineReceiver gone = std::move(receiver); }
  EXPECT_FALSE(sender.send("x"));
}

// A receiver waiting on an empty channel wakes for a line or for the end of
// the sender, from another thread; the long wait is only an upper bound.
TEST(LineChannel, WaitingReceiverWakesForLineAndForDisconnect) {
  auto [sender, receiver] = make_line_channel();
  std::thread reader([sender = std::move(sender)]() mutable {
    sender.send("from the reader");
    // Moving the captured sender into a local ends it when the lambda body returns, which wakes
    // the second receive_line() with Disconnected instead of leaving it to wait out its 60 s.
    LineSender ending = std::move(sender);
  });
  Received first = receiver.receive_line(60s);
  Received second = receiver.receive_line(60s);
  reader.join();
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  EXPECT_EQ(std::get<std::string>(first), "from the reader");
  EXPECT_TRUE(std::holds_alternative<Disconnected>(second));
}

// Queues lines of kMaxLineBytes until one more would pass the budget.
std::vector<std::string> fill_to_budget(LineSender& sender) {
  std::vector<std::string> sent;
  // 8 MiB / (4096 + 64) = 2016 lines use 8386560 charged bytes; the 2048 left are less than the
  // 4160 one more such line costs, so the next send waits.
  const std::size_t count = kChannelBudgetBytes / (kMaxLineBytes + kLineOverheadBytes);
  for (std::size_t i = 0; i < count; ++i) {
    // The index prefix makes every line different, so a lost or reordered line changes the
    // comparison; padding keeps each one kMaxLineBytes long.
    sent.push_back(std::to_string(i) + bytes(kMaxLineBytes - std::to_string(i).size()));
    EXPECT_TRUE(sender.send(sent.back()));
  }
  return sent;
}

TEST(LineChannel, FullChannelTakesLinesAgainAsTheyAreReceived) {
  auto [sender, receiver] = make_line_channel();
  std::vector<std::string> expected = fill_to_budget(sender);
  const std::string more = bytes(kMaxLineBytes, 'm');
  expected.push_back(more);
  bool sent = false;
  std::thread reader([&sender, &sent, &more] {
    // Blocks until the main thread receives a line and room_ready is notified; then the move into
    // a local disconnects, so the receive loop ends at Disconnected.
    sent = sender.send(more);  // waits for room
    LineSender ending = std::move(sender);
  });
  std::vector<std::string> received;
  for (Received line = receiver.receive_line(60s); std::holds_alternative<std::string>(line);
       line = receiver.receive_line(60s)) {
    received.push_back(std::get<std::string>(std::move(line)));
  }
  reader.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(received, expected);
}

TEST(LineChannel, SenderWaitingForRoomGivesUpWhenTheReceiverGoes) {
  auto [sender, receiver] = make_line_channel();
  fill_to_budget(sender);
  // Starts true so that false proves send() returned false. Whether the receiver goes before or
  // during the wait, receiver_gone makes send() fail.
  bool sent = true;
  std::thread reader([&sender, &sent] { sent = sender.send(bytes(kMaxLineBytes)); });
  { LineReceiver gone = std::move(receiver); }
  reader.join();
  EXPECT_FALSE(sent);
}

TEST(LineChannel, EmptyLinesCountAgainstTheBudget) {
  auto [sender, receiver] = make_line_channel();
  // 8 MiB / 64 = 131072 empty lines fill the budget exactly; one more cannot fit while lines are
  // queued, so it waits until the receiver goes, which it could not do if empty lines cost
  // nothing.
  for (std::size_t i = 0; i < kChannelBudgetBytes / kLineOverheadBytes; ++i) {
    ASSERT_TRUE(sender.send(""));
  }
  bool sent = true;
  std::thread reader([&sender, &sent] { sent = sender.send(""); });
  { LineReceiver gone = std::move(receiver); }
  reader.join();
  EXPECT_FALSE(sent);
}

}  // namespace
}  // namespace gamedetect::agent
