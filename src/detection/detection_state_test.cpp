// Tests of DetectionState: scripted scan sequences with the outcome of every step.
#include "detection/detection_state.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "detection/detection_invariants.h"

namespace gamedetect::detection {
namespace {

// "z" against "\xC3\xA9t\xC3\xA9" ("été" in UTF-8) tells unsigned from signed byte order.
const std::vector<std::string> kCatalogGames = {
    "cs2", "dota2", "Zed", "abc", "ab", "z", "\xC3\xA9t\xC3\xA9"};

// Both the catalog records and the expected summaries take their display names from here, so a
// summary the state builds from the catalog matches one built by playing(); "cs2" gives "Title of
// cs2".
std::string display_name_of(const std::string& game_id) { return "Title of " + game_id; }

// Built once, on the first call, and shared by every test; a function-local static lives until the
// program ends, so it outlives each DetectionState that borrows it. Each entry of kCatalogGames
// gets one record, in list order.
const catalog::GameCatalog& test_catalog() {
  // The immediately invoked lambda lets the static be const while its records are assembled one by
  // one.
  static const catalog::GameCatalog catalog = [] {
    std::vector<catalog::GameRecord> records;
    for (std::size_t i = 0; i < kCatalogGames.size(); ++i) {
      catalog::GameRecord record;
      record.game_id = kCatalogGames[i];
      record.display_name = display_name_of(kCatalogGames[i]);
      // The index makes each executable name distinct: "Zed", at index 2, gets "game2.exe".
      record.executable_names = {"game" + std::to_string(i) + ".exe"};
      record.catalog_version = 1;
      records.push_back(record);
    }
    // The records and the file they are built into carry the same catalog version, 1.
    return catalog::build_catalog_from_file({.catalog_version = 1, .games = std::move(records)});
  }();
  return catalog;
}

// One step of a script.
struct Scan {
  // Passed to update() as scan_at; the scripts use rising times, and a session opened by this scan
  // takes the time into its local id, so 300 gives "cs2-300".
  std::uint64_t at = 0;
  std::vector<ProcessCandidate> candidates;
  // The pid holding the foreground, or nothing when no process does; a pid that no candidate has,
  // like 999 in the scripts, also restarts the foreground count.
  std::optional<std::uint32_t> foreground;
};
struct Fail {
  // The time of the failed scan; the scripts show it leaves no mark on any session's id or phase.
  std::uint64_t at = 0;
};
struct Resume {
  // Handed to resume_session as it stands; a resume takes no time and returns no report.
  ResumeHint hint;
};
using Action = std::variant<Scan, Fail, Resume>;

// Mirrors the four SessionChange alternatives so an expectation can name a move without building
// its summary; a resume step always counts as kNone because resume_session reports nothing.
enum class Event { kNone, kStart, kChange, kStop };

// The state after a step. Sessions are written "gameId=localSessionId:state"
// in gameId order, joined by ", "; the foreground as "gameId xStreak".
struct Expect {
  // Stays kNone unless starts(), changes_to() or stops() sets it.
  Event event = Event::kNone;
  // Absent means current_summary() must give nothing, which holds while idle and while the current
  // game has no catalog record.
  std::optional<SessionSummary> playing;  // its sequence is taken from `sequence`
  std::uint64_t sequence = 0;
  // Compared with current_game_id().value_or(""), so the default empty text demands no current
  // game; only a current game without a summary, such as "ghost", needs current_is().
  std::string current;  // the current game when there is no summary
  // Empty means no sessions at all, as after a stop or a third failure in a row.
  std::string sessions;
  // Empty means neither a pending game nor a streak.
  std::string foreground;
  // Compared with the uint8_t failed_scans(); the default 0 holds after every successful scan and
  // after a clearing.
  int failed = 0;

  // Each builder returns a changed copy, so a shared base such as still_playing or dota2_playing
  // can be extended per step without being altered; calls chain left to right and a later call of
  // the same builder wins.
  Expect starts(SessionSummary summary) const { return with_event(Event::kStart, summary); }
  Expect changes_to(SessionSummary summary) const { return with_event(Event::kChange, summary); }
  // A stop leaves no current summary, so stops() clears `playing` as it sets the event.
  Expect stops() const { return with_event(Event::kStop, std::nullopt); }
  Expect plays(SessionSummary summary) const { return with_event(Event::kNone, summary); }
  Expect sequence_is(std::uint64_t value) const { return with(&Expect::sequence, value); }
  Expect current_is(std::string game_id) const { return with(&Expect::current, game_id); }
  Expect sessions_are(std::string text) const { return with(&Expect::sessions, text); }
  Expect foreground_is(std::string text) const { return with(&Expect::foreground, text); }
  Expect failed_is(int count) const { return with(&Expect::failed, count); }

 private:
  // Sets event and summary together; plays() pairs kNone with a summary, meaning the game stays
  // current without a move.
  Expect with_event(Event new_event, std::optional<SessionSummary> summary) const {
    Expect copy = *this;
    copy.event = new_event;
    copy.playing = std::move(summary);
    return copy;
  }
  // `field` is a pointer to a data member, so one template serves every plain field; the value is
  // converted on assignment, e.g. failed_is(int) into the int `failed`.
  template <typename T, typename V>
  Expect with(T Expect::*field, V value) const {
    Expect copy = *this;
    copy.*field = std::move(value);
    return copy;
  }
};

// `expect` describes the state after `action` has run, not before.
struct Step {
  Action action;
  Expect expect;
};

// `name` becomes the gtest parameter name through script_name, so it must consist of letters,
// digits and underscores and be unique within its suite.
struct Script {
  std::string name;
  std::vector<Step> steps;
};

// A process identity is the pair of pid and creation time: proc("cs2", 10, 7) differs from
// proc("cs2", 10, 1), and the scripts treat that as a restart of the game.
ProcessCandidate proc(std::string game_id, std::uint32_t pid, std::uint64_t created) {
  return ProcessCandidate{std::move(game_id), pid, created};
}

// Without a third argument the scan has no foreground process.
Action scan(std::uint64_t at, std::vector<ProcessCandidate> candidates,
            std::optional<std::uint32_t> foreground = std::nullopt) {
  return Scan{at, std::move(candidates), foreground};
}

Action fail(std::uint64_t at) { return Fail{at}; }

// Identities are written as {pid, created} pairs, e.g. {{10, 1}}; the scripts also pass empty ids
// or an empty set to check that such hints are dropped.
Action resume(std::string game_id, std::string local_session_id, std::uint64_t first_detected_at,
              IdentitySet identities) {
  return Resume{ResumeHint{std::move(game_id), std::move(local_session_id), first_detected_at,
                           std::move(identities)}};
}

// The sequence stays 0 here because run_script copies Expect::sequence into the summary before
// comparing; the display name comes from display_name_of, as the catalog's does.
SessionSummary playing(const std::string& game_id, std::string local_session_id,
                       std::uint64_t first_detected_at) {
  return SessionSummary{game_id, display_name_of(game_id), std::move(local_session_id),
                        first_detected_at, 0};
}

// Two scans, at 100 and 200, that both see `process` alone: its game starts as
// the first current game. Many scripts begin this way.
std::vector<Step> started_alone(const ProcessCandidate& process) {
  // The game id doubles as the prefix of the local session id: a session opened by the scan at 100
  // is named "<game>-100".
  const std::string& game = process.game_id;
  // For cs2 this gives "cs2=cs2-100:", completed with the phase word at each step.
  const std::string session = game + "=" + game + "-100:";
  return {
      {scan(100, {process}), Expect().sessions_are(session + "tentative")},
      {scan(200, {process}), Expect()
                                 .starts(playing(game, game + "-100", 100))
                                 .sequence_is(1)
                                 .sessions_are(session + "confirmed")},
  };
}

// A script of the steps `start`, then `more`.
Script continuing(std::string name, std::vector<Step> start, std::vector<Step> more) {
  // Appends `more` after `start` by moving its steps; `start` is taken by value, so the caller's
  // list is left as it was.
  start.insert(start.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  return {std::move(name), std::move(start)};
}

// One string per summary makes a failed EXPECT_EQ show every field at once, e.g. "cs2 'Title of
// cs2' cs2-100 @100 #1".
std::string describe(const std::optional<SessionSummary>& summary) {
  if (!summary) return "none";
  return summary->game_id + " '" + summary->display_name + "' " + summary->local_session_id + " @" +
         std::to_string(summary->first_detected_at) + " #" + std::to_string(summary->sequence);
}

std::string describe_sessions(const DetectionState& state) {
  // The unordered_map has no fixed order, so the sessions are copied into a std::map to list them
  // by game id, as the expectations are written.
  const std::map<std::string, GameSession> sorted(state.sessions().begin(), state.sessions().end());
  std::string text;
  for (const auto& [game_id, session] : sorted) {
    if (!text.empty()) text += ", ";
    text += game_id + "=" + session.local_session_id + ":";
    // Each phase maps to the word that the expectations use.
    switch (session.phase) {
      case SessionPhase::kTentative:
        text += "tentative";
        break;
      case SessionPhase::kConfirmed:
        text += "confirmed";
        break;
      case SessionPhase::kMissed:
        text += "missed";
        break;
    }
  }
  return text;
}

std::string describe_foreground(const DetectionState& state) {
  // Empty only when there is neither a pending game nor a streak; a streak counted without a
  // pending game shows as "(none) xN" instead of vanishing.
  if (!state.pending_foreground_game_id() && state.foreground_streak() == 0) return "";
  return state.pending_foreground_game_id().value_or("(none)") + " x" +
         std::to_string(state.foreground_streak());
}

// NoChange, the only alternative left, falls through to kNone.
Event event_of(const SessionChange& change) {
  if (std::holds_alternative<Start>(change)) return Event::kStart;
  if (std::holds_alternative<Change>(change)) return Event::kChange;
  if (std::holds_alternative<Stop>(change)) return Event::kStop;
  return Event::kNone;
}

// Only Start and Change carry a summary; Stop and NoChange give nothing.
std::optional<SessionSummary> carried_summary(const SessionChange& change) {
  if (const auto* start = std::get_if<Start>(&change)) return start->summary;
  if (const auto* moved = std::get_if<Change>(&change)) return moved->summary;
  return std::nullopt;
}

// Runs one script on a fresh DetectionState, so no script sees another's state. Each step applies
// its action, then checks the move, the carried and current summaries, the current game id, the
// sequence, the sessions, the foreground streak, the failure count and the invariants, and how far
// the sequence moved.
void run_script(const Script& script) {
  DetectionState state(test_catalog());
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    // Failure messages carry the 1-based step number, e.g. "step 3".
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const Step& step = script.steps[i];
    // Read before the action, for the sequence check at the end of the step.
    const std::uint64_t sequence_before = state.sequence();
    const std::optional<std::string> current_before = state.current_game_id();

    // Stays NoChange on a resume step, which has no report to take.
    SessionChange change = NoChange{};
    bool resumed = false;
    // Every update must report the same summary and identities that the getters give right after
    // it; a mismatch means the report and the getters disagree on the current session.
    const auto take_report = [&state, &change](UpdateReport report) {
      change = report.change;
      // The report is the state's own view of the current session.
      EXPECT_EQ(describe(report.summary), describe(state.current_summary()));
      // Compared in order, since current_identities() gives a sorted list.
      EXPECT_EQ(report.identities, state.current_identities());
    };
    if (const auto* s = std::get_if<Scan>(&step.action)) {
      // A snapshot is the successful kind of ScanResult even when it lists no candidates; only
      // ScanFailure counts as a failed scan.
      take_report(state.update(ProcessSnapshot{s->candidates, s->foreground}, s->at));
    } else if (const auto* f = std::get_if<Fail>(&step.action)) {
      take_report(state.update(ScanFailure{}, f->at));
    } else {
      // The hint is copied out of the step, because the step list is const.
      state.resume_session(std::get<Resume>(step.action).hint);
      resumed = true;
    }

    const Expect& expect = step.expect;
    // playing() leaves the sequence 0; the expected summary takes it from Expect::sequence, e.g. 1
    // after the first start.
    std::optional<SessionSummary> want = expect.playing;
    if (want) want->sequence = expect.sequence;
    EXPECT_EQ(event_of(change), expect.event);
    // Stop and NoChange carry no summary, so only a start or a change is compared with the
    // expected one.
    if (expect.event == Event::kStart || expect.event == Event::kChange) {
      EXPECT_EQ(describe(carried_summary(change)), describe(want));
    }
    // The current summary carries the state's own sequence, since both it and state.sequence() are
    // held to expect.sequence.
    EXPECT_EQ(describe(state.current_summary()), describe(want));
    // With an expected summary the current game must be that summary's; without one,
    // expect.current names it, empty by default.
    EXPECT_EQ(state.current_game_id().value_or(""), want ? want->game_id : expect.current);
    EXPECT_EQ(state.sequence(), expect.sequence);
    EXPECT_EQ(describe_sessions(state), expect.sessions);
    EXPECT_EQ(describe_foreground(state), expect.foreground);
    EXPECT_EQ(state.failed_scans(), expect.failed);

    // first_broken_invariant gives nothing while every invariant it checks holds.
    EXPECT_EQ(first_broken_invariant(state), std::nullopt);
    // The sequence counts the updates that moved the current game, and nothing else.
    const bool moved = state.current_game_id() != current_before;
    // An update adds exactly 1 when the current game id differs from before the step, else 0; a
    // resume adds nothing even when it makes another game current, as in
    // ResumeWhileAnotherGameIsCurrent, where dota2 takes over with the sequence still 1.
    EXPECT_EQ(state.sequence(), sequence_before + (!resumed && moved ? 1 : 0));
  }
}

// gtest prints a failing parameter through this overload, so reports show the script's name
// instead of raw bytes.
void PrintTo(const Script& script, std::ostream* out) { *out << script.name; }

class DetectionScript : public testing::TestWithParam<Script> {};

// Each Script of an instantiated list becomes one test case of this fixture.
TEST_P(DetectionScript, EveryStepAsExpected) { run_script(GetParam()); }

// Test cases are named <suite>/DetectionScript.EveryStepAsExpected/<script name>.
std::string script_name(const testing::TestParamInfo<Script>& info) { return info.param.name; }

// One game on its own: sightings, misses and restarts.
std::vector<Script> single_game_scripts() {
  // A first sighting opens a tentative session named after the game and scan time; an empty scan
  // drops it, so the scan at 300 opens cs2-300 afresh. A second sighting in a row confirms it and
  // starts the game with the first scan's id and time (cs2-100 @100, even when confirmed at 250),
  // whichever processes it shows. Once confirmed, one empty scan only marks it missed and a
  // sighting restores it; a second empty scan in a row stops it. A scan that finds the game with
  // none of the session's identities stops the session and opens a tentative one.
  return {
      {"SeenInOneScanOnlyIsNeverReported",
       {
           {scan(100, {proc("cs2", 10, 1)}), Expect().sessions_are("cs2=cs2-100:tentative")},
           {scan(200, {}), Expect()},
           {scan(300, {proc("cs2", 10, 1)}), Expect().sessions_are("cs2=cs2-300:tentative")},
       }},
      {"SecondSightingStartsWithFirstScanIdentifier",
       {
           {scan(100, {proc("cs2", 10, 1)}), Expect().sessions_are("cs2=cs2-100:tentative")},
           {scan(250, {proc("cs2", 10, 1)}), Expect()
                                                 .starts(playing("cs2", "cs2-100", 100))
                                                 .sequence_is(1)
                                                 .sessions_are("cs2=cs2-100:confirmed")},
           {scan(400, {proc("cs2", 10, 1)}), Expect()
                                                 .plays(playing("cs2", "cs2-100", 100))
                                                 .sequence_is(1)
                                                 .sessions_are("cs2=cs2-100:confirmed")},
       }},
      {"TentativeSessionIsConfirmedWhateverItsProcesses",
       {
           {scan(100, {proc("cs2", 10, 1)}), Expect().sessions_are("cs2=cs2-100:tentative")},
           {scan(200, {proc("cs2", 20, 2)}), Expect()
                                                 .starts(playing("cs2", "cs2-100", 100))
                                                 .sequence_is(1)
                                                 .sessions_are("cs2=cs2-100:confirmed")},
       }},
      continuing("OneMissIsToleratedTwoStop", started_alone(proc("cs2", 10, 1)),
                 {
                     {scan(300, {}), Expect()
                                         .plays(playing("cs2", "cs2-100", 100))
                                         .sequence_is(1)
                                         .sessions_are("cs2=cs2-100:missed")},
                     {scan(400, {proc("cs2", 10, 1)}), Expect()
                                                           .plays(playing("cs2", "cs2-100", 100))
                                                           .sequence_is(1)
                                                           .sessions_are("cs2=cs2-100:confirmed")},
                     {scan(500, {}), Expect()
                                         .plays(playing("cs2", "cs2-100", 100))
                                         .sequence_is(1)
                                         .sessions_are("cs2=cs2-100:missed")},
                     {scan(600, {}), Expect().stops().sequence_is(2).sessions_are("")},
                 }),
      continuing("ProcessReplacedStopsThenStartsWithNewIdentifier",
                 started_alone(proc("cs2", 10, 1)),
                 {
                     {scan(300, {proc("cs2", 11, 5)}),
                      Expect().stops().sequence_is(2).sessions_are("cs2=cs2-300:tentative")},
                     {scan(400, {proc("cs2", 11, 5)}), Expect()
                                                           .starts(playing("cs2", "cs2-300", 300))
                                                           .sequence_is(3)
                                                           .sessions_are("cs2=cs2-300:confirmed")},
                 }),
      continuing("ReusedPidWithOtherCreationTimeIsARestart", started_alone(proc("cs2", 10, 1)),
                 {
                     {scan(300, {proc("cs2", 10, 7)}),
                      Expect().stops().sequence_is(2).sessions_are("cs2=cs2-300:tentative")},
                     {scan(400, {proc("cs2", 10, 7)}), Expect()
                                                           .starts(playing("cs2", "cs2-300", 300))
                                                           .sequence_is(3)
                                                           .sessions_are("cs2=cs2-300:confirmed")},
                 }),
      continuing("RestartAfterAMissStops", started_alone(proc("cs2", 10, 1)),
                 {
                     {scan(300, {}), Expect()
                                         .plays(playing("cs2", "cs2-100", 100))
                                         .sequence_is(1)
                                         .sessions_are("cs2=cs2-100:missed")},
                     {scan(400, {proc("cs2", 12, 9)}),
                      Expect().stops().sequence_is(2).sessions_are("cs2=cs2-400:tentative")},
                 }),
      {"SessionFollowsOverlappingProcessSets",
       {
           {scan(100, {proc("cs2", 10, 1), proc("cs2", 11, 2)}),
            Expect().sessions_are("cs2=cs2-100:tentative")},
           {scan(200, {proc("cs2", 10, 1), proc("cs2", 11, 2)}),
            Expect()
                .starts(playing("cs2", "cs2-100", 100))
                .sequence_is(1)
                .sessions_are("cs2=cs2-100:confirmed")},
           {scan(300, {proc("cs2", 11, 2)}), Expect()
                                                 .plays(playing("cs2", "cs2-100", 100))
                                                 .sequence_is(1)
                                                 .sessions_are("cs2=cs2-100:confirmed")},
           {scan(400, {proc("cs2", 11, 2), proc("cs2", 12, 3)}),
            Expect()
                .plays(playing("cs2", "cs2-100", 100))
                .sequence_is(1)
                .sessions_are("cs2=cs2-100:confirmed")},
           // Not one process of scan 200 is left, but scan 400 saw this one.
           {scan(500, {proc("cs2", 12, 3)}), Expect()
                                                 .plays(playing("cs2", "cs2-100", 100))
                                                 .sequence_is(1)
                                                 .sessions_are("cs2=cs2-100:confirmed")},
       }},
      {"ScanAtZeroGivesIdentifierEndingInZero",
       {
           {scan(0, {proc("cs2", 10, 1)}), Expect().sessions_are("cs2=cs2-0:tentative")},
           {scan(5, {proc("cs2", 10, 1)}), Expect()
                                               .starts(playing("cs2", "cs2-0", 0))
                                               .sequence_is(1)
                                               .sessions_are("cs2=cs2-0:confirmed")},
       }},
  };
}
// Among the scripts above, the session follows any overlap of identities, each scan replacing the
// held set, so at 500 it goes on with pid 12, which only the scan at 400 saw; a scan at time 0
// gives the id cs2-0.
INSTANTIATE_TEST_SUITE_P(SingleGame, DetectionScript, testing::ValuesIn(single_game_scripts()),
                         script_name);

// Two games confirmed in the same scans with no current game: `winner` becomes current.
Script default_choice(std::string name, const std::string& a, const std::string& b,
                      const std::string& winner) {
  // Sessions are listed in std::string order, which compares unsigned bytes too.
  const std::string first = a < b ? a + "=" + a + "-100:" : b + "=" + b + "-100:";
  // The other game's prefix; with a = "dota2" and b = "cs2", first is "cs2=cs2-100:" and second is
  // "dota2=dota2-100:".
  const std::string second = a < b ? b + "=" + b + "-100:" : a + "=" + a + "-100:";
  // Both games are seen at 100 and 200, so both confirm in the same scan with no current game and
  // no foreground; the winner then starts with sequence 1 and its own id "<winner>-100".
  return {std::move(name),
          {
              {scan(100, {proc(a, 10, 1), proc(b, 20, 1)}),
               Expect().sessions_are(first + "tentative, " + second + "tentative")},
              {scan(200, {proc(a, 10, 1), proc(b, 20, 1)}),
               Expect()
                   .starts(playing(winner, winner + "-100", 100))
                   .sequence_is(1)
                   .sessions_are(first + "confirmed, " + second + "confirmed")},
          }};
}

// The first three steps of the foreground scripts: cs2 (pid 10) and dota2
// (pid 20) confirmed with cs2 current, then dota2 in the foreground once.
std::vector<Step> cs2_current_dota2_pending_once() {
  // At 200 no foreground is given, so cs2 becomes current by byte order; at 300 the foreground pid
  // 20 belongs to dota2, which becomes the pending game with a streak of 1 while cs2 stays
  // current.
  return {
      {scan(100, {proc("cs2", 10, 1), proc("dota2", 20, 1)}),
       Expect().sessions_are("cs2=cs2-100:tentative, dota2=dota2-100:tentative")},
      {scan(200, {proc("cs2", 10, 1), proc("dota2", 20, 1)}),
       Expect()
           .starts(playing("cs2", "cs2-100", 100))
           .sequence_is(1)
           .sessions_are("cs2=cs2-100:confirmed, dota2=dota2-100:confirmed")},
      {scan(300, {proc("cs2", 10, 1), proc("dota2", 20, 1)}, 20),
       Expect()
           .plays(playing("cs2", "cs2-100", 100))
           .sequence_is(1)
           .sessions_are("cs2=cs2-100:confirmed, dota2=dota2-100:confirmed")
           .foreground_is("dota2 x1")},
  };
}

// cs2 current while both games are confirmed; the step after `between` that
// finds dota2 in the foreground only starts the count, the next one takes over.
Script foreground_count_restarted_by(std::string name, Step between) {
  // Starts from the three shared steps, so `between` runs as the fourth step, at 400, and must
  // leave cs2 current.
  Script script{std::move(name), cs2_current_dota2_pending_once()};
  const std::string sessions = "cs2=cs2-100:confirmed, dota2=dota2-100:confirmed";
  // `between` must end the run of dota2 foreground scans; its own expectation shows what it
  // leaves, an empty foreground or "cs2 x1".
  script.steps.push_back(std::move(between));
  // dota2 back in the foreground at 500: a streak of 1 here, not 2, shows that `between` restarted
  // the count.
  script.steps.push_back({scan(500, {proc("cs2", 10, 1), proc("dota2", 20, 1)}, 20),
                          Expect()
                              .plays(playing("cs2", "cs2-100", 100))
                              .sequence_is(1)
                              .sessions_are(sessions)
                              .foreground_is("dota2 x1")});
  // The second foreground scan in a row, at 600, changes the current game to dota2, with the
  // sequence at 2.
  script.steps.push_back({scan(600, {proc("cs2", 10, 1), proc("dota2", 20, 1)}, 20),
                          Expect()
                              .changes_to(playing("dota2", "dota2-100", 100))
                              .sequence_is(2)
                              .sessions_are(sessions)
                              .foreground_is("dota2 x2")});
  return script;
}

// A game is eligible while its session is confirmed or missed; a tentative game is not. With two
// or more eligible games the current one stays, and with no current one among them the byte-wise
// smallest id is taken. A game whose process holds the foreground in two successful scans in a row
// takes over; failed scans in between neither count nor break the run.
std::vector<Script> several_games_scripts() {
  // The two games at pids 10 and 20, both created at 1.
  const std::string both_confirmed = "cs2=cs2-100:confirmed, dota2=dota2-100:confirmed";
  const ProcessCandidate cs2 = proc("cs2", 10, 1);
  const ProcessCandidate dota2 = proc("dota2", 20, 1);

  // At 400 dota2 holds the foreground for the second scan in a row and becomes current, with
  // sequence 2 and streak 2.
  Script takeover{"ForegroundTakesOverAtSecondConsecutiveScan", cs2_current_dota2_pending_once()};
  takeover.steps.push_back(
      {scan(400, {cs2, dota2}, 20), Expect()
                                        .changes_to(playing("dota2", "dota2-100", 100))
                                        .sequence_is(2)
                                        .sessions_are(both_confirmed)
                                        .foreground_is("dota2 x2")});
  // The pending game stays pending once current and keeps counting.
  takeover.steps.push_back(
      {scan(500, {cs2, dota2}, 20), Expect()
                                        .plays(playing("dota2", "dota2-100", 100))
                                        .sequence_is(2)
                                        .sessions_are(both_confirmed)
                                        .foreground_is("dota2 x3")});
  // cs2 in the foreground at 600 replaces dota2 as the pending game, its streak starting at 1;
  // dota2 stays current.
  takeover.steps.push_back(
      {scan(600, {cs2, dota2}, 10), Expect()
                                        .plays(playing("dota2", "dota2-100", 100))
                                        .sequence_is(2)
                                        .sessions_are(both_confirmed)
                                        .foreground_is("cs2 x1")});
  // The second cs2 foreground scan in a row, at 700, moves the current game back, with sequence 3.
  takeover.steps.push_back(
      {scan(700, {cs2, dota2}, 10), Expect()
                                        .changes_to(playing("cs2", "cs2-100", 100))
                                        .sequence_is(3)
                                        .sessions_are(both_confirmed)
                                        .foreground_is("cs2 x2")});

  // Failures change nothing, so they do not break a foreground streak either.
  Script failure_between{"FailureBetweenKeepsForegroundCount", cs2_current_dota2_pending_once()};
  // The failed scan at 400 leaves the streak at dota2 x1 and counts 1 failure.
  failure_between.steps.push_back({fail(400), Expect()
                                                  .plays(playing("cs2", "cs2-100", 100))
                                                  .sequence_is(1)
                                                  .sessions_are(both_confirmed)
                                                  .foreground_is("dota2 x1")
                                                  .failed_is(1)});
  // The success at 500 resets the failure count to 0 and, as the second counted foreground scan,
  // hands dota2 the current game.
  failure_between.steps.push_back(
      {scan(500, {cs2, dota2}, 20), Expect()
                                        .changes_to(playing("dota2", "dota2-100", 100))
                                        .sequence_is(2)
                                        .sessions_are(both_confirmed)
                                        .foreground_is("dota2 x2")});

  // dota2 restarts (same pid, new creation time), so only cs2 is eligible for
  // a scan; the foreground pid then belongs to a tentative game.
  const ProcessCandidate dota2_again = proc("dota2", 20, 8);
  // After the restart at 400, dota2's session is "dota2-400", confirmed at 500.
  const std::string dota2_reopened = "cs2=cs2-100:confirmed, dota2=dota2-400:confirmed";
  // At 400 dota2's pid 20 comes back created at 8 instead of 1, so its session is replaced by a
  // tentative one; with cs2 the only eligible game the streak is cleared, though pid 20 holds the
  // foreground.
  Script single_eligible{"SingleEligibleGameRestartsCount", cs2_current_dota2_pending_once()};
  single_eligible.steps.push_back(
      {scan(400, {cs2, dota2_again}, 20),
       Expect()
           .plays(playing("cs2", "cs2-100", 100))
           .sequence_is(1)
           .sessions_are("cs2=cs2-100:confirmed, dota2=dota2-400:tentative")});
  // At 500 dota2 confirms, both games are eligible again, and the foreground count starts at 1.
  single_eligible.steps.push_back(
      {scan(500, {cs2, dota2_again}, 20), Expect()
                                              .plays(playing("cs2", "cs2-100", 100))
                                              .sequence_is(1)
                                              .sessions_are(dota2_reopened)
                                              .foreground_is("dota2 x1")});
  // At 600 the second foreground scan takes over with the new session, dota2-400 @400.
  single_eligible.steps.push_back(
      {scan(600, {cs2, dota2_again}, 20), Expect()
                                              .changes_to(playing("dota2", "dota2-400", 400))
                                              .sequence_is(2)
                                              .sessions_are(dota2_reopened)
                                              .foreground_is("dota2 x2")});

  // In the byte-wise default cases cs2 wins over dota2; "Zed" wins over "abc" because capital
  // letters have lower byte values than lower-case ones; "ab" wins as a prefix of "abc"; and "z"
  // wins over the string whose first byte is above 127, which holds only when bytes compare
  // unsigned. Scan order has no say: default_choice lists `a` first, dota2 in the first case.
  return {
      default_choice("ByteWiseDefaultCs2BeforeDota2", "dota2", "cs2", "cs2"),
      default_choice("ByteWiseDefaultCapitalsFirst", "abc", "Zed", "Zed"),
      default_choice("ByteWiseDefaultPrefixFirst", "abc", "ab", "ab"),
      default_choice("ByteWiseDefaultHighBytesLast", "\xC3\xA9t\xC3\xA9", "z", "z"),
      continuing("CurrentGameStaysWhileEligible", started_alone(dota2),
                 {
                     {scan(300, {dota2, cs2}),
                      Expect()
                          .plays(playing("dota2", "dota2-100", 100))
                          .sequence_is(1)
                          .sessions_are("cs2=cs2-300:tentative, dota2=dota2-100:confirmed")},
                     {scan(400, {dota2, cs2}),
                      Expect()
                          .plays(playing("dota2", "dota2-100", 100))
                          .sequence_is(1)
                          .sessions_are("cs2=cs2-300:confirmed, dota2=dota2-100:confirmed")},
                     // Missed once, dota2 is still eligible and so still current.
                     {scan(500, {cs2}),
                      Expect()
                          .plays(playing("dota2", "dota2-100", 100))
                          .sequence_is(1)
                          .sessions_are("cs2=cs2-300:confirmed, dota2=dota2-100:missed")},
                     {scan(600, {cs2}), Expect()
                                            .changes_to(playing("cs2", "cs2-300", 300))
                                            .sequence_is(2)
                                            .sessions_are("cs2=cs2-300:confirmed")},
                 }),
      {"ReplacedCurrentGameChangesToOtherConfirmedGame",
       {
           {scan(100, {cs2, dota2}),
            Expect().sessions_are("cs2=cs2-100:tentative, dota2=dota2-100:tentative")},
           {scan(200, {cs2, dota2}), Expect()
                                         .starts(playing("cs2", "cs2-100", 100))
                                         .sequence_is(1)
                                         .sessions_are(both_confirmed)},
           {scan(300, {proc("cs2", 11, 5), dota2}),
            Expect()
                .changes_to(playing("dota2", "dota2-100", 100))
                .sequence_is(2)
                .sessions_are("cs2=cs2-300:tentative, dota2=dota2-100:confirmed")},
           // Confirmed again, cs2 does not take over by the default order alone.
           {scan(400, {proc("cs2", 11, 5), dota2}),
            Expect()
                .plays(playing("dota2", "dota2-100", 100))
                .sequence_is(2)
                .sessions_are("cs2=cs2-300:confirmed, dota2=dota2-100:confirmed")},
           {scan(500, {proc("cs2", 11, 5), dota2}, 11),
            Expect()
                .plays(playing("dota2", "dota2-100", 100))
                .sequence_is(2)
                .sessions_are("cs2=cs2-300:confirmed, dota2=dota2-100:confirmed")
                .foreground_is("cs2 x1")},
           {scan(600, {proc("cs2", 11, 5), dota2}, 11),
            Expect()
                .changes_to(playing("cs2", "cs2-300", 300))
                .sequence_is(3)
                .sessions_are("cs2=cs2-300:confirmed, dota2=dota2-100:confirmed")
                .foreground_is("cs2 x2")},
       }},
      takeover,
      failure_between,
      foreground_count_restarted_by(
          "NoForegroundWindowRestartsCount",
          {scan(400, {cs2, dota2}), Expect()
                                        .plays(playing("cs2", "cs2-100", 100))
                                        .sequence_is(1)
                                        .sessions_are(both_confirmed)}),
      foreground_count_restarted_by(
          "CurrentGameInForegroundRestartsCount",
          {scan(400, {cs2, dota2}, 10), Expect()
                                            .plays(playing("cs2", "cs2-100", 100))
                                            .sequence_is(1)
                                            .sessions_are(both_confirmed)
                                            .foreground_is("cs2 x1")}),
      foreground_count_restarted_by(
          "ForegroundOutsideTheGamesRestartsCount",
          {scan(400, {cs2, dota2}, 999), Expect()
                                             .plays(playing("cs2", "cs2-100", 100))
                                             .sequence_is(1)
                                             .sessions_are(both_confirmed)}),
      single_eligible,
  };
}
// Also above: a current game stays while confirmed or missed even though another id sorts first,
// and a replaced current game hands over at once to the other confirmed game, which then keeps its
// place after cs2 confirms again, until cs2's pid 11 holds the foreground twice.
INSTANTIATE_TEST_SUITE_P(SeveralGames, DetectionScript, testing::ValuesIn(several_games_scripts()),
                         script_name);

// A failed scan only counts; it is neither a sighting nor a miss, so a tentative game survives it
// and a missed game is not dropped by it.
std::vector<Script> failure_scripts() {
  const ProcessCandidate cs2 = proc("cs2", 10, 1);
  const ProcessCandidate dota2 = proc("dota2", 20, 1);
  // The state right after started_alone(cs2): cs2 current and confirmed; each step adds its own
  // failure count.
  const Expect still_playing = Expect()
                                   .plays(playing("cs2", "cs2-100", 100))
                                   .sequence_is(1)
                                   .sessions_are("cs2=cs2-100:confirmed");

  // Every successful scan, even an empty one, resets the count to 0, so two failures, a success
  // and two more clear nothing. The third failure in a row stops the current game and drops every
  // session and the foreground count, leaving the count at 0; the next sightings open sessions
  // named after their scan, like cs2-600, and the next start takes sequence 3. A resume leaves the
  // count alone: in SixthFailureInARowClearsAgain it is 1 at 600, still 1 after the resume, 2 at
  // 700, and the failure at 800 clears again.
  return {
      continuing("TwoFailuresLoseNothing", started_alone(cs2),
                 {
                     {fail(300), still_playing.failed_is(1)},
                     {fail(400), still_playing.failed_is(2)},
                     {scan(500, {cs2}), still_playing},
                     // The success started the count again.
                     {fail(600), still_playing.failed_is(1)},
                     {fail(700), still_playing.failed_is(2)},
                 }),
      continuing("EmptySnapshotIsNotAFailure", started_alone(cs2),
                 {
                     {fail(300), still_playing.failed_is(1)},
                     {fail(400), still_playing.failed_is(2)},
                     {scan(500, {}), Expect()
                                         .plays(playing("cs2", "cs2-100", 100))
                                         .sequence_is(1)
                                         .sessions_are("cs2=cs2-100:missed")},
                     {fail(600), Expect()
                                     .plays(playing("cs2", "cs2-100", 100))
                                     .sequence_is(1)
                                     .sessions_are("cs2=cs2-100:missed")
                                     .failed_is(1)},
                 }),
      {"FailuresCountNeitherSightingNorMiss",
       {
           {scan(100, {cs2}), Expect().sessions_are("cs2=cs2-100:tentative")},
           {fail(200), Expect().sessions_are("cs2=cs2-100:tentative").failed_is(1)},
           {scan(300, {cs2}), Expect()
                                  .starts(playing("cs2", "cs2-100", 100))
                                  .sequence_is(1)
                                  .sessions_are("cs2=cs2-100:confirmed")},
           {scan(400, {}), Expect()
                               .plays(playing("cs2", "cs2-100", 100))
                               .sequence_is(1)
                               .sessions_are("cs2=cs2-100:missed")},
           {fail(500), Expect()
                           .plays(playing("cs2", "cs2-100", 100))
                           .sequence_is(1)
                           .sessions_are("cs2=cs2-100:missed")
                           .failed_is(1)},
           {scan(600, {}), Expect().stops().sequence_is(2)},
       }},
      {"ThirdFailureClearsEverything",
       {
           {scan(100, {cs2, dota2}),
            Expect().sessions_are("cs2=cs2-100:tentative, dota2=dota2-100:tentative")},
           {scan(200, {cs2, dota2}, 20),
            Expect()
                .starts(playing("cs2", "cs2-100", 100))
                .sequence_is(1)
                .sessions_are("cs2=cs2-100:confirmed, dota2=dota2-100:confirmed")
                .foreground_is("dota2 x1")},
           {fail(300), Expect()
                           .plays(playing("cs2", "cs2-100", 100))
                           .sequence_is(1)
                           .sessions_are("cs2=cs2-100:confirmed, dota2=dota2-100:confirmed")
                           .foreground_is("dota2 x1")
                           .failed_is(1)},
           {fail(400), Expect()
                           .plays(playing("cs2", "cs2-100", 100))
                           .sequence_is(1)
                           .sessions_are("cs2=cs2-100:confirmed, dota2=dota2-100:confirmed")
                           .foreground_is("dota2 x1")
                           .failed_is(2)},
           {fail(500), Expect().stops().sequence_is(2)},
           {scan(600, {cs2, dota2}), Expect().sequence_is(2).sessions_are(
                                         "cs2=cs2-600:tentative, dota2=dota2-600:tentative")},
           {scan(700, {cs2, dota2}),
            Expect()
                .starts(playing("cs2", "cs2-600", 600))
                .sequence_is(3)
                .sessions_are("cs2=cs2-600:confirmed, dota2=dota2-600:confirmed")},
       }},
      // A resume after the first clearing leaves the failure count alone, so the
      // sixth failure in a row clears again.
      continuing(
          "SixthFailureInARowClearsAgain", started_alone(cs2),
          {
              {fail(300), still_playing.failed_is(1)},
              {fail(400), still_playing.failed_is(2)},
              {fail(500), Expect().stops().sequence_is(2)},
              {fail(600), Expect().sequence_is(2).failed_is(1)},
              {resume("cs2", "host-1", 50, {{10, 1}}), Expect()
                                                           .plays(playing("cs2", "host-1", 50))
                                                           .sequence_is(2)
                                                           .sessions_are("cs2=host-1:confirmed")
                                                           .failed_is(1)},
              {fail(700), Expect()
                              .plays(playing("cs2", "host-1", 50))
                              .sequence_is(2)
                              .sessions_are("cs2=host-1:confirmed")
                              .failed_is(2)},
              {fail(800), Expect().stops().sequence_is(3)},
          }),
  };
}
// Registers the failure scripts as the Failures suite.
INSTANTIATE_TEST_SUITE_P(Failures, DetectionScript, testing::ValuesIn(failure_scripts()),
                         script_name);

// A resume makes the handed game current and confirmed at once, with the host's local id and
// first_detected_at, 0 included, and no reported move or sequence step. The handed identities
// stand until a scan: one sharing an identity keeps the session and replaces the set, one with
// none of them (pid 10 created at 2 instead of 1) stops it, and two empty scans in a row stop it.
std::vector<Script> resume_scripts() {
  const ProcessCandidate cs2 = proc("cs2", 10, 1);
  const ProcessCandidate dota2 = proc("dota2", 20, 1);
  // dota2 as left by started_alone(dota2); every dropped resume must leave exactly this.
  const Expect dota2_playing = Expect()
                                   .plays(playing("dota2", "dota2-100", 100))
                                   .sequence_is(1)
                                   .sessions_are("dota2=dota2-100:confirmed");

  // A hint with an empty game id, an empty local id or no identities is dropped whole. A game the
  // catalog lacks, like ghost or CS2, becomes current with no summary; no scan finds it, so it is
  // missed and then dropped, and the move away is still reported, as a Stop or a Change. In
  // MoveToUnknownGameCountsWithoutReport the scan at 100 replaces cs2 with a tentative session,
  // leaving ghost the only eligible game: the current game moves, sequence 1, yet NoChange is
  // reported.
  return {
      {"ResumedSessionContinues",
       {
           {resume("cs2", "host-7", 555, {{10, 1}}),
            Expect().plays(playing("cs2", "host-7", 555)).sessions_are("cs2=host-7:confirmed")},
           {scan(100, {cs2, proc("cs2", 11, 2)}),
            Expect().plays(playing("cs2", "host-7", 555)).sessions_are("cs2=host-7:confirmed")},
           // The scan's processes replaced the handed-in ones.
           {scan(200, {proc("cs2", 11, 2)}),
            Expect().plays(playing("cs2", "host-7", 555)).sessions_are("cs2=host-7:confirmed")},
       }},
      {"ResumedSessionWithoutFirstDetectedAt",
       {
           {resume("cs2", "host-7", 0, {{10, 1}}),
            Expect().plays(playing("cs2", "host-7", 0)).sessions_are("cs2=host-7:confirmed")},
       }},
      {"ResumedSessionReplacedWhenCreationTimeDiffers",
       {
           {resume("cs2", "host-7", 555, {{10, 1}}),
            Expect().plays(playing("cs2", "host-7", 555)).sessions_are("cs2=host-7:confirmed")},
           {scan(100, {proc("cs2", 10, 2)}),
            Expect().stops().sequence_is(1).sessions_are("cs2=cs2-100:tentative")},
           {scan(200, {proc("cs2", 10, 2)}), Expect()
                                                 .starts(playing("cs2", "cs2-100", 100))
                                                 .sequence_is(2)
                                                 .sessions_are("cs2=cs2-100:confirmed")},
       }},
      {"ResumedGameNotRunning",
       {
           {resume("cs2", "host-7", 555, {{10, 1}}),
            Expect().plays(playing("cs2", "host-7", 555)).sessions_are("cs2=host-7:confirmed")},
           {scan(100, {}),
            Expect().plays(playing("cs2", "host-7", 555)).sessions_are("cs2=host-7:missed")},
           {scan(200, {}), Expect().stops().sequence_is(1)},
       }},
      continuing("DroppedResumesChangeNothing", started_alone(dota2),
                 {
                     {resume("", "host-1", 5, {{10, 1}}), dota2_playing},
                     {resume("cs2", "", 5, {{10, 1}}), dota2_playing},
                     {resume("cs2", "host-1", 5, {}), dota2_playing},
                     {resume("", "", 0, {}), dota2_playing},
                 }),
      // No scan finds a game the catalog lacks: idle while current, gone at
      // the second successful scan.
      {"ResumedUnknownGameIsIdleThenStops",
       {
           {resume("ghost", "host-g", 5, {{10, 1}}),
            Expect().current_is("ghost").sessions_are("ghost=host-g:confirmed")},
           {scan(100, {}), Expect().current_is("ghost").sessions_are("ghost=host-g:missed")},
           {scan(200, {}), Expect().stops().sequence_is(1)},
       }},
      // Game ids are exact bytes: CS2 is not cs2.
      {"ResumedUnknownGameGivesWayToScannedGame",
       {
           {resume("CS2", "host-c", 5, {{10, 1}}),
            Expect().current_is("CS2").sessions_are("CS2=host-c:confirmed")},
           {scan(100, {cs2}),
            Expect().current_is("CS2").sessions_are("CS2=host-c:missed, cs2=cs2-100:tentative")},
           {scan(200, {cs2}), Expect()
                                  .changes_to(playing("cs2", "cs2-100", 100))
                                  .sequence_is(1)
                                  .sessions_are("cs2=cs2-100:confirmed")},
       }},
      // An update that moves to a game without a catalog record reports
      // nothing, yet counts the move.
      {"MoveToUnknownGameCountsWithoutReport",
       {
           {resume("ghost", "host-g", 5, {{1, 1}}),
            Expect().current_is("ghost").sessions_are("ghost=host-g:confirmed")},
           {resume("cs2", "host-c", 6, {{10, 1}}),
            Expect()
                .plays(playing("cs2", "host-c", 6))
                .sessions_are("cs2=host-c:confirmed, ghost=host-g:confirmed")},
           {scan(100, {proc("cs2", 10, 2)}),
            Expect().sequence_is(1).current_is("ghost").sessions_are(
                "cs2=cs2-100:tentative, ghost=host-g:missed")},
           {scan(200, {proc("cs2", 10, 2)}), Expect()
                                                 .changes_to(playing("cs2", "cs2-100", 100))
                                                 .sequence_is(2)
                                                 .sessions_are("cs2=cs2-100:confirmed")},
       }},
      continuing("ResumeWhileAnotherGameIsCurrent", started_alone(cs2),
                 {
                     {resume("dota2", "host-d", 77, {{20, 1}}),
                      Expect()
                          .plays(playing("dota2", "host-d", 77))
                          .sequence_is(1)
                          .sessions_are("cs2=cs2-100:confirmed, dota2=host-d:confirmed")},
                     // dota2 stays current although cs2 sorts first.
                     {scan(300, {cs2, dota2}),
                      Expect()
                          .plays(playing("dota2", "host-d", 77))
                          .sequence_is(1)
                          .sessions_are("cs2=cs2-100:confirmed, dota2=host-d:confirmed")},
                     {scan(400, {cs2, dota2}, 10),
                      Expect()
                          .plays(playing("dota2", "host-d", 77))
                          .sequence_is(1)
                          .sessions_are("cs2=cs2-100:confirmed, dota2=host-d:confirmed")
                          .foreground_is("cs2 x1")},
                     {scan(500, {cs2, dota2}, 10),
                      Expect()
                          .changes_to(playing("cs2", "cs2-100", 100))
                          .sequence_is(2)
                          .sessions_are("cs2=cs2-100:confirmed, dota2=host-d:confirmed")
                          .foreground_is("cs2 x2")},
                 }),
      {"SecondResumeReplacesTheFirst",
       {
           {resume("cs2", "host-1", 11, {{10, 1}}),
            Expect().plays(playing("cs2", "host-1", 11)).sessions_are("cs2=host-1:confirmed")},
           {resume("cs2", "host-2", 22, {{20, 2}}),
            Expect().plays(playing("cs2", "host-2", 22)).sessions_are("cs2=host-2:confirmed")},
           {scan(100, {cs2}),
            Expect().stops().sequence_is(1).sessions_are("cs2=cs2-100:tentative")},
       }},
      {"ResumeKeepsForegroundCountAndFailures",
       {
           {scan(100, {cs2, dota2}),
            Expect().sessions_are("cs2=cs2-100:tentative, dota2=dota2-100:tentative")},
           {scan(200, {cs2, dota2}, 20),
            Expect()
                .starts(playing("cs2", "cs2-100", 100))
                .sequence_is(1)
                .sessions_are("cs2=cs2-100:confirmed, dota2=dota2-100:confirmed")
                .foreground_is("dota2 x1")},
           {fail(300), Expect()
                           .plays(playing("cs2", "cs2-100", 100))
                           .sequence_is(1)
                           .sessions_are("cs2=cs2-100:confirmed, dota2=dota2-100:confirmed")
                           .foreground_is("dota2 x1")
                           .failed_is(1)},
           {resume("dota2", "host-d", 9, {{20, 1}}),
            Expect()
                .plays(playing("dota2", "host-d", 9))
                .sequence_is(1)
                .sessions_are("cs2=cs2-100:confirmed, dota2=host-d:confirmed")
                .foreground_is("dota2 x1")
                .failed_is(1)},
           {scan(400, {cs2, dota2}, 20),
            Expect()
                .plays(playing("dota2", "host-d", 9))
                .sequence_is(1)
                .sessions_are("cs2=cs2-100:confirmed, dota2=host-d:confirmed")
                .foreground_is("dota2 x2")},
       }},
  };
}
// A second hint for the same game replaces the first session whole, identities included, so a scan
// of pid 10 created at 1 matches none of {20, 2} and stops it. A resume also keeps the foreground
// streak and the failure count, so dota2's foreground scan at 400 makes x2.
INSTANTIATE_TEST_SUITE_P(Resume, DetectionScript, testing::ValuesIn(resume_scripts()), script_name);

TEST(DetectionStateTest, SessionIdentitiesAreThoseOfTheLatestScan) {
  DetectionState state(test_catalog());
  // The handed-in set shares pid 10 created at 1 with the next scan, so that scan continues the
  // session.
  state.resume_session(ResumeHint{"cs2", "host-7", 1, {{10, 1}}});
  state.update(ProcessSnapshot{{proc("cs2", 10, 1), proc("cs2", 11, 2)}, std::nullopt}, 100);
  // After the scan the session holds what the scan found.
  EXPECT_EQ(state.sessions().at("cs2").identities, (IdentitySet{{10, 1}, {11, 2}}));

  state.update(ProcessSnapshot{{proc("cs2", 11, 2)}, std::nullopt}, 200);
  // {10, 1} is gone from the scan at 200, so it is gone from the set too: the set is replaced, not
  // merged.
  EXPECT_EQ(state.sessions().at("cs2").identities, (IdentitySet{{11, 2}}));

  // A miss keeps the identities of the last scan that saw the game.
  state.update(ProcessSnapshot{}, 300);
  EXPECT_EQ(state.sessions().at("cs2").identities, (IdentitySet{{11, 2}}));
  // The local id handed in by the host outlives both scans and the miss.
  EXPECT_EQ(state.sessions().at("cs2").local_session_id, "host-7");
}

// What current_identities() reports: the session that current_summary()
// names, longest-running first, cut to the first kMaxReportedIdentities.
TEST(DetectionStateTest, ReportedIdentitiesAreTheCurrentSessionsLongestRunningFirst) {
  DetectionState state(test_catalog());
  // Creation times tie for pids 30 and 4: the pid breaks the tie; pid order
  // alone (4, 9, 30) or a hash order would give other lists.
  const ProcessSnapshot cs2{{proc("cs2", 30, 5), proc("cs2", 9, 2), proc("cs2", 4, 5)},
                            std::nullopt};
  // The first scan only opens a tentative session.
  state.update(cs2, 100);
  EXPECT_TRUE(state.current_identities().empty());  // tentative: idle
  // The second scan confirms and starts cs2; identities are ordered by creation time, 2 before 5,
  // and the two created at 5 by pid, 4 before 30.
  state.update(cs2, 200);
  EXPECT_EQ(state.current_identities(), (std::vector<ProcessIdentity>{{9, 2}, {4, 5}, {30, 5}}));

  // Another confirmed game is not the current session's.
  state.update(ProcessSnapshot{{proc("cs2", 9, 2), proc("dota2", 1, 1)}, std::nullopt}, 300);
  // From 300 cs2 holds only {9, 2}, the overlap keeping its session; at 400 dota2 confirms too,
  // but cs2 is current and stays, so dota2's pid 1 never enters the list.
  state.update(ProcessSnapshot{{proc("cs2", 9, 2), proc("dota2", 1, 1)}, std::nullopt}, 400);
  EXPECT_EQ(state.current_game_id(), "cs2");
  EXPECT_EQ(state.current_identities(), (std::vector<ProcessIdentity>{{9, 2}}));

  // Idle again: nothing.
  state.update(ProcessSnapshot{}, 500);
  // The scan at 500 marks both games missed and the one at 600 drops both, leaving no current
  // game.
  state.update(ProcessSnapshot{}, 600);
  // ASSERT ends the test here if a game is still current, since empty identities would then not
  // show the idle case.
  ASSERT_EQ(state.current_summary(), std::nullopt);
  EXPECT_TRUE(state.current_identities().empty());
}

TEST(DetectionStateTest, AtMostSixteenIdentitiesTheEarliestCreated) {
  DetectionState state(test_catalog());
  // 40 processes, created in the reverse order of their pids, listed in an
  // order that is neither.
  ProcessSnapshot many;
  // 17 and 40 share no factor, so i * 17 % 40 visits each of 0..39 once, in the order 0, 17, 34,
  // 11, ...: every pid from 1000 to 1039 appears once, listed in neither pid nor creation order.
  for (std::uint32_t i = 0; i < 40; ++i) {
    const std::uint32_t pid = 1000 + (i * 17) % 40;
    // Creation time is 2^62 plus 2000 minus the pid, so pid 1039 (plus 961) is the oldest and pid
    // 1000 (plus 1000) the newest.
    many.candidates.push_back(proc("cs2", pid, (std::uint64_t{1} << 62) + (2000 - pid)));
  }
  state.update(many, 100);
  // The second scan confirms the session and makes cs2 current.
  state.update(many, 200);
  std::vector<ProcessIdentity> expected;
  // The sixteen earliest created are pids 1039 down to 1024, in that order.
  for (std::uint32_t pid = 1039; expected.size() < kMaxReportedIdentities; --pid) {
    expected.push_back({pid, (std::uint64_t{1} << 62) + (2000 - pid)});
  }
  EXPECT_EQ(state.current_identities(), expected);
  EXPECT_EQ(state.sessions().at("cs2").identities.size(), 40u);  // all still held
}

TEST(DetectionStateTest, AResumedSessionReportsTheIdentitiesItWasHandedUntilSeen) {
  DetectionState state(test_catalog());
  // Handed in out of order; current_identities() sorts them, {10, 1} before {11, 2}, by creation
  // time.
  state.resume_session(ResumeHint{"cs2", "host-7", 1, {{11, 2}, {10, 1}}});
  EXPECT_EQ(state.current_identities(), (std::vector<ProcessIdentity>{{10, 1}, {11, 2}}));
  // A scan without the game: missed once, still current, still as handed in.
  state.update(ProcessSnapshot{}, 100);
  EXPECT_EQ(state.current_identities(), (std::vector<ProcessIdentity>{{10, 1}, {11, 2}}));
  // Seen again: what the scan found.
  state.update(ProcessSnapshot{{proc("cs2", 11, 2), proc("cs2", 12, 3)}, std::nullopt}, 200);
  // {10, 1} is gone and {12, 3} is new; sharing {11, 2} kept the session.
  EXPECT_EQ(state.current_identities(), (std::vector<ProcessIdentity>{{11, 2}, {12, 3}}));

  // A handed-back game the catalog does not hold has no summary: nothing.
  state.resume_session(ResumeHint{"CS2", "host-8", 1, {{10, 1}}});
  // The second resume makes CS2 current; the catalog holds only cs2, so there is no summary and
  // therefore no identities.
  EXPECT_EQ(state.current_summary(), std::nullopt);
  EXPECT_TRUE(state.current_identities().empty());
}

TEST(DetectionStateTest, ForegroundStreakSaturates) {
  DetectionState state(test_catalog());
  // Both games run in every scan, with dota2's pid 20 in the foreground.
  const ProcessSnapshot both{{proc("cs2", 10, 1), proc("dota2", 20, 1)}, 20};
  // At 1 both open; at 2 both confirm and cs2 starts by byte order, with dota2 x1; at 3 dota2
  // takes over with x2. From then the streak gains 1 per scan, reaching 255 at 256, and the 44
  // scans after that would push a uint8_t past its maximum.
  for (std::uint64_t at = 1; at <= 300; ++at) {
    state.update(both, at);
    // Stops at the first scan that breaks an invariant and names its time.
    ASSERT_EQ(first_broken_invariant(state), std::nullopt) << "at " << at;
  }
  // The streak stays at 255 instead of wrapping to 0.
  EXPECT_EQ(state.foreground_streak(), 255);
  EXPECT_EQ(state.pending_foreground_game_id(), "dota2");
  EXPECT_EQ(state.current_game_id(), "dota2");
  // Only two moves in 300 scans: the start at 2 and the change at 3.
  EXPECT_EQ(state.sequence(), 2u);
}

}  // namespace
}  // namespace gamedetect::detection
