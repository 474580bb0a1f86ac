// File access for the tools through the standard library. Stream operations catch what the
// stream buffer throws (a read of a folder fails with EISDIR on Linux) and only set their state,
// so nothing escapes as an exception.
#include "tools/file_access.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace gamedetect::tools {
namespace {

// A path built from UTF-8 opens by its wide name on Windows, not through the code page.
std::filesystem::path path_of(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// The reason the C library left in errno, which the streams keep none of; a folder said as such.
FileUnusable reason_for(const std::filesystem::path& name, int error) {
  std::error_code ignored;
  if (std::filesystem::is_directory(name, ignored)) return {"it is a folder"};
  return {error != 0 ? std::generic_category().message(error) : "unknown reason"};
}

constexpr std::streamsize kChunkBytes = 1 << 16;

}  // namespace

std::variant<std::string, FileUnusable> read_whole_file(const std::string& path) {
  const std::filesystem::path name = path_of(path);
  std::error_code ignored;
  if (std::filesystem::is_directory(name, ignored)) return FileUnusable{"it is a folder"};
  errno = 0;
  std::ifstream file(name, std::ios::binary);
  if (!file) return reason_for(name, errno);
  std::string text;
  char chunk[kChunkBytes];
  while (file.read(chunk, kChunkBytes) || file.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(file.gcount()));
    if (!file) break;
  }
  if (file.bad()) return reason_for(name, errno);
  return text;
}

std::optional<FileUnusable> write_whole_file(const std::string& path, const std::string& bytes) {
  const std::filesystem::path name = path_of(path);
  errno = 0;
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) return reason_for(name, errno);
  return std::nullopt;
}

std::string unreadable_report(const std::string& path, const FileUnusable& why) {
  return path + ": error: cannot be read: " + why.reason + "\n";
}

}  // namespace gamedetect::tools
