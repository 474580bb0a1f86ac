// Open file descriptors of this process, one entry each in /proc/self/fd.
#include <dirent.h>

#include <string_view>

#include "handle_count.h"

HandleCounts open_handle_counts() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return {};
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") ++count;
  }
  ::closedir(dir);
  // Not the listing's own descriptor.
  return {.reported = count - 1};
}
