// The update state over events and clock readings: checks, downloads,
// deferral while mirroring, time limits and the automatic schedule, with the
// framework's operations recorded instead of run.
#include "updates/update_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
namespace ue = update_event;

// The two releases differ in name, file and the 64-character digest text, which
// ApplyingTheReadyRelease compares after applying. kNewer appears only as a stale result that must
// be dropped.
const updater::Release kRelease{"0.5.0", "vantorel-0.5.0.tar.gz", std::string(64, 'a'), 1000};
const updater::Release kNewer{"0.6.0", "vantorel-0.6.0.tar.gz", std::string(64, 'b'), 2000};

// What each recorded start receives: the operation number that later events must carry, and the
// cancel flag that the state sets on a time-out, read with ->load().
struct Started {
  std::uint64_t generation;
  updater::CancelFlag cancel;
};

// The update state with recording operations and a clock of its own.
struct Harness {
  UpdateState update;
  // The clock of the harness; only after() moves it, and the state sees it only through the calls
  // below.
  Instant now = Instant{} + 100h;
  std::vector<Started> checks;
  std::vector<Started> downloads;
  std::vector<updater::Release> applied;
  // Returned by the recorded apply. nullopt counts as success, while a text makes
  // apply_ready_update return false.
  ErrorText apply_error;
  // Counts the ticks whose supervise_updates result asked to stop the receiver; the cases expect
  // one such tick once installing begins.
  int receiver_stops = 0;

  explicit Harness(bool installed = true) {
    // With no manager set, the cases expect a manual check to show kUpdatesNeedInstallation, an
    // automatic one to show nothing, and no operation to start.
    if (!installed) return;
    update.manager = UpdateOperations{
        .start_check = [this](std::uint64_t g, updater::CancelFlag c) { checks.push_back({g, std::move(c)}); },
        .start_download =
            [this](const updater::Release& r, std::uint64_t g, updater::CancelFlag c) {
              // The download must be started for the release the state holds as pending, so
              // pending_release has to be set before start_download is called.
              EXPECT_EQ(r.file_name, update.pending_release->file_name);
              downloads.push_back({g, std::move(c)});
            },
        .apply =
            [this](const updater::Release& r) {
              applied.push_back(r);
              return apply_error;
            },
    };
  }

  void check(bool manual) { check_for_updates(update, manual, now); }
  void install() { request_update_install(update, now); }
  // Events normally carry the current generation. A negative offset posts a result under an older
  // number, standing for an operation that is no longer current, which the state must ignore.
  void event(UpdateEvent e, std::int64_t generation_offset = 0) {
    apply_update_event(update, update.generation + generation_offset, std::move(e), now);
  }
  void found(std::optional<updater::Release> release) { event(ue::CheckFinished{Result<std::optional<updater::Release>>::ok(release)}); }
  // The failure text is not compared; only the message constant the state shows afterwards is.
  void check_failed() { event(ue::CheckFinished{Result<std::optional<updater::Release>>::fail("HTTP 503")}); }
  void downloaded(ErrorText error = std::nullopt) { event(ue::DownloadFinished{std::move(error)}); }
  // The tick after `elapsed`.
  void after(Ms elapsed) {
    // Each step is followed by exactly one supervision tick at the new instant. So after(45s)
    // followed by after(1ms) tests the boundary right at 45 s.
    now += elapsed;
    if (supervise_updates(update, now).stop_receiver) ++receiver_stops;
  }
  // A release found, its download asked for.
  void downloading() {
    check(false);
    found(kRelease);
    install();
  }
  // ... and done: the installation is due 2 s on.
  void ready_release() {
    downloading();
    downloaded();
  }
};

// What the windows and the supervision read of the state.
struct Seen {
  // Compared as a whole with the defaulted ==. The brace lists in the cases follow this field
  // order: message, busy, downloading, ready, install_requested, installing, notice_visible,
  // pending.
  std::string message;
  bool busy, downloading, ready, install_requested, installing, notice_visible, pending;
  bool operator==(const Seen&) const = default;
};

Seen seen(const UpdateState& u) {
  // pending records only whether pending_release holds a value, not which release it is.
  return {std::string(u.message), u.busy, u.downloading, u.ready, u.install_requested, u.installing, u.notice_visible,
          u.pending_release.has_value()};
}

// Lets gtest print a Seen when a comparison fails, with notice_visible printed as banner.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << '"' << s.message << "\" busy=" << s.busy << " downloading=" << s.downloading << " ready=" << s.ready
             << " requested=" << s.install_requested << " installing=" << s.installing << " banner=" << s.notice_visible
             << " pending=" << s.pending;
}

struct Case {
  const char* name;
  bool installed;
  std::function<void(Harness&)> run;
  Seen expected;
  // Expected counts at the end of run: recorded check starts, recorded download starts and ticks
  // that asked to stop the receiver.
  int checks, downloads, receiver_stops;
};

TEST(UpdateState, EventsAndInstants) {
  // The empty message, expected after an automatic check fails or a check times out.
  const std::string idle;
  const Case cases[] = {
      {"check finds a release", true, [](Harness& h) { h.check(true); h.found(kRelease); },
       {std::string(kUpdateAvailable), false, false, false, false, false, true, true}, 1, 0, 0},
      {"a later check that finds none drops the release", true,
       [](Harness& h) { h.check(false); h.found(kRelease); h.check(false); h.found(std::nullopt); },
       {std::string(kUpdateNone), false, false, false, false, false, false, false}, 2, 0, 0},
      {"a failed manual check keeps release and banner", true,
       [](Harness& h) { h.check(false); h.found(kRelease); h.check(true); h.check_failed(); },
       {std::string(kUpdateCheckFailed), false, false, false, false, false, true, true}, 2, 0, 0},
      {"a failed automatic check empties the message only", true,
       [](Harness& h) { h.check(false); h.found(kRelease); h.check(false); h.check_failed(); },
       {idle, false, false, false, false, false, true, true}, 2, 0, 0},
      {"a check while one runs starts nothing", true, [](Harness& h) { h.check(true); h.check(true); },
       {std::string(kUpdateChecking), true, false, false, false, false, false, false}, 1, 0, 0},
      {"a manual check without manager says why", false, [](Harness& h) { h.check(true); },
       {std::string(kUpdatesNeedInstallation), false, false, false, false, false, false, false}, 0, 0, 0},
      {"an automatic check without manager says nothing", false, [](Harness& h) { h.check(false); },
       {idle, false, false, false, false, false, false, false}, 0, 0, 0},
      {"a check over 45 s ends; its late result changes nothing", true,
       [](Harness& h) {
         h.check(false);
         // The check limit is 45 s. At exactly 45 s the check is still busy; 1 ms later busy
         // clears and the check's flag is set.
         h.after(45s);
         EXPECT_TRUE(h.update.busy) << "45 s exactly is not yet over";
         h.after(1ms);
         EXPECT_TRUE(h.checks[0].cancel->load()) << "the timed-out check is cancelled";
         // Offset -1 marks the late result as the timed-out check's, so release and banner stay
         // unset.
         h.event(ue::CheckFinished{Result<std::optional<updater::Release>>::ok(kRelease)}, -1);
       },
       {idle, false, false, false, false, false, false, false}, 1, 0, 0},
      {"progress is clamped to 0..100", true,
       [](Harness& h) {
         h.downloading();
         // The expected state afterwards still shows kUpdateAvailable with busy and downloading
         // set, so progress changes only percent.
         h.event(ue::Progress{-5});
         EXPECT_EQ(h.update.percent, 0);
         h.event(ue::Progress{150});
         EXPECT_EQ(h.update.percent, 100);
         h.event(ue::Progress{42});
         EXPECT_EQ(h.update.percent, 42);
       },
       {std::string(kUpdateAvailable), true, true, false, true, false, true, true}, 1, 1, 0},
      {"a download over 1200 s ends with the time-out message and is cancelled", true,
       [](Harness& h) {
         h.downloading();
         // The download limit is 1200 s, the same deadline that
         // EachOperationHasItsOwnNumberAndCancelFlag sees as now + 1200s, and it is tested at its
         // boundary like the check limit.
         h.after(1200s);
         EXPECT_TRUE(h.update.downloading);
         h.after(1ms);
         EXPECT_TRUE(h.downloads[0].cancel->load());
         // The time-out drops the pending release but keeps the banner. The late finish under the
         // old number changes nothing after that.
         h.event(ue::DownloadFinished{}, -1);
       },
       {std::string(kUpdateTimedOut), false, false, false, false, false, true, false}, 1, 1, 0},
      {"a downloaded release installs 2 s later", true,
       [](Harness& h) {
         h.ready_release();
         EXPECT_EQ(h.update.message, kUpdateDownloaded);
         // Installing is due 2 s after the download finished. At exactly 2 s it has not begun; 1
         // ms later installing is set and one receiver stop is counted.
         h.after(2s);
         EXPECT_FALSE(h.update.installing);
         h.after(1ms);
       },
       {std::string(kUpdateInstalling), false, false, true, true, true, true, true}, 1, 1, 1},
      {"a failed download drops the release and shows the banner", true,
       [](Harness& h) {
         h.downloading();
         // A non-empty error text counts as a failed download, whatever the text says.
         h.downloaded("Paket hat die falsche Prüfsumme");
         // 3 s passes the 2 s delay, to show that a failed download never starts installing.
         h.after(3s);
       },
       {std::string(kUpdateFailed), false, false, false, false, false, true, false}, 1, 1, 0},
      {"installing while mirroring waits for the session's end, then 2 s", true,
       [](Harness& h) {
         // Mirroring starts before the release is ready. The 2 s delay then counts from
         // update_mirroring_ended, so even 60 s later nothing is installing.
         update_mirroring_started(h.update);
         h.ready_release();
         h.after(60s);
         EXPECT_FALSE(h.update.installing);
         update_mirroring_ended(h.update, h.now);
         h.after(2s);
         EXPECT_FALSE(h.update.installing);
         h.after(1ms);
       },
       {std::string(kUpdateInstalling), false, false, true, true, true, true, true}, 1, 1, 1},
      {"a session that starts during the 2 s holds the installation", true,
       [](Harness& h) {
         h.ready_release();
         h.after(1s);
         // Mirroring from the 1 s mark on: at 6 s the delay has long passed, yet installing stays
         // false and no stop is counted.
         update_mirroring_started(h.update);
         h.after(5s);
       },
       {std::string(kUpdateDownloaded), false, false, true, true, false, true, true}, 1, 1, 0},
      {"\"Später\" keeps a ready release", true,
       [](Harness& h) {
         h.ready_release();
         // Dismissing clears install_requested and the banner but keeps the ready release and its
         // message, as the Seen checked 10 s later shows.
         dismiss_update(h.update);
         h.after(10s);
         EXPECT_EQ(seen(h.update), (Seen{std::string(kUpdateDownloaded), false, false, true, false, false, false, true}));
         h.check(true);  // offers the downloaded release again, without a check
         EXPECT_TRUE(h.update.notice_visible);
         // Counts stay at one check and one download, because the release is already downloaded.
         h.install();  // no second download
         h.after(2001ms);
       },
       {std::string(kUpdateInstalling), false, false, true, true, true, true, true}, 1, 1, 1},
      {"\"Später\" during the download: ready afterwards, not installed", true,
       [](Harness& h) {
         h.downloading();
         // The download still finishes after dismissing and leaves the release ready but not
         // requested, so no installation begins.
         dismiss_update(h.update);
         h.downloaded();
         h.after(10s);
       },
       {std::string(kUpdateDownloaded), false, false, true, false, false, false, true}, 1, 1, 0},
      {"a result of an earlier operation is dropped by its number", true,
       [](Harness& h) {
         h.check(false);
         // The first check times out at 46 s and the manual check runs under a newer number. The
         // kNewer result, posted two numbers below the current one, is dropped, and the current
         // empty result sets kUpdateNone.
         h.after(46s);
         h.check(true);
         h.event(ue::CheckFinished{Result<std::optional<updater::Release>>::ok(kNewer)}, -2);
         h.found(std::nullopt);
       },
       {std::string(kUpdateNone), false, false, false, false, false, false, false}, 2, 0, 0},
      {"\"Jetzt installieren\" without a release or while busy does nothing", true,
       [](Harness& h) {
         // Without a pending release install does nothing, and during a running check it starts no
         // download either, so downloads stays 0.
         h.install();
         h.check(false);
         h.install();
       },
       {std::string(kUpdateChecking), true, false, false, false, false, false, false}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh Harness for each case, so no state carries over between cases.
    Harness h(c.installed);
    c.run(h);
    EXPECT_EQ(seen(h.update), c.expected) << c.name;
    EXPECT_EQ(h.checks.size(), static_cast<size_t>(c.checks)) << c.name;
    EXPECT_EQ(h.downloads.size(), static_cast<size_t>(c.downloads)) << c.name;
    EXPECT_EQ(h.receiver_stops, c.receiver_stops) << c.name;
  }
}

TEST(UpdateState, EachOperationHasItsOwnNumberAndCancelFlag) {
  Harness h;
  h.check(false);
  h.found(kRelease);
  h.install();
  ASSERT_EQ(h.checks.size(), 1u);
  ASSERT_EQ(h.downloads.size(), 1u);
  // Numbers grow with each start, so the download's number is above the check's.
  EXPECT_LT(h.checks[0].generation, h.downloads[0].generation);
  // Compares the two flag handles, not their values, so the two operations must not share one
  // flag.
  EXPECT_NE(h.checks[0].cancel, h.downloads[0].cancel);
  EXPECT_FALSE(h.checks[0].cancel->load()) << "a finished check is not cancelled";
  // Starting the download sets a deadline 1200 s ahead. Finishing the download clears it and
  // leaves the download's flag unset.
  EXPECT_EQ(h.update.deadline, h.now + 1200s);
  h.downloaded();
  EXPECT_FALSE(h.update.deadline);
  EXPECT_FALSE(h.downloads[0].cancel->load());
}

TEST(UpdateState, AutomaticScheduleOverInstants) {
  Harness h;
  const Instant start = h.now;
  // The checks below expect the first automatic check after 2 s and 1 ms, not at exactly 2 s.
  schedule_automatic_checks(h.update, true, start + kFirstAutomaticCheck);
  h.after(2s);
  EXPECT_TRUE(h.checks.empty());
  h.after(1ms);
  ASSERT_EQ(h.checks.size(), 1u);
  EXPECT_FALSE(h.update.manual);
  // The next automatic check is planned 21600 s (6 h) after the tick that started one, without
  // waiting for that check's result.
  EXPECT_EQ(h.update.next_automatic_check, h.now + 21600s);
  h.found(std::nullopt);
  h.after(21600s);
  EXPECT_EQ(h.checks.size(), 1u);
  h.after(1ms);
  EXPECT_EQ(h.checks.size(), 2u);

  // Saving the settings: off cancels the next check, on puts it 6 h after saving.
  schedule_automatic_checks(h.update, false, h.now + kAutomaticCheckInterval);
  EXPECT_FALSE(h.update.next_automatic_check);
  h.after(30000s);
  EXPECT_EQ(h.checks.size(), 2u);
  schedule_automatic_checks(h.update, true, h.now + kAutomaticCheckInterval);
  EXPECT_EQ(h.update.next_automatic_check, h.now + 21600s);
}

TEST(UpdateState, ApplyingTheReadyRelease) {
  {
    Harness h;
    h.ready_release();
    // Before the 2 s delay installing is false, so nothing is applied and the call returns false.
    EXPECT_FALSE(apply_ready_update(h.update)) << "not installing: nothing is applied";
    EXPECT_TRUE(h.applied.empty());
    h.after(2001ms);
    EXPECT_TRUE(apply_ready_update(h.update));
    ASSERT_EQ(h.applied.size(), 1u);
    EXPECT_EQ(h.applied[0].sha256, kRelease.sha256);
  }
  {
    Harness h;
    // A failing apply ends in kUpdateFailed, with the release dropped, ready cleared and the
    // banner shown.
    h.apply_error = "Paket wurde nach dem Herunterladen verändert";
    h.ready_release();
    h.after(2001ms);
    EXPECT_FALSE(apply_ready_update(h.update));
    EXPECT_EQ(seen(h.update), (Seen{std::string(kUpdateFailed), false, false, false, false, false, true, false}));
  }
}

}  // namespace
