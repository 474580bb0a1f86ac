// Fuzzes line cutting: any stream in any chunking gives the lines of one plain reading.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/line_reader.h"
#include "reference_utf8.h"

namespace gamedetect {
namespace {

using agent::kMaxLineBytes;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

struct Reading {
  std::vector<std::string> lines;
  bool invalid = false;
  // Offset of the first invalid byte, or npos.
  std::size_t invalid_at = std::string_view::npos;

  bool operator==(const Reading& other) const {
    return lines == other.lines && invalid == other.invalid;
  }
};

// The whole stream at once, one line at a time: read up to and including the
// next LF; the bytes must be UTF-8; drop the LF and one CR before it; pass the
// line on unless it is longer than the limit. Without `at_end` the input broke
// off (a read failure), so a last line without LF is not passed on.
Reading reference_reading(std::string_view stream, bool at_end) {
  Reading reading;
  std::size_t start = 0;
  while (start < stream.size()) {
    const std::size_t newline = stream.find('\n', start);
    const bool by_line_feed = newline != std::string_view::npos;
    const std::size_t end = by_line_feed ? newline + 1 : stream.size();
    std::string_view line = stream.substr(start, end - start);
    if (!by_line_feed && !at_end) break;
    if (const std::size_t bad = first_invalid_utf8_byte(line); bad != std::string_view::npos) {
      reading.invalid = true;
      reading.invalid_at = start + bad;
      break;
    }
    if (by_line_feed) {
      line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (line.size() <= kMaxLineBytes) reading.lines.emplace_back(line);
    start = end;
  }
  return reading;
}

// The fuzz input: a header byte (bit 7: the input breaks off with a read
// failure; bits 0-3: how many chunk sizes follow), the chunk sizes, then the
// stream. Sizes are used in turn; 0 is an empty chunk, and bytes from 0xF0 up
// stand for whole KiB so that over-long lines come cheaply.
struct Script {
  bool read_fails = false;
  std::vector<std::size_t> sizes;
  std::string_view stream;
};

Script read_script(std::string_view data) {
  Script script;
  if (data.empty()) return script;
  const auto header = static_cast<unsigned char>(data.front());
  data.remove_prefix(1);
  script.read_fails = (header & 0x80) != 0;
  const std::size_t count = std::min<std::size_t>(header & 0x0F, data.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto size = static_cast<unsigned char>(data[i]);
    script.sizes.push_back(size < 0xF0 ? size : (size - 0xEFu) * 1024);
  }
  data.remove_prefix(count);
  // With no non-empty size the stream goes in as one chunk.
  if (std::all_of(script.sizes.begin(), script.sizes.end(), [](std::size_t s) { return s == 0; })) {
    script.sizes.push_back(data.size());
  }
  script.stream = data;
  return script;
}

// The stream cut into chunks by the sizes of `script`, in turn.
std::vector<std::string_view> chunks_of(const Script& script) {
  std::vector<std::string_view> chunks;
  std::size_t at = 0;
  for (std::size_t turn = 0; at < script.stream.size(); ++turn) {
    const std::size_t size =
        std::min(script.sizes[turn % script.sizes.size()], script.stream.size() - at);
    chunks.push_back(script.stream.substr(at, size));
    at += size;
  }
  return chunks;
}

// Index of the chunk that holds byte `offset`, or the number of chunks when
// the offset is at the end.
std::size_t chunk_holding(const std::vector<std::string_view>& chunks, std::size_t offset) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (offset < start + chunks[i].size()) return i;
    start += chunks[i].size();
  }
  return chunks.size();
}

void check_cutter(const std::vector<std::string_view>& chunks, std::string_view stream) {
  const Reading expected = reference_reading(stream, /*at_end=*/true);
  const std::size_t stop_chunk =
      expected.invalid ? chunk_holding(chunks, expected.invalid_at) : chunks.size() + 1;

  agent::LineCutter cutter;
  Reading got;
  for (std::size_t i = 0; i <= chunks.size(); ++i) {
    agent::LineCutter::Cut cut = i < chunks.size() ? cutter.feed(chunks[i]) : cutter.finish();
    if (got.invalid) {
      require(cut.lines.empty() && !cut.invalid, "the cutter went on after invalid input");
    }
    require(cut.invalid == (i == stop_chunk), "invalid input reported at another chunk");
    got.invalid = got.invalid || cut.invalid;
    for (std::string& line : cut.lines) got.lines.push_back(std::move(line));
  }
  require(got == expected, "chunked cutting differs from the plain reading");
}

// The reader loop over the same chunks, ended by the end of input or a read
// failure: the same lines arrive through the channel, and nothing is read past
// the read that brought the first invalid byte.
void check_reader(const std::vector<std::string_view>& chunks, std::string_view stream,
                  bool read_fails) {
  const Reading expected = reference_reading(stream, /*at_end=*/!read_fails);
  const std::size_t invalid_at = first_invalid_utf8_byte(stream);
  std::vector<std::string_view> reads;
  for (std::string_view chunk : chunks) {
    if (!chunk.empty()) reads.push_back(chunk);  // a read gives at least one byte
  }

  std::size_t next = 0;
  std::size_t offset = 0;  // into reads[next], when a read was larger than the buffer
  std::size_t handed = 0;  // bytes of the stream handed out so far
  std::size_t calls = 0;
  std::size_t last_call = 0;  // the read that must be the reader's last
  const agent::ReadChunk read_chunk = [&](std::span<char> buffer) -> platform::ReadOutcome {
    ++calls;
    if (next == reads.size()) {
      if (last_call == 0) last_call = calls;
      if (read_fails) return platform::ReadFailed{};
      return platform::EndOfInput{};
    }
    const std::size_t count = std::min(buffer.size(), reads[next].size() - offset);
    std::memcpy(buffer.data(), reads[next].data() + offset, count);
    if (last_call == 0 && invalid_at >= handed && invalid_at < handed + count) last_call = calls;
    handed += count;
    offset += count;
    if (offset == reads[next].size()) {
      ++next;
      offset = 0;
    }
    return platform::BytesRead{count};
  };

  auto [sender, receiver] = agent::make_line_channel();
  agent::run_reader(read_chunk, std::move(sender));
  std::vector<std::string> lines;
  for (;;) {
    agent::Received received = receiver.receive_line(std::chrono::nanoseconds(0));
    require(!std::holds_alternative<agent::TimedOut>(received), "the ended reader left no end");
    if (std::holds_alternative<agent::Disconnected>(received)) break;
    lines.push_back(std::move(std::get<std::string>(received)));
  }
  require(lines == expected.lines, "the reader's lines differ from the plain reading");
  require(last_call != 0 && calls == last_call, "the reader stopped early or read on past its end");
}

}  // namespace
}  // namespace gamedetect

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const gamedetect::Script script =
      gamedetect::read_script(std::string_view(reinterpret_cast<const char*>(data), size));
  if (script.sizes.empty()) return 0;
  const std::vector<std::string_view> chunks = gamedetect::chunks_of(script);
  gamedetect::check_cutter(chunks, script.stream);
  // The reader runs on this thread with nobody draining the channel, so the
  // lines must fit the channel's budget: each costs at most its bytes plus the
  // per-line overhead, and there are no more lines than bytes.
  if (script.stream.size() * (gamedetect::agent::kLineOverheadBytes + 1) <
      gamedetect::agent::kChannelBudgetBytes) {
    gamedetect::check_reader(chunks, script.stream, script.read_fails);
  }
  return 0;
}
