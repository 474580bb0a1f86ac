// A harmless Windows program that stands in for a game: it prints its process id and creation
// time (the raw 100-ns count), then waits until it is killed.
#include <windows.h>

#include <cstdio>

int main() {
  FILETIME created{}, exited{}, kernel{}, user{};
  ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user);
  const unsigned long long raw =
      (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  std::printf("%lu %llu\n", static_cast<unsigned long>(::GetCurrentProcessId()), raw);
  std::fflush(stdout);
  ::Sleep(INFINITE);
  return 0;
}
