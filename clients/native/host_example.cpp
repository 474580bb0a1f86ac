// gamedetect-host-example: a whole host over the C interface of the host library. It starts the
// agent with detection on, prints every event, keeps the session in a file whenever its saved
// form changes and hands that file back at its next start.
//
//   gamedetect-host-example SESSION_FILE AGENT [AGENT_ARGUMENT...]
//
// A line "scan" on standard input asks for a scan now; the end of standard input shuts the
// agent down. The session file stays for the next start. The paths are passed on as given: on
// Windows in the ANSI code page, where the library takes UTF-8, so an ASCII path is safest.
#include <gamedetect_host.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::string text(gd_string s) { return std::string(s.data ? s.data : "", s.size); }

std::string describe(const gd_session* session) {
  if (!session) return "none";
  std::string out = text(session->game_id) + " \"" + text(session->display_name) + "\" " +
                    text(session->local_session_id);
  for (size_t i = 0; i < session->identity_count; ++i) {
    out += " " + std::to_string(session->identities[i].pid) + "/" +
           std::to_string(session->identities[i].created);
  }
  return out;
}

const char* name(const char* const* names, size_t count, int32_t value) {
  return value >= 1 && static_cast<size_t>(value) <= count ? names[value - 1] : "unknown";
}
const char* const kCurrentCauses[] = {"started", "changed", "stopped", "continued", "lost"};
const char* const kStopCauses[] = {"agent", "not-resumed", "agent-lost"};
const char* const kExitReasons[] = {"shutdown", "gave-up", "exited"};
const char* const kStates[] = {"starting", "running", "restarting", "stopping", "exited"};

// Written beside the file and renamed over it, so a crash never leaves half a session.
void keep(const std::filesystem::path& file, gd_string saved) {
  std::error_code ignored;
  if (saved.size == 0) {
    std::filesystem::remove(file, ignored);
    return;
  }
  std::filesystem::path partial = file;
  partial += ".partial";
  std::ofstream(partial, std::ios::binary)
      .write(saved.data, static_cast<std::streamsize>(saved.size));
  std::filesystem::rename(partial, file, ignored);
}

std::string print(const gd_event& e, const std::filesystem::path& file) {
  switch (e.kind) {
    case GD_EVENT_START:
      return "start " + describe(e.session);
    case GD_EVENT_CHANGE:
      return "change " + describe(e.session) + " from " + describe(e.previous);
    case GD_EVENT_STOP:
      return std::string("stop ") + name(kStopCauses, 3, e.cause) + " " + describe(e.previous);
    case GD_EVENT_CURRENT:
      return std::string("current ") + name(kCurrentCauses, 5, e.cause) + " " +
             describe(e.session) + " pending " + describe(e.pending);
    case GD_EVENT_STATE:
      return std::string("state ") + name(kStates, 5, e.state) +
             (e.pid ? " pid " + std::to_string(e.pid) : "");
    case GD_EVENT_SAVE:
      keep(file, e.saved);
      return "save " + std::to_string(e.saved.size) + " bytes";
    case GD_EVENT_ERROR:
      return "error " + std::to_string(e.error_code) + " " + text(e.message);
    case GD_EVENT_RESTART:
      return "restart pid " + std::to_string(e.pid) + " after " + std::to_string(e.previous_pid) +
             " attempt " + std::to_string(e.attempt) + (e.resumed ? " resumed" : "");
    case GD_EVENT_EXIT:
      return std::string("exit ") + name(kExitReasons, 3, e.cause) + " " + text(e.message);
    case GD_EVENT_DIAG:
      return "diag " + text(e.line);
  }
  return "event " + std::to_string(e.kind);
}

// Shared with the input thread, which may outlive main() blocked in a read: not locals.
std::mutex host_lock;
bool host_open = true;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: gamedetect-host-example SESSION_FILE AGENT [AGENT_ARGUMENT...]\n";
    return 2;
  }
  const std::filesystem::path file = argv[1];
  std::string saved;
  {  // closed at once: Windows replaces no file that is open
    std::ifstream in(file, std::ios::binary);
    saved.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  gd_host_options options;
  gd_host_options_init(&options);
  options.agent_path = argv[2];
  options.args = argv + 3;
  options.arg_count = static_cast<size_t>(argc - 3);
  options.saved_session = saved.data();
  options.saved_session_size = saved.size();
  options.detect = 1;
  options.hello_timeout_ms = 60000;  // a first start under Wine may create its prefix
  gd_host* host = nullptr;
  gd_error error;
  if (gd_host_create(&options, &host, &error) != GD_OK) {
    std::cerr << "gamedetect-host-example: " << error.message << "\n";
    return 1;
  }

  // Commands come from another thread, which the library allows; the lock keeps them off a
  // destroyed handle.
  std::thread([host] {
    for (std::string line; std::getline(std::cin, line);) {
      std::lock_guard<std::mutex> held(host_lock);
      if (host_open && line.rfind("scan", 0) == 0) gd_host_scan_now(host, nullptr);
    }
    std::lock_guard<std::mutex> held(host_lock);
    if (host_open) gd_host_shutdown(host, 0, nullptr);
  }).detach();

  int exit_code = 0;
  gd_event event{};
  event.size = sizeof event;
  while (gd_host_next_event(host, &event, UINT32_MAX) == GD_OK) {
    std::cout << print(event, file) << std::endl;
    if (event.kind == GD_EVENT_EXIT && event.cause != GD_EXIT_SHUTDOWN) exit_code = 1;
  }
  {
    std::lock_guard<std::mutex> held(host_lock);
    host_open = false;
    gd_host_destroy(host);
  }
  return exit_code;
}
