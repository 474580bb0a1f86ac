// Helper of the agent benchmark on Linux: the bare /proc walks timed in-process, the idle
// processes they walk over, and the least a program can do before its first line.
//
// Commands, one per line on standard input, each answered by one line:
//   idle COUNT        starts or kills children until COUNT idle ones run; answers
//                     "pids P1 P2 ...".
//   comm COUNT        walks the process list COUNT times reading every process's name;
//                     answers the nanoseconds taken and the bytes read.
//   stat COUNT        the same, reading every process's stat line.
// At the end of input the idle children are killed and the helper ends. With the argument
// "hello" it writes "hello" at once and waits for the end of input instead.
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "proc_floor.h"

namespace {

std::uint64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// Stands for the least a program does between its start and its first line.
int say_hello() {
  static constexpr char kHello[] = "hello\n";
  if (::write(STDOUT_FILENO, kHello, sizeof kHello - 1) < 0) return 1;
  char byte = 0;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  return 0;
}

void timed_walks(std::size_t (*walk)(), unsigned long count) {
  std::size_t bytes = 0;
  const std::uint64_t start = now_ns();
  for (unsigned long i = 0; i < count; ++i) bytes += walk();
  const std::uint64_t elapsed = now_ns() - start;
  // The byte count keeps the walks from being optimised away.
  std::printf("%llu %zu\n", static_cast<unsigned long long>(elapsed), bytes);
}

int serve() {
  gamedetect::bench::IdleProcesses idle;
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    unsigned long count = 0;
    if (std::sscanf(line, "idle %lu", &count) == 1) {
      if (!idle.resize(count)) {
        std::printf("failed\n");
      } else {
        std::string answer = "pids";
        for (const pid_t pid : idle.pids()) answer += " " + std::to_string(pid);
        std::printf("%s\n", answer.c_str());
      }
    } else if (std::sscanf(line, "comm %lu", &count) == 1) {
      timed_walks(gamedetect::bench::comm_floor_walk, count);
    } else if (std::sscanf(line, "stat %lu", &count) == 1) {
      timed_walks(gamedetect::bench::stat_floor_walk, count);
    } else {
      std::printf("unknown\n");
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "hello") == 0) return say_hello();
  return serve();
}
