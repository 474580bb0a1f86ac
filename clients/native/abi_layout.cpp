// abi_layout: prints the size and field offsets of every structure of gamedetect_host.h as one
// JSON object, for the tests that hold the Python and C# declarations to the header. Nested
// structures are flattened to their fields, as the bindings may declare them either way.
#include <gamedetect_host.h>

#include <cstddef>
#include <cstdio>

// Writes one field as a key and its offset, led by a comma because OPEN has already written the
// structure's first pair, its "sizeof".
#define FIELD(type, field) std::printf(",\"%s\":%zu", #field, offsetof(type, field))
// Gives a field of an inner structure its offset from the start of the outer one: the outer
// member's offset plus the field's offset inside the inner type. For example, a member at 40 whose
// field sits at 4 within it prints 44.
#define NESTED(type, outer, inner, field) \
  std::printf(",\"%s\":%zu", #field, offsetof(type, outer) + offsetof(inner, field))
// Opens a structure's object with its name and size; the comma before it is left out while the
// local `first` is true, so the output stays valid JSON.
#define OPEN(type) std::printf("%s\"%s\":{\"sizeof\":%zu", first ? "" : ",", #type, sizeof(type))

int main() {
  bool first = true;
  std::printf("{");
  OPEN(gd_error);
  FIELD(gd_error, status);
  FIELD(gd_error, message);
  std::printf("}");
  // Only gd_error opens without a comma; every later structure needs one before its name.
  first = false;
  OPEN(gd_host_options);
  FIELD(gd_host_options, size);
  FIELD(gd_host_options, agent_path);
  FIELD(gd_host_options, args);
  FIELD(gd_host_options, arg_count);
  FIELD(gd_host_options, saved_session);
  FIELD(gd_host_options, saved_session_size);
  FIELD(gd_host_options, detect);
  FIELD(gd_host_options, restart);
  // restart_policy itself gets no key; its four fields stand flattened in the gd_host_options
  // object.
  NESTED(gd_host_options, restart_policy, gd_restart_policy, initial_delay_ms);
  NESTED(gd_host_options, restart_policy, gd_restart_policy, max_delay_ms);
  NESTED(gd_host_options, restart_policy, gd_restart_policy, rapid_failure_ms);
  NESTED(gd_host_options, restart_policy, gd_restart_policy, max_rapid_failures);
  FIELD(gd_host_options, hello_timeout_ms);
  FIELD(gd_host_options, shutdown_timeout_ms);
  FIELD(gd_host_options, use_job);
  std::printf("}");
  OPEN(gd_string);
  FIELD(gd_string, data);
  FIELD(gd_string, size);
  std::printf("}");
  OPEN(gd_identity);
  FIELD(gd_identity, pid);
  FIELD(gd_identity, created);
  std::printf("}");
  OPEN(gd_session);
  FIELD(gd_session, game_id);
  FIELD(gd_session, display_name);
  FIELD(gd_session, local_session_id);
  FIELD(gd_session, first_detected_at);
  FIELD(gd_session, identities);
  FIELD(gd_session, identity_count);
  std::printf("}");
  OPEN(gd_event);
  FIELD(gd_event, size);
  FIELD(gd_event, kind);
  FIELD(gd_event, cause);
  FIELD(gd_event, session);
  FIELD(gd_event, previous);
  FIELD(gd_event, pending);
  FIELD(gd_event, has_sequence);
  FIELD(gd_event, sequence);
  FIELD(gd_event, state);
  FIELD(gd_event, previous_state);
  FIELD(gd_event, saved);
  FIELD(gd_event, message);
  FIELD(gd_event, line);
  FIELD(gd_event, error_code);
  FIELD(gd_event, pid);
  FIELD(gd_event, previous_pid);
  FIELD(gd_event, has_exit_code);
  FIELD(gd_event, exit_code);
  FIELD(gd_event, signal);
  FIELD(gd_event, attempt);
  FIELD(gd_event, resumed);
  // Closes the last structure and the outer object together.
  std::printf("}}\n");
}
