// This program's own image on Linux: the file it runs from, through /proc/self/exe, mapped
// whole and read-only, like the rest of the program.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/own_image.h"

namespace gamedetect::platform {
namespace {

OwnImageUnreadable os_error() {
  return OwnImageUnreadable{std::string("/proc/self/exe: ") + std::strerror(errno)};
}

}  // namespace

OwnImage::~OwnImage() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

void release_image_pages(std::string_view bytes) {
  const WholePages pages =
      whole_pages_inside(bytes, static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)));
  if (pages.size == 0) return;
  // Pages of a file mapping that were never written are dropped, not lost: a later touch reads
  // them from the file again. A failure only leaves them resident.
  ::madvise(reinterpret_cast<void*>(pages.first), pages.size, MADV_DONTNEED);
}

std::variant<OwnImage, OwnImageUnreadable> map_own_image() {
  // The kernel's link to the very file this process runs, even when it was renamed since.
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error();
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const OwnImageUnreadable failed = os_error();
    ::close(fd);
    return failed;
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size == 0) {
    ::close(fd);
    return OwnImageUnreadable{"/proc/self/exe: it is empty"};
  }
  // Mapped rather than read: only the pages touched (the headers, a payload) come in, from the
  // page cache as the program's own do, with no copy; they go again with the mapping.
  void* mapping = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const OwnImageUnreadable failed = mapping == MAP_FAILED ? os_error() : OwnImageUnreadable{};
  ::close(fd);  // the mapping holds the file
  if (mapping == MAP_FAILED) return failed;
  return OwnImage(std::string_view(static_cast<const char*>(mapping), size), mapping, size);
}

}  // namespace gamedetect::platform
