// The agent's entry point: start-up in order, then the main loop until
// "shutdown" or the end of standard input.
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "agent/commands.h"
#include "agent/detector.h"
#include "agent/line_reader.h"
#include "agent/messages.h"
#include "catalog/catalog.h"
#include "catalog/catalog_payload.h"
#include "platform/own_image.h"
#include "platform/standard_streams.h"

namespace gamedetect::agent {
namespace {

// The loop's only periodic wake-up.
constexpr std::chrono::nanoseconds kLongestLineWait = std::chrono::milliseconds(200);

constexpr int kFatalStartupExitCode = 101;

// gamedetect-catalog tells this agent's file from other programs by this mark in its image:
// it embeds a catalog only into a file that holds it. Nothing reads it here.
[[gnu::used]] constexpr auto kAgentImageMark = catalog::agent_mark_bytes<false>();

// One pass per received line or timed-out wait, until "shutdown" or until the
// reader has ended and every line it sent has been handled.
void run_main_loop(LineReceiver& receiver, Detector& detector) {
  for (;;) {
    Received received = receiver.receive_line(kLongestLineWait);
    if (std::holds_alternative<Disconnected>(received)) return;
    if (const auto* line = std::get_if<std::string>(&received)) {
      HostCommand command = decode_command(*line);
      // Lines queued behind "shutdown" are never handled.
      if (std::holds_alternative<Shutdown>(command)) return;
      detector.apply(std::move(command));
    }
    detector.scan_if_due();
  }
}

// What to do, said after the reason when the agent cannot read its own file (Linux reads it at
// every start, so an execute-only install fails) or finds after it bytes that are not a whole
// catalog (an installer's trailer, say).
constexpr std::string_view kOwnFileRemedy =
    "; the program must be readable, not only executable, by the user who runs it";
constexpr std::string_view kAppendedBytesRemedy =
    "; nothing may be appended to this program or changed in it: install it byte for byte as "
    "built or as gamedetect-catalog embed wrote it";

// The catalog a product put into this program's file when there is one, else the one compiled
// in; the error text when it cannot be loaded. The catalog keeps its own copy of what it uses,
// so the memory of the document it was read from is given back before this returns.
std::variant<catalog::GameCatalog, std::string> load_catalog() {
  auto mapped = platform::map_own_image();
  if (auto* unreadable = std::get_if<platform::OwnImageUnreadable>(&mapped)) {
    return "this program's own file cannot be read: " + unreadable->reason +
           std::string(kOwnFileRemedy);
  }
  // Its mapping, if it made one, is undone when this returns.
  const auto& image = std::get<platform::OwnImage>(mapped);
  const auto found = catalog::find_catalog_payload(image.bytes());
  if (const auto* damaged = std::get_if<catalog::ProgramImageDamaged>(&found)) {
    return "this program's own file cannot be read: " + damaged->reason;
  }
  if (const auto* payload = std::get_if<std::string_view>(&found)) {
    const auto document = catalog::decode_catalog_payload(*payload);
    if (const auto* broken = std::get_if<std::string>(&document)) {
      return *broken + std::string(kAppendedBytesRemedy);
    }
    auto loaded = catalog::parse_catalog(std::get<std::string_view>(document));
    // Pages the loader mapped (Windows) would otherwise stay resident.
    platform::release_image_pages(*payload);
    return loaded;
  }
  auto loaded = catalog::parse_catalog(catalog::embedded_catalog_text());
  // The pages of the compiled-in document would otherwise stay resident for the life of the
  // agent.
  platform::release_image_pages(catalog::embedded_catalog_text());
  return loaded;
}

int run_agent() {
  platform::prepare_standard_streams();

  auto loaded = load_catalog();
  if (const auto* error = std::get_if<std::string>(&loaded)) {
    // Nothing may reach standard output before this, not even "hello".
    platform::write_standard_error(catalog::format_catalog_failure(*error) + "\n");
    return kFatalStartupExitCode;
  }
  // Declared in start-up order, so that leaving releases the receiver, then
  // the detector, then the catalog.
  const catalog::GameCatalog catalog = std::get<catalog::GameCatalog>(std::move(loaded));
  Detector detector(catalog, ScanEnvironment::real());

  // "hello" goes out before anything is read from standard input.
  write_line(hello_message(catalog.catalog_version));

  auto started = start_reader();
  if (const auto* failure = std::get_if<ReaderStartFailure>(&started)) {
    platform::write_standard_error("failed to spawn thread: " + failure->reason + "\n");
    return kFatalStartupExitCode;
  }
  LineReceiver receiver = std::get<LineReceiver>(std::move(started));

  run_main_loop(receiver, detector);
  // The reader thread may still be blocked on standard input; it is never
  // joined, and the process ends around it.
  return 0;
}

}  // namespace
}  // namespace gamedetect::agent

int main() { return gamedetect::agent::run_agent(); }
