// gamedetect-host-driver: a host over the C interface for the tests. It prints every event as
// one JSON line and takes commands on standard input, so that a test can drive the library
// against the real agent, natively and under Wine, and kill it hard at any moment.
//
//   host-driver run [--detect] [--no-restart] [--no-job] [--no-pull] [--saved FILE]
//                   [--hello-ms N] [--shutdown-ms N] [--initial-delay-ms N] [--rapid-ms N]
//                   [--max-failures N] [--inheriting-children N] -- AGENT [ARGS...]
//   host-driver linger MS          sleeps, then exits (the inheriting child)
//   host-driver kill PID           ends PID at once
//   host-driver leaky-agent        says hello, leaves its output open in a child, exits 3
//   host-driver wait-gone PID MS   prints {"gone":true,"ms":N} once PID is gone, or false
//
// Commands, one a line: detect 0|1, sleep 0|1, scan, shutdown MS, destroy, quit.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_os.h"
#include "gamedetect_host.h"

namespace testing = gamedetect::host::testing;

namespace {

std::mutex print_mutex;

void print(const nlohmann::json& line) {
  std::string text = line.dump() + "\n";
  std::lock_guard lock(print_mutex);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string text(gd_string s) { return s.data ? std::string(s.data, s.size) : std::string(); }

nlohmann::json session_json(const gd_session* session) {
  if (!session) return nullptr;
  nlohmann::json identities = nlohmann::json::array();
  for (size_t i = 0; i < session->identity_count; ++i) {
    identities.push_back(
        {{"pid", session->identities[i].pid}, {"created", session->identities[i].created}});
  }
  return {{"gameId", text(session->game_id)},
          {"displayName", text(session->display_name)},
          {"localSessionId", text(session->local_session_id)},
          {"firstDetectedAt", session->first_detected_at},
          {"identities", identities}};
}

const char* kind_name(int32_t kind) {
  static const char* names[] = {"?",    "start", "change",  "stop", "current", "state",
                                "save", "error", "restart", "exit", "diag"};
  return kind >= 1 && kind <= 10 ? names[kind] : "?";
}

nlohmann::json event_json(const gd_event& e) {
  nlohmann::json out = {{"kind", kind_name(e.kind)}, {"cause", e.cause}};
  switch (e.kind) {
    case GD_EVENT_START:
    case GD_EVENT_CHANGE:
    case GD_EVENT_STOP:
    case GD_EVENT_CURRENT:
      out["session"] = session_json(e.session);
      out["previous"] = session_json(e.previous);
      out["pending"] = session_json(e.pending);
      if (e.has_sequence) out["sequence"] = e.sequence;
      break;
    case GD_EVENT_STATE:
      out["state"] = e.state;
      out["previousState"] = e.previous_state;
      out["pid"] = e.pid;
      break;
    case GD_EVENT_SAVE:
      out["saved"] = text(e.saved);
      out["session"] = session_json(e.session);
      break;
    case GD_EVENT_ERROR:
      out["errorCode"] = e.error_code;
      out["message"] = text(e.message);
      break;
    case GD_EVENT_RESTART:
      out["pid"] = e.pid;
      out["previousPid"] = e.previous_pid;
      out["attempt"] = e.attempt;
      out["resumed"] = e.resumed;
      if (e.has_exit_code) out["exitCode"] = e.exit_code;
      out["signal"] = e.signal;
      break;
    case GD_EVENT_EXIT:
      out["message"] = text(e.message);
      out["session"] = session_json(e.session);
      if (e.has_exit_code) out["exitCode"] = e.exit_code;
      out["signal"] = e.signal;
      break;
    case GD_EVENT_DIAG:
      out["line"] = text(e.line);
      break;
  }
  return out;
}

int run(int argc, char** argv) {
  gd_host_options options;
  gd_host_options_init(&options);
  std::string saved;
  bool pull = true;
  int inheriting_children = 0;
  int i = 2;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    auto number = [&] { return static_cast<uint32_t>(std::stoul(argv[++i])); };
    if (arg == "--") break;
    if (arg == "--detect")
      options.detect = 1;
    else if (arg == "--no-restart")
      options.restart = 0;
    else if (arg == "--no-job")
      options.use_job = 0;
    else if (arg == "--no-pull")
      pull = false;
    else if (arg == "--saved") {
      std::ifstream file(argv[++i], std::ios::binary);
      saved.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else if (arg == "--hello-ms")
      options.hello_timeout_ms = number();
    else if (arg == "--shutdown-ms")
      options.shutdown_timeout_ms = number();
    else if (arg == "--initial-delay-ms")
      options.restart_policy.initial_delay_ms = number();
    else if (arg == "--rapid-ms")
      options.restart_policy.rapid_failure_ms = number();
    else if (arg == "--max-failures")
      options.restart_policy.max_rapid_failures = number();
    else if (arg == "--inheriting-children")
      inheriting_children = static_cast<int>(number());
    else {
      std::fprintf(stderr, "host-driver: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "host-driver: give the agent after --\n");
    return 2;
  }
  std::string agent = testing::native_path(argv[i + 1]);
  options.agent_path = agent.c_str();
  std::vector<const char*> args(argv + i + 2, argv + argc);
  options.args = args.data();
  options.arg_count = args.size();
  options.saved_session = saved.data();
  options.saved_session_size = saved.size();

  // Other children started while the agent is: each inherits whatever is inheritable at
  // its moment, the agent's pipe ends if it falls in the spawn window.
  std::atomic<bool> creating{true};
  std::vector<uint32_t> children;
  std::thread spawner;
  if (inheriting_children > 0) {
    spawner = std::thread([&] {
      std::string self = testing::own_path();
      for (int n = 0; n < inheriting_children || creating; ++n) {
        if (auto pid = testing::start_inheriting_child(self, "linger 30000"))
          children.push_back(*pid);
        if (n >= 200) break;
      }
    });
  }
  gd_host* host = nullptr;
  gd_error error{};
  gd_status status = gd_host_create(&options, &host, &error);
  creating = false;
  if (spawner.joinable()) spawner.join();
  print({{"kind", "created"},
         {"status", status},
         {"message", error.message},
         {"children", children}});
  if (status != GD_OK) return 1;

  std::atomic<bool> ended{false};
  std::thread events;
  if (pull) {
    events = std::thread([&] {
      while (true) {
        gd_event event{};
        event.size = sizeof event;
        gd_status got = gd_host_next_event(host, &event, UINT32_MAX);
        if (got == GD_OK) {
          print(event_json(event));
          continue;
        }
        print({{"kind", got == GD_ENDED ? "ended" : "pull-failed"}, {"status", got}});
        ended = true;
        return;
      }
    });
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string command;
    long long value = 0;
    words >> command >> value;
    gd_error answer{};
    gd_status result = GD_OK;
    if (command == "detect")
      result = gd_host_set_detection(host, static_cast<int32_t>(value), &answer);
    else if (command == "sleep")
      result = gd_host_sleep(host, static_cast<int32_t>(value), &answer);
    else if (command == "scan")
      result = gd_host_scan_now(host, &answer);
    else if (command == "shutdown")
      result = gd_host_shutdown(host, static_cast<uint32_t>(value), &answer);
    else if (command == "destroy") {
      // Another thread waits in gd_host_next_event(): it must come back with GD_ENDED.
      auto start = std::chrono::steady_clock::now();
      gd_host_destroy(host);
      host = nullptr;
      if (events.joinable()) events.join();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      print({{"kind", "destroyed"}, {"ms", ms.count()}});
      continue;
    } else if (command == "quit") {
      break;
    }
    print({{"kind", "answer"},
           {"command", command},
           {"status", result},
           {"message", answer.message}});
  }
  if (host) gd_host_destroy(host);
  if (events.joinable()) events.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  testing::set_binary_stdio();
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "linger" && argc == 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoul(argv[2])));
    return 0;
  }
  if (mode == "wait-gone" && argc == 4) {
    print({{"watching", true}});
    auto gone = testing::wait_until_gone(static_cast<uint32_t>(std::stoul(argv[2])),
                                         static_cast<uint32_t>(std::stoul(argv[3])));
    print({{"gone", gone.has_value()}, {"ms", gone.value_or(0)}});
    return 0;
  }
  if (mode == "leaky-agent") {
    // Says hello as the agent does, leaves its output to a child that lives on, and exits.
    std::fputs("{\"catalogVersion\":1,\"kind\":\"hello\",\"protocol\":1,\"v\":1}\n", stdout);
    std::fflush(stdout);
    testing::start_inheriting_child(testing::own_path(), "linger 15000");
    return 3;
  }
  if (mode == "kill" && argc == 3) {
    bool killed = testing::kill_process(static_cast<uint32_t>(std::stoul(argv[2])));
    print({{"killed", killed}});
    return killed ? 0 : 1;
  }
  if (mode == "run") return run(argc, argv);
  std::fprintf(
      stderr,
      "usage: host-driver run [options] -- AGENT [ARGS...] | linger MS | wait-gone PID MS\n");
  return 2;
}
