// Reading and writing the files the tools are given, with the OS's reason when they cannot be.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace gamedetect::tools {

// Why a file cannot be read or written: the OS's reason, or "it is a folder". One line.
struct FileUnusable {
  std::string reason;
};

// The whole of the file at `path` (UTF-8; opened by its wide name on Windows). Never throws:
// a folder, a missing file or one without permission is a reason.
std::variant<std::string, FileUnusable> read_whole_file(const std::string& path);

// Writes `bytes` to the file at `path`, replacing it; nothing, or the reason it failed.
std::optional<FileUnusable> write_whole_file(const std::string& path, const std::string& bytes);

// "FILE: error: cannot be read: REASON" with its line feed.
std::string unreadable_report(const std::string& path, const FileUnusable& why);

}  // namespace gamedetect::tools
