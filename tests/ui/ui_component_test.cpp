/*
 * Tests UiComponent, the owner of one QML window: error reporting from create, property writes by
 * name, named callback handlers, close requests, the owner window and a part shown only while a
 * property is set. It also covers teardown order and a component released from inside one of its
 * own handlers. Most tests use the GalleryTest fixture; the teardown tests build their own
 * component so they can destroy it mid-test. TeardownLog turns the destruction of captured tokens
 * into a list of events.
 */
#include "ui_test_support.h"

#include <QSignalSpy>
#include <QTest>

namespace vantorel::ui::test {
namespace {

// create returns a result rather than a null pointer. A missing file's error names the file; a
// component whose root is not a window fails with "is not a window".
TEST(UiComponentCreate, ReportsWhatTheEngineFound) {
  QQmlEngine engine;
  auto missing = UiComponent::create(engine, QUrl("qrc:/Vantorel/UiTest/NoSuchWindow.qml"));
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().contains("NoSuchWindow")) << missing.error().toStdString();
  auto not_a_window = UiComponent::create(engine, UiComponent::component_url("SectionHeader"));
  EXPECT_FALSE(not_a_window.ok());
  EXPECT_TRUE(not_a_window.error().contains("is not a window")) << not_a_window.error().toStdString();
}

using UiComponentTest = GalleryTest;

// set_property writes only a property that exists and returns false otherwise; the write reaches
// bindings such as the switch's checked state.
TEST_F(UiComponentTest, PropertiesAreWrittenByNameOnly) {
  EXPECT_TRUE(gallery->set_property("wifi", true));
  EXPECT_TRUE(item("switch_off")->property("checked").toBool());
  EXPECT_FALSE(gallery->set_property("no_such_property", 1));
  EXPECT_EQ(gallery->property("wifi"), QVariant(true));
}

// on() holds at most one handler per callback name. A new handler replaces the old one, an empty
// std::function removes it, and an unknown name returns false.
TEST_F(UiComponentTest, OneHandlerPerCallbackWithItsArguments) {
  QVariantList got;
  int first = 0, second = 0;
  // The handler receives the callback's arguments as a list; here the switch passes its new
  // checked value.
  EXPECT_TRUE(gallery->on("switched", [&](const QVariantList& args) { got = args; }));
  click(item("switch_off"));
  EXPECT_EQ(got, QVariantList{true});

  EXPECT_TRUE(gallery->on("saved", [&] { ++first; }));
  EXPECT_TRUE(gallery->on("saved", [&] { ++second; }));
  click(item("primary"));
  EXPECT_EQ(first, 0) << "replaced";
  EXPECT_EQ(second, 1);
  EXPECT_TRUE(gallery->on("saved", std::function<void()>()));
  click(item("primary"));
  EXPECT_EQ(second, 1) << "removed";
  EXPECT_FALSE(gallery->on("no_such_callback", [] {}));
}

// With no handler, close hides the window. With a handler, its answer decides, and a hidden window
// keeps its platform window.
TEST_F(UiComponentTest, CloseRequestHidesUnlessTheHandlerKeepsItShown) {
  window->close();
  EXPECT_FALSE(window->isVisible()) << "without a handler the window hides";
  window->show();
  int requests = 0;
  CloseResponse answer = CloseResponse::KeepShown;
  gallery->on_close_requested([&] {
    ++requests;
    return answer;
  });
  window->close();
  EXPECT_EQ(requests, 1);
  EXPECT_TRUE(window->isVisible());
  answer = CloseResponse::Hide;
  window->close();
  EXPECT_EQ(requests, 2);
  EXPECT_FALSE(window->isVisible());
  EXPECT_NE(window->handle(), nullptr) << "hidden, not destroyed";
}

// existing_owner_window only reports; owner_window creates the owner window on first use, and it
// is the root window.
TEST_F(UiComponentTest, OwnerWindowIsTheRootAndExistsOnceShown) {
  EXPECT_EQ(gallery->existing_owner_window(), nullptr) << "not asked for yet";
  EXPECT_EQ(gallery->owner_window().value(), window);
  EXPECT_EQ(gallery->existing_owner_window(), window);
}

// The part's item property holds the created content, or null while show_part is false. The 20 px
// content pushes below_part down to y 20, and an absent part takes no room.
TEST_F(UiComponentTest, ConditionalPartIsCreatedAndDroppedWithItsCondition) {
  QQuickItem* part = item("part");
  QQuickItem* below = item("below_part");
  EXPECT_EQ(part->property("item").value<QObject*>(), nullptr);
  EXPECT_FALSE(part->isVisible());
  EXPECT_EQ(below->y(), 0) << "an absent part takes no room";

  gallery->set_property("show_part", true);
  QPointer<QObject> content = part->property("item").value<QObject*>();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->objectName(), "part_content");
  // A marker property is set on the content to prove later that recreated content starts fresh.
  content->setProperty("typed", "state");
  // polish and the short wait let the layout run before below_part's y is read.
  window->contentItem()->polish();
  QTest::qWait(20);
  EXPECT_EQ(below->y(), 20);

  gallery->set_property("show_part", false);
  // Deferred deletes are processed so content's QPointer turns null if the content was destroyed.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(content) << "destroyed, not hidden";
  QTest::qWait(20);
  EXPECT_EQ(below->y(), 0);

  gallery->set_property("show_part", true);
  EXPECT_EQ(part->property("item").value<QObject*>()->property("typed").toString(), "") << "no state survives";
}

// Records the order in which a window's pieces go.
struct TeardownLog {
  QStringList events;
  std::shared_ptr<int> token(const QString& name) {
    // The deleter runs when the last copy of the token dies, e.g. when the lambda that captured it
    // is destroyed, and logs the name at that moment.
    return std::shared_ptr<int>(new int(0), [this, name](int* p) {
      events.append(name);
      delete p;
    });
  }
};

// Expected order: the callback handler first, then root and part in either order, then the globals
// with their translate handler.
TEST(UiComponentTeardown, RootWithAllPartsGoesBeforeTheGlobals) {
  QQmlEngine engine;
  TeardownLog log;
  std::unique_ptr<UiComponent> window = build(engine, QStringLiteral("Gallery"));
  ASSERT_TRUE(window);
  window->set_property("show_part", true);
  // The token lives in the handler's capture, so its log entry marks the handler's destruction.
  window->on("saved", [t = log.token("callback handler")] {});
  window->globals().language()->set_translate_handler(
      [t = log.token("translate handler")](const QString& g, const QString&) { return g; });
  QObject::connect(window->root(), &QObject::destroyed, [&] { log.events.append("root"); });
  QObject::connect(window->root()->findChild<QObject*>("part"), &QObject::destroyed,
                   [&] { log.events.append("part"); });
  // The QPointer turns null once the globals object is destroyed.
  QPointer<UiGlobals> globals = &window->globals();

  window.reset();
  // Handlers go first, so nothing runs during teardown; the globals (with the
  // translate handler) go last, after the root and every part.
  ASSERT_EQ(log.events.size(), 4) << log.events.join(", ").toStdString();
  EXPECT_EQ(log.events.first(), "callback handler");
  // Entries 1 and 2 must be root and part, in either order.
  EXPECT_TRUE(log.events.mid(1, 2).contains("root") && log.events.mid(1, 2).contains("part"));
  EXPECT_EQ(log.events.last(), "translate handler");
  EXPECT_FALSE(globals);
}

// Building a component without showing it must not create a platform window, and reset destroys
// the root at once.
TEST(UiComponentTeardown, NeverShownWindowGetsNoPlatformWindow) {
  QQmlEngine engine;
  std::unique_ptr<UiComponent> window = build(engine, QStringLiteral("Gallery"));
  ASSERT_TRUE(window);
  QPointer<QQuickWindow> root = window->root();
  EXPECT_EQ(root->handle(), nullptr);
  window.reset();
  EXPECT_FALSE(root);
}

// A separate fixture name for the tests that release the component from inside its own callbacks.
class ReleaseFromOwnCallback : public GalleryTest {};

TEST_F(ReleaseFromOwnCallback, ButtonHandlerReleasesItsWindow) {
  QPointer<QQuickWindow> root = window;
  TeardownLog log;
  gallery->globals().language()->set_translate_handler(
      [t = log.token("translate handler")](const QString& g, const QString&) { return g; });
  int calls = 0;
  gallery->on("saved", [&] {
    ++calls;
    // Releasing the fixture's component inside its own handler must not destroy the root while the
    // handler is still running.
    gallery.reset();
    EXPECT_TRUE(root) << "valid until the call returns";
  });
  click(root->findChild<QQuickItem*>("primary"));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(gallery);
  // The root goes only through a deferred delete, so processing the deferred deletes is what
  // destroys it.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(root);
  // Only the translate handler's token is logged, which shows the globals went with the deferred
  // root.
  EXPECT_EQ(log.events, QStringList{"translate handler"}) << "the globals went with the root";
}

TEST_F(ReleaseFromOwnCallback, CloseRequestHandlerReleasesItsWindow) {
  QPointer<QQuickWindow> root = window;
  // The handler releases the component and still returns an answer, which the close path must
  // accept after the release.
  gallery->on_close_requested([&] {
    gallery.reset();
    return CloseResponse::Hide;
  });
  root->close();
  EXPECT_FALSE(gallery);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(root);
}

}  // namespace
}  // namespace vantorel::ui::test
