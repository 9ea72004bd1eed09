// What the receiver's events do to what the user sees: status, PIN line,
// connection, the video host over the picture and the restart after a stop.
#include <QTest>

#include "app_test_support.h"
#include "logging.h"
#include "supervision.h"
#include "updates/update_check.h"

namespace apptest {
namespace {

namespace ev = receiver_event;

class ReceiverEventsTest : public StartedAppTest {
 protected:
  QString status() const { return window->property("status_text").toString(); }
  QColor colour() const { return window->property("status_color").value<QColor>(); }

};

TEST_F(ReceiverEventsTest, ReadyPinConnectedAndIdleShowInTheWindow) {
  handle_receiver_events(*app, {ev::Ready{}});
  EXPECT_EQ(status(), "Bereit");
  EXPECT_TRUE(same_colour(colour(), "#C1A55B"));

  handle_receiver_events(*app, {ev::Pin{"0427"}});
  EXPECT_EQ(status(), "PIN am Gerät eingeben");
  EXPECT_EQ(window->property("pin_text").toString(), "Code: 0427");

  handle_receiver_events(*app, {ev::Connected{1920, 1080}});
  EXPECT_EQ(status(), "Verbunden");
  EXPECT_TRUE(same_colour(colour(), "#6FA77B"));
  EXPECT_TRUE(window->property("connected").toBool());
  EXPECT_EQ(window->property("pin_text").toString(), "") << "the PIN goes once the picture is there";
  ASSERT_TRUE(app->video_host);
  EXPECT_TRUE(QTest::qWaitFor([&] { return app->host_placement && app->host_placement->shown; }, 2000))
      << "the next tick shows the host over the picture";

  handle_receiver_events(*app, {ev::Disconnected{}});
  EXPECT_EQ(status(), "Bereit für eine neue Verbindung");
  EXPECT_FALSE(window->property("connected").toBool());
  EXPECT_TRUE(QTest::qWaitFor([&] { return app->host_placement && !app->host_placement->shown; }, 2000));
}

TEST_F(ReceiverEventsTest, ErrorsShowTheHintAndRestartClearsIt) {
  handle_receiver_events(*app, {ev::Error{"Der Empfänger meldet einen schweren Fehler. Details und Hilfen stehen in "
                                          "der Diagnose.",
                                          "bind failed"}});
  EXPECT_EQ(status(), "Fehler");
  EXPECT_TRUE(window->property("hint_visible").toBool());
  EXPECT_EQ(window->property("hint_action_text").toString(), "Neu starten");

  // The stand-in receiver beside the tests runs; the restart stops it and
  // starts it again 300 ms after its exit.
  const std::uint64_t run = app->receiver_run.generation;
  restart_receiver(*app);
  EXPECT_EQ(status(), "Startet neu");
  EXPECT_FALSE(window->property("hint_visible").toBool());
  restart_receiver(*app);  // a second request while one is pending changes nothing
  EXPECT_TRUE(QTest::qWaitFor([&] { return app->receiver_run.generation == run + 1; }, 5000));
  EXPECT_TRUE(app->receiver_run.running);
  EXPECT_FALSE(app->restart_pending);
}

// The stand-in receiver runs and never speaks: a stop for an installation
// ends it, and what follows depends on the update state.
TEST_F(ReceiverEventsTest, ReceiverHeldStoppedForAnUpdateInstallation) {
  const std::uint64_t run = app->receiver_run.generation;
  handle_receiver_events(*app, {ev::Connected{1280, 720}});
  request_receiver_stop(*app, ReceiverStopMode::ForUpdate);
  EXPECT_FALSE(app->update_stop_pending) << "a session holds the installation";
  EXPECT_FALSE(app->receiver_run.stopping);
  handle_receiver_events(*app, {ev::Disconnected{}});

  // Without a manager the installation cannot go on: after the stop the
  // failure shows and the receiver starts again.
  app->update.installing = true;
  request_receiver_stop(*app, ReceiverStopMode::ForUpdate);
  EXPECT_TRUE(app->update_stop_pending);
  EXPECT_TRUE(app->receiver_run.stopping);
  restart_receiver(*app);
  EXPECT_FALSE(app->restart_pending) << "no restart while held for the update";
  EXPECT_TRUE(QTest::qWaitFor([&] { return app->receiver_run.generation == run + 1; }, 5000));
  EXPECT_FALSE(app->update_stop_pending);
  EXPECT_FALSE(app->update.installing);
  EXPECT_TRUE(window->property("update_banner_visible").toBool());
  EXPECT_EQ(window->property("update_text").toString(), QString::fromUtf8(kUpdateFailed.data()));

  // Held while an installation runs, an update event changes nothing; once
  // it no longer runs, any update event, even one of an earlier operation,
  // lets the receiver go.
  app->update_stop_pending = true;
  app->update.installing = true;
  const Update stale{update_event::Progress{50}, app->update.generation + 7};
  handle_update_event(*app, stale);
  EXPECT_TRUE(app->update_stop_pending);
  app->update.installing = false;
  handle_update_event(*app, stale);
  EXPECT_FALSE(app->update_stop_pending);
  EXPECT_EQ(app->update.percent, 0) << "the event itself is dropped";
}

// Lines and the exit of an earlier run reach the channel after a restart;
// none of them may act on the run that replaced it.
TEST_F(ReceiverEventsTest, EventsOfAnEarlierRunChangeNothing) {
  const std::uint64_t run = app->receiver_run.generation;
  for (ReceiverLine line : {ReceiverLine{receiver_line::Ready{}}, ReceiverLine{receiver_line::Pin{"0427"}},
                            ReceiverLine{receiver_line::Frame{1280, 720}}, ReceiverLine{receiver_line::Muted{true}},
                            ReceiverLine{receiver_line::Line{"Error: address already in use"}},
                            ReceiverLine{receiver_line::Exited{0}}})
    post_app_event(Receiver{std::move(line), run - 1});
  // A line of the current run behind them: once it is logged, the pump has
  // passed the others.
  post_app_event(Receiver{receiver_line::Line{"aktueller Lauf"}, run});
  ASSERT_TRUE(QTest::qWaitFor([&] { return log_snapshot().find("  aktueller Lauf") != std::string::npos; }, 5000));
  const std::string log = log_snapshot();
  EXPECT_EQ(log.find("address already in use"), std::string::npos) << log;
  EXPECT_EQ(log.find("Ton aus"), std::string::npos) << log;
  EXPECT_EQ(status(), "Startet");
  EXPECT_FALSE(app->connected);
  EXPECT_FALSE(app->pin);
  EXPECT_FALSE(window->property("hint_visible").toBool());
  EXPECT_FALSE(app->receiver_run.ready);
  EXPECT_TRUE(app->receiver_run.running);
  EXPECT_FALSE(app->restart_pending);
  EXPECT_FALSE(app->restart_at);
  EXPECT_EQ(app->receiver_run.generation, run);
  EXPECT_FALSE(std::filesystem::exists(root / "run" / "receiver-input")) << "a READY would have sent the mute state";
}

}  // namespace
}  // namespace apptest
