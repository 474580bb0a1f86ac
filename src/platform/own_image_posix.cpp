// The payload of this program on Linux: the bytes after the ELF file's own contents, found in
// the program's own file through /proc/self/exe and mapped, like the rest of the program.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/catalog_payload.h"
#include "platform/own_image.h"

namespace gamedetect::platform {
namespace {

// Closes the file it was given when it goes.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads `size` bytes at `offset` whole, or says why not.
std::variant<std::vector<char>, OwnImageUnreadable> read_at(int fd, std::uint64_t offset,
                                                            std::uint64_t size) {
  std::vector<char> bytes(size);
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t got =
        ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return OwnImageUnreadable{std::string("/proc/self/exe: ") + std::strerror(errno)};
    if (got == 0) return OwnImageUnreadable{"/proc/self/exe: shorter than its headers say"};
    done += static_cast<std::uint64_t>(got);
  }
  return bytes;
}

}  // namespace

OwnPayload::~OwnPayload() {
  if (mapping_ != nullptr) ::munmap(mapping_, mapping_size_);
}

std::variant<NoOwnPayload, OwnPayload, OwnImageUnreadable> find_own_payload() {
  // The kernel's link to the very file this process runs, even when it was renamed since.
  const OpenFile file(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0)
    return OwnImageUnreadable{std::string("/proc/self/exe: ") + std::strerror(errno)};
  struct stat status {};
  if (::fstat(file.fd(), &status) != 0) {
    return OwnImageUnreadable{std::string("/proc/self/exe: ") + std::strerror(errno)};
  }
  auto header = read_at(file.fd(), 0, lib::kElfHeaderBytes);
  if (auto* failed = std::get_if<OwnImageUnreadable>(&header)) return std::move(*failed);
  const std::string_view header_bytes(std::get<std::vector<char>>(header).data(),
                                      lib::kElfHeaderBytes);
  const std::optional<lib::ByteSpan> table = lib::elf_program_header_span(header_bytes);
  if (!table) return OwnImageUnreadable{"/proc/self/exe: not a 64-bit ELF file"};
  auto program_headers = read_at(file.fd(), table->offset, table->size);
  if (auto* failed = std::get_if<OwnImageUnreadable>(&program_headers)) return std::move(*failed);
  const auto& table_bytes = std::get<std::vector<char>>(program_headers);
  const std::optional<std::uint64_t> end =
      lib::elf_contents_end(header_bytes, std::string_view(table_bytes.data(), table_bytes.size()));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (!end) return OwnImageUnreadable{"/proc/self/exe: its ELF headers are damaged"};
  if (size <= *end) return NoOwnPayload{};
  // Mapped rather than read: its pages come from the page cache as the program's own do, with
  // no copy, and go again with the mapping once the catalog is loaded.
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t first_page = *end / page * page;
  const std::size_t length = size - first_page;
  void* mapping =
      ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, file.fd(), static_cast<off_t>(first_page));
  if (mapping == MAP_FAILED) {
    return OwnImageUnreadable{std::string("/proc/self/exe: ") + std::strerror(errno)};
  }
  const std::string_view bytes(static_cast<const char*>(mapping) + (*end - first_page),
                               size - *end);
  return OwnPayload(bytes, mapping, length);
}

}  // namespace gamedetect::platform
