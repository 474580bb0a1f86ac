// Helper of the agent benchmark on Windows: the bare toolhelp walk timed in-process, and an
// idle program to copy under other names so that the walk has more processes to pass over.
//
// Commands, one per line on standard input, each answered by one line:
//   walk COUNT   walks the process list COUNT times; answers the nanoseconds taken and the
//                number of entries seen.
//   names        walks it once; answers the executable names of the entries, each followed
//                by a slash (a character no file name holds).
// With the argument "idle" the program waits until it is killed instead.
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The least any scan must do: one snapshot of the processes, every entry read, the snapshot
// closed. Returns the number of entries.
std::size_t toolhelp_walk() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::size_t entries = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    ++entries;
  }
  ::CloseHandle(snapshot);
  return entries;
}

std::string entry_names() {
  std::string names;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return names;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    char name[4 * MAX_PATH];
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, entry.szExeFile, -1, name, sizeof name, nullptr, nullptr);
    if (n > 0) names += std::string(name) + "/";
  }
  ::CloseHandle(snapshot);
  return names;
}

int serve() {
  LARGE_INTEGER frequency{};
  ::QueryPerformanceFrequency(&frequency);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    unsigned long count = 0;
    if (std::sscanf(line, "walk %lu", &count) == 1) {
      std::size_t entries = 0;
      LARGE_INTEGER start{}, end{};
      ::QueryPerformanceCounter(&start);
      for (unsigned long i = 0; i < count; ++i) entries += toolhelp_walk();
      ::QueryPerformanceCounter(&end);
      const double ns = static_cast<double>(end.QuadPart - start.QuadPart) * 1e9 /
                        static_cast<double>(frequency.QuadPart);
      std::printf("%.0f %zu\n", ns, entries);
    } else if (std::strncmp(line, "names", 5) == 0) {
      std::printf("%s\n", entry_names().c_str());
    } else {
      std::printf("unknown\n");
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "idle") == 0) {
    ::Sleep(INFINITE);
    return 0;
  }
  return serve();
}
