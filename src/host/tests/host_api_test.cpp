// The C interface with a caller that misbehaves: options it cannot use, calls on a null
// handle, a handle destroyed while another thread waits, events never pulled, commands after
// shutdown, two threads pulling at once, an older caller's smaller gd_event. The cases that
// need an agent start the real one (GAMEDETECT_AGENT).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver_os.h"
#include "gamedetect_host.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace testing_os = gamedetect::host::testing;

std::string agent_path() {
  const char* path = std::getenv("GAMEDETECT_AGENT");
  return path ? testing_os::native_path(path) : std::string();
}

gd_host_options agent_options(const std::string& agent) {
  gd_host_options options;
  gd_host_options_init(&options);
  // The options keep a pointer into agent's buffer, so that string must outlive every use of the
  // options.
  options.agent_path = agent.c_str();
  return options;
}

// Pulls until an event of `kind` comes (returned), or fails the test at the deadline.
gd_event pull_until(gd_host* host, int32_t kind,
                    std::chrono::seconds within = std::chrono::seconds(30)) {
  auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    gd_event event{};
    event.size = sizeof event;
    // Each pull waits at most 200 ms, so the deadline is checked at least that often; events of
    // other kinds are discarded.
    gd_status status = gd_host_next_event(host, &event, 200);
    if (status == GD_OK && event.kind == kind) return event;
    // GD_ENDED or any negative status means no further event will come, so the loop stops early
    // and the failure below is reported.
    if (status == GD_ENDED || status < 0) break;
  }
  ADD_FAILURE() << "no event of kind " << kind;
  // A zeroed event is returned after the failure, so callers still read defined fields.
  return gd_event{};
}

struct RejectedOptions {
  const char* name;
  // Applied to freshly initialised options, it spoils one field per case.
  std::function<void(gd_host_options&)> spoil;
};

TEST(HostOptions, UnusableOptionsAreRefusedWithAMessageAndNothingRuns) {
  // 70 KiB of spaces, for the oversized saved session case.
  const std::string saved_too_big(70 * 1024, ' ');
  // A single null pointer, for the case where an entry of the argument list is NULL.
  const char* null_arg[] = {nullptr};
  const std::vector<RejectedOptions> cases = {
      {"size 0", [](auto& o) { o.size = 0; }},
      {"size one short", [](auto& o) { o.size = sizeof(gd_host_options) - 1; }},
      {"size of a newer header", [](auto& o) { o.size = sizeof(gd_host_options) + 8; }},
      {"no agent path", [](auto& o) { o.agent_path = nullptr; }},
      {"empty agent path", [](auto& o) { o.agent_path = ""; }},
      {"arguments NULL with a count", [](auto& o) { o.arg_count = 2; }},
      {"an argument NULL", [&](auto& o) { o.args = null_arg, o.arg_count = 1; }},
      {"a count far too large", [&](auto& o) { o.args = null_arg, o.arg_count = SIZE_MAX; }},
      {"saved session NULL with a size", [](auto& o) { o.saved_session_size = 10; }},
      {"saved session oversized",
       [&](auto& o) {
         o.saved_session = saved_too_big.data(), o.saved_session_size = saved_too_big.size();
       }},
      {"saved session not JSON",
       [](auto& o) { o.saved_session = "{nope", o.saved_session_size = 5; }},
      {"detect 2", [](auto& o) { o.detect = 2; }},
      {"restart -1", [](auto& o) { o.restart = -1; }},
      {"use_job 7", [](auto& o) { o.use_job = 7; }},
      {"hello timeout beyond 2^31", [](auto& o) { o.hello_timeout_ms = 0x80000000u; }},
      {"shutdown timeout beyond 2^31", [](auto& o) { o.shutdown_timeout_ms = UINT32_MAX; }},
      {"initial delay beyond 2^31",
       [](auto& o) { o.restart_policy.initial_delay_ms = UINT32_MAX; }},
      {"rapid failures beyond reason",
       [](auto& o) { o.restart_policy.max_rapid_failures = 100000; }},
  };
  // Without GAMEDETECT_AGENT the name "gamedetect" is used, even though it may not exist. Every
  // case still expects GD_ERR_INVALID_ARGUMENT rather than the GD_ERR_NO_AGENT that a missing
  // program gets below, so the options must be checked before anything is started.
  const std::string agent = agent_path().empty() ? "gamedetect" : agent_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gd_host_options options = agent_options(agent);
    c.spoil(options);
    // Preset to a non-null value, so the check below proves that create writes nullptr when it
    // refuses.
    gd_host* host = reinterpret_cast<gd_host*>(0x1);
    gd_error error{};
    EXPECT_EQ(gd_host_create(&options, &host, &error), GD_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(error.status, GD_ERR_INVALID_ARGUMENT);
    // Each refusal must carry a message longer than 10 characters, not just a status.
    EXPECT_GT(std::strlen(error.message), 10u) << error.message;
  }
  gd_host* host = nullptr;
  // The error pointer may be null; the status alone reports the refusal of null options or a null
  // out pointer.
  EXPECT_EQ(gd_host_create(nullptr, &host, nullptr), GD_ERR_INVALID_ARGUMENT);
  gd_host_options options = agent_options(agent);
  EXPECT_EQ(gd_host_create(&options, nullptr, nullptr), GD_ERR_INVALID_ARGUMENT);
}

TEST(HostOptions, AProgramThatIsMissingOrNotAProgramIsAStartError) {
  auto folder = std::filesystem::temp_directory_path() / "gamedetect-host-api-test";
  std::filesystem::create_directories(folder);
  auto text_file = (folder / "not-a-program.txt").string();
  // The temporary stream closes at the end of this statement, so the text is on disk before create
  // runs.
  std::ofstream(text_file) << "plain text\n";
  struct Case {
    std::string path;
    gd_status status;
  };
  // A missing path and a directory both expect GD_ERR_NO_AGENT; an existing file that is not a
  // program expects GD_ERR_SPAWN.
  const std::vector<Case> cases = {
      {testing_os::native_path((folder / "missing").string()), GD_ERR_NO_AGENT},
      {testing_os::native_path(folder.string()), GD_ERR_NO_AGENT},
      {testing_os::native_path(text_file), GD_ERR_SPAWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    gd_host_options options = agent_options(c.path);
    gd_host* host = nullptr;
    gd_error error{};
    EXPECT_EQ(gd_host_create(&options, &host, &error), c.status) << error.message;
    EXPECT_EQ(host, nullptr);
    // Whichever status comes back, the message must mention the agent program.
    EXPECT_NE(std::string(error.message).find("agent program"), std::string::npos) << error.message;
  }
  std::filesystem::remove_all(folder);
}

TEST(HostCalls, ANullHandleOrEventIsRefused) {
  gd_error error{};
  gd_event event{};
  event.size = sizeof event;
  EXPECT_EQ(gd_host_next_event(nullptr, &event, 0), GD_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(gd_host_set_detection(nullptr, 1, &error), GD_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(gd_host_sleep(nullptr, 1, nullptr), GD_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(gd_host_scan_now(nullptr, nullptr), GD_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(gd_host_shutdown(nullptr, 0, nullptr), GD_ERR_INVALID_ARGUMENT);
  // A null handle gets -1 instead of a wait handle; destroy and options_init on null must simply
  // return.
  EXPECT_EQ(gd_host_wait_handle(nullptr), -1);
  gd_host_destroy(nullptr);
  gd_host_options_init(nullptr);
  EXPECT_STRNE(gd_host_version(), "");
}

class WithAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = agent_path();
    // GTEST_SKIP in SetUp also skips the test body, so every WithAgent test is skipped when no
    // agent is configured.
    if (agent_.empty()) GTEST_SKIP() << "GAMEDETECT_AGENT is not set";
  }
  gd_host* start(std::function<void(gd_host_options&)> adjust = {}) {
    gd_host_options options = agent_options(agent_);
    if (adjust) adjust(options);
    gd_host* host = nullptr;
    gd_error error{};
    // EXPECT rather than ASSERT, so a failed create returns nullptr and each test stops at its own
    // ASSERT_NE.
    EXPECT_EQ(gd_host_create(&options, &host, &error), GD_OK) << error.message;
    return host;
  }
  std::string agent_;
};

TEST_F(WithAgent, DestroyWhileAnotherThreadWaitsWakesItWithEnded) {
  gd_host* host = start();
  ASSERT_NE(host, nullptr);
  // Waiting for the first state event makes sure the host is up before the waiting thread starts.
  pull_until(host, GD_EVENT_STATE);
  // Starts at -100 so a waiter that never stored a status fails the final check.
  std::atomic<int> waited{-100};
  std::thread waiter([&] {
    gd_event event{};
    event.size = sizeof event;
    gd_status status;
    // Keeps pulling through any events with no timeout, and records the first status that is not
    // GD_OK.
    do status = gd_host_next_event(host, &event, UINT32_MAX);
    while (status == GD_OK);
    waited = status;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it block, no event due
  // Destroyed while the waiter is blocked; the waiter must wake with GD_ENDED instead of hanging.
  gd_host_destroy(host);
  waiter.join();
  EXPECT_EQ(waited, GD_ENDED);
}

TEST_F(WithAgent, EventsNeverPulledDoNotHoldUpDestroy) {
  gd_host* host = start([](auto& o) { o.detect = 1; });
  ASSERT_NE(host, nullptr);
  // Twenty scans with detection on and no pulls leave events queued that are never read.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(gd_host_scan_now(host, nullptr), GD_OK);
  auto started = Clock::now();
  gd_host_destroy(host);
  // Bounded by the shutdown timeout (5 s) and the kill after it.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
}

TEST_F(WithAgent, CommandsAfterShutdownAreRefusedAndASecondShutdownIsHarmless) {
  gd_host* host = start();
  ASSERT_NE(host, nullptr);
  gd_event running = pull_until(host, GD_EVENT_STATE);
  EXPECT_EQ(running.state, GD_STATE_STARTING);
  // A 3000 ms grace. From here on, every command is refused with GD_ERR_ENDED and a non-empty
  // message, while a second shutdown still returns GD_OK.
  ASSERT_EQ(gd_host_shutdown(host, 3000, nullptr), GD_OK);
  gd_error error{};
  EXPECT_EQ(gd_host_set_detection(host, 1, &error), GD_ERR_ENDED);
  EXPECT_EQ(error.status, GD_ERR_ENDED);
  EXPECT_GT(std::strlen(error.message), 0u);
  EXPECT_EQ(gd_host_sleep(host, 1, nullptr), GD_ERR_ENDED);
  EXPECT_EQ(gd_host_scan_now(host, nullptr), GD_ERR_ENDED);
  EXPECT_EQ(gd_host_shutdown(host, 0, nullptr), GD_OK);
  gd_event exit = pull_until(host, GD_EVENT_EXIT);
  EXPECT_EQ(exit.cause, GD_EXIT_SHUTDOWN);
  gd_event event{};
  event.size = sizeof event;
  // After the exit event, pulls end at once with GD_ENDED, even one with a UINT32_MAX timeout.
  EXPECT_EQ(gd_host_next_event(host, &event, 1000), GD_ENDED);
  EXPECT_EQ(gd_host_next_event(host, &event, UINT32_MAX), GD_ENDED);
  EXPECT_EQ(gd_host_shutdown(host, 0, nullptr), GD_OK);
  EXPECT_EQ(gd_host_set_detection(host, 0, nullptr), GD_ERR_ENDED);
  gd_host_destroy(host);
}

TEST_F(WithAgent, OneThreadPullsAtATimeAndTheWaitHandleFollowsTheQueue) {
  gd_host* host = start();
  ASSERT_NE(host, nullptr);
  intptr_t ready = gd_host_wait_handle(host);
  // The first state event is queued without any pull, so the handle becomes ready within 5 s.
  EXPECT_TRUE(testing_os::wait_handle_ready(ready, 5000)) << "the first state event is queued";
  // Drain: no event comes while the agent idles with detection off.
  pull_until(host, GD_EVENT_STATE);
  gd_event event{};
  event.size = sizeof event;
  // Drains until a 2 s pull comes back without an event; after that the handle must no longer be
  // ready.
  while (gd_host_next_event(host, &event, 2000) == GD_OK) {
  }
  EXPECT_FALSE(testing_os::wait_handle_ready(ready, 0));

  std::atomic<bool> waiting{true};
  std::thread waiter([&] {
    gd_event mine{};
    mine.size = sizeof mine;
    gd_host_next_event(host, &mine, 20000);
    waiting = false;
  });
  gd_status second = GD_TIMEOUT;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // Stops when a zero-timeout pull reports GD_ERR_BUSY, when the waiter has already returned, or
  // after 10 s, so a lost race fails the test instead of hanging it.
  while (second != GD_ERR_BUSY && waiting && Clock::now() < deadline) {
    second = gd_host_next_event(host, &event, 0);
    std::this_thread::yield();
  }
  EXPECT_EQ(second, GD_ERR_BUSY);
  // The waiter is woken by the shutdown's first event.
  EXPECT_EQ(gd_host_shutdown(host, 0, nullptr), GD_OK);
  waiter.join();
  // Ready again afterwards, because the shutdown queues further events.
  EXPECT_TRUE(testing_os::wait_handle_ready(ready, 5000));
  gd_host_destroy(host);
}

TEST_F(WithAgent, AnOlderCallersSmallerEventGetsOnlyTheFieldsItKnows) {
  gd_host* host = start();
  ASSERT_NE(host, nullptr);
  struct Framed {
    gd_event event;
    unsigned char guard[64];
  } framed;
  // Fills the event and the guard with 0xAB, so any byte written past the declared size shows up.
  std::memset(&framed, 0xAB, sizeof framed);
  // The declared size ends where previous begins, as it would for an older caller's gd_event.
  framed.event.size = offsetof(gd_event, previous);
  ASSERT_EQ(gd_host_next_event(host, &framed.event, 10000), GD_OK);
  EXPECT_EQ(framed.event.kind, GD_EVENT_STATE);
  EXPECT_EQ(framed.event.size, offsetof(gd_event, previous));
  const auto* bytes = reinterpret_cast<const unsigned char*>(&framed);
  // Every byte from previous through the end of the guard must still hold the fill.
  for (size_t i = offsetof(gd_event, previous); i < sizeof framed; ++i) {
    ASSERT_EQ(bytes[i], 0xAB) << "byte " << i << " beyond the caller's size was written";
  }
  gd_event too_small{};
  // A declared size this small is refused with GD_ERR_INVALID_ARGUMENT, unlike the older caller's
  // size above.
  too_small.size = 4;
  EXPECT_EQ(gd_host_next_event(host, &too_small, 0), GD_ERR_INVALID_ARGUMENT);
  gd_host_destroy(host);
}

}  // namespace
