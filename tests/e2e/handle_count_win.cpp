// Open handles of this process, as Windows counts and lists them.
#include <windows.h>
// winternl.h needs the types of windows.h.
#include <winternl.h>

#include <vector>

#include "handle_count.h"

namespace {

// SystemExtendedHandleInformation: its entries carry whole process ids, unlike those of the
// older SystemHandleInformation, which keep 16 bits.
constexpr auto kExtendedHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(64);
constexpr NTSTATUS kInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004L);
constexpr std::size_t kMaxTableBytes = std::size_t{256} << 20;

struct HandleEntry {
  PVOID object;
  ULONG_PTR process_id;
  ULONG_PTR handle_value;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG handle_attributes;
  ULONG reserved;
};

struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};

std::optional<std::uint64_t> listed_handles() {
  std::vector<unsigned char> buffer(std::size_t{1} << 16);
  for (;;) {
    ULONG needed = 0;
    const NTSTATUS status = ::NtQuerySystemInformation(kExtendedHandleInformation, buffer.data(),
                                                       static_cast<ULONG>(buffer.size()), &needed);
    if (status == kInfoLengthMismatch && buffer.size() < kMaxTableBytes) {
      // The table grows as other processes open handles: ask again with room to spare.
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (status != 0) return std::nullopt;
    break;
  }
  const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
  const std::size_t room = (buffer.size() - offsetof(HandleTable, entries)) / sizeof(HandleEntry);
  if (table->count > room) return std::nullopt;
  std::uint64_t own = 0;
  for (ULONG_PTR i = 0; i < table->count; ++i) {
    if (table->entries[i].process_id == ::GetCurrentProcessId()) ++own;
  }
  return own;
}

}  // namespace

HandleCounts open_handle_counts() {
  HandleCounts counts;
  DWORD count = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &count)) counts.reported = count;
  counts.listed = listed_handles();
  return counts;
}
