// This process as Linux and other POSIX systems tell it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/this_process.h"

namespace gamedetect::platform {

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void release_image_pages(std::string_view bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes.size()) / page * page;
  if (first >= last) return;
  // Pages of a file mapping that were never written are dropped, not lost: a later touch reads
  // them from the file again. A failure only leaves them resident.
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace gamedetect::platform
