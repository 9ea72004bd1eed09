// Windows held by a modal window over them, for the ways in that their own
// event filter does not see: the actions of assistive technology on every
// control (the tool bar's too), and the picture, whose input X delivers to
// the video host's own window. What a screen reader is told of the hold is
// read through the accessibility bus, in test_held_window_accessibility.py.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QMetaMethod>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "accessibility_bus_edits.h"
#include "app_test_support.h"
#include "diagnostics.h"
#include "settings_dialog.h"
#include "ui_accessibility.h"
#include "video_host.h"

// Xlib comes after the Qt headers.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace apptest {
namespace {

// The controls of a window as assistive technology finds them.
std::vector<QAccessibleInterface*> controls_of(QWindow* window) {
  std::vector<QAccessibleInterface*> found;
  std::function<void(QAccessibleInterface*)> walk = [&](QAccessibleInterface* element) {
    const QAccessible::Role role = element->role();
    if (role == QAccessible::Button || role == QAccessible::CheckBox || role == QAccessible::ComboBox)
      found.push_back(element);
    for (int i = 0; i < element->childCount(); ++i)
      if (QAccessibleInterface* child = element->child(i)) walk(child);
  };
  walk(QAccessible::queryAccessibleInterface(window));
  return found;
}

std::string name_of(QAccessibleInterface* element) { return element->text(QAccessible::Name).toStdString(); }

// What an action may change besides raising a callback: a switch's
// position, whether a combo box's list is open, a button's label.
std::tuple<bool, bool, std::string> look(QAccessibleInterface* element) {
  const QAccessible::State state = element->state();
  return {state.checked, state.expanded, name_of(element)};
}

// Every callback of the window counts its calls instead of acting, so that
// pressing the controls changes nothing beyond the count.
void count_callbacks(vantorel::ui::UiComponent& window, const std::shared_ptr<int>& calls) {
  const QMetaObject* meta = window.root()->metaObject();
  for (int i = QQuickWindow::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
    const QMetaMethod method = meta->method(i);
    if (method.methodType() == QMetaMethod::Signal && !method.name().endsWith("Changed"))
      window.on(method.name().constData(), [calls](const QVariantList&) { ++*calls; });
  }
}

class HeldWindowTest : public StartedAppTest {
 protected:
  // Opens a modal window as its opener does and waits until it holds its owner.
  void open(const std::function<void(const std::shared_ptr<App>&)>& opener) {
    opener(app);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !app->modal_stack.empty() && app->modal_stack.back().attached; }, 5000));
  }
  bool full_screen() const { return window->windowStates().testFlag(Qt::WindowFullScreen); }
};

TEST_F(HeldWindowTest, NoControlActsOnAnAccessibilityActionUntilTheModalWindowCloses) {
  // The hint banner with its three buttons.
  app->hint = UiMessage{"Der Empfänger ist unerwartet beendet worden.", {}};
  sync_ui(*app);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<std::vector<vantorel::ui::UiComponent*>()> held;
    std::vector<std::string> among_them;
    std::function<void()> hold;
    std::function<void()> release;
  };
  const Case cases[] = {
      {"the settings window over the main window", [] {},
       [&] { return std::vector{app->main_window.get(), app->toolbar.get()}; },
       {"Einstellungen", "Diagnose", "Vollbild (F11)", "Verbindung trennen"},
       [&] { open(open_settings_window); }, [&] { close_settings_window(*app, false); }},
      {"the diagnostics window over the settings window", [&] { open(open_settings_window); },
       [&] { return std::vector{app->settings_window.get()}; },
       {"Sprache", "Qualität", "Mit Windows starten", "Speichern", "Abbrechen"},
       [&] {
         // With a list open, whose items would still take a press.
         QAccessibleInterface* quality = QAccessible::queryAccessibleInterface(find(app->settings_window->root(), "quality_combo"));
         quality->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
         ASSERT_TRUE(quality->state().expanded);
         open(open_diagnosis_window);
       },
       [&] { close_diagnosis_window(*app); }},
  };
  const QString actions[] = {QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::toggleAction(),
                             QAccessibleActionInterface::showMenuAction()};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto calls = std::make_shared<int>(0);
    std::vector<std::pair<QAccessibleInterface*, bool>> controls;  // and whether it could act before
    std::set<std::string> names;
    for (vantorel::ui::UiComponent* held : c.held()) {
      count_callbacks(*held, calls);
      for (QAccessibleInterface* element : controls_of(held->root())) {
        controls.emplace_back(element, !element->state().disabled);
        names.insert(name_of(element));
      }
    }
    for (const std::string& name : c.among_them) EXPECT_TRUE(names.count(name)) << name;

    c.hold();
    for (const auto& [element, could_act] : controls) {
      SCOPED_TRACE(name_of(element));
      EXPECT_TRUE(element->state().disabled);
      EXPECT_TRUE(element->actionInterface()->actionNames().isEmpty());
      EXPECT_FALSE(element->state().expanded) << "no list stays open";
      const auto shown = look(element);
      for (const QString& action : actions) element->actionInterface()->doAction(action);
      EXPECT_EQ(look(element), shown);
    }
    settle(100);
    EXPECT_EQ(*calls, 0);

    c.release();
    for (const auto& [element, could_act] : controls) {
      SCOPED_TRACE(name_of(element));
      EXPECT_EQ(!element->state().disabled, could_act);
      if (!could_act) continue;
      const int before = *calls;
      const auto shown = look(element);
      element->actionInterface()->doAction(element->actionInterface()->actionNames().value(0));
      EXPECT_TRUE(*calls > before || look(element) != shown) << "acts again";
      if (auto* popup = element->object()->property("popup").value<QObject*>()) QMetaObject::invokeMethod(popup, "close");
    }
  }
}

// Only opening a list builds it: holding a window must not build the lists
// that nobody opened, which its teardown would then have to empty too.
TEST_F(HeldWindowTest, HoldingAWindowBuildsNoComboBoxList) {
  open(open_settings_window);
  std::vector<QQuickItem*> boxes;
  for (QQuickItem* item : app->settings_window->root()->findChildren<QQuickItem*>())
    if (item->inherits("QQuickComboBox")) boxes.push_back(item);
  ASSERT_FALSE(boxes.empty());
  auto lists = [&] {
    return std::count_if(boxes.begin(), boxes.end(), [](QQuickItem* box) { return vantorel::ui::built_popup(*box); });
  };
  ASSERT_EQ(lists(), 0);
  open(open_diagnosis_window);
  EXPECT_EQ(lists(), 0);
  close_diagnosis_window(*app);
  EXPECT_EQ(lists(), 0);
}

// A text change as Qt's accessibility bridge makes it: through the field's
// editable-text interface, or, where the field has none, by setting its whole
// text.
void change_text(QAccessibleInterface* field, int start, int end, const QString& text) {
  if (QAccessibleEditableTextInterface* editable = field->editableTextInterface())
    return editable->replaceText(start, end, text);
  field->setText(QAccessible::Value, field->text(QAccessible::Value).replace(start, end - start, text));
}

// Every way assistive technology changes a text field's text (the bridge
// maps cut to delete and paste to insert) leaves the fields of a held window
// as they are, and changes them again once the window is free.
TEST_F(HeldWindowTest, NoTextChangeReachesTheFieldsOfAHeldWindow) {
  using Edit = std::function<void(QAccessibleInterface*)>;
  const std::pair<const char*, Edit> edits[] = {
      {"set value", [](QAccessibleInterface* f) { f->setText(QAccessible::Value, "1234"); }},
      {"replace", [](QAccessibleInterface* f) { change_text(f, 0, 1, "9"); }},
      {"insert", [](QAccessibleInterface* f) { change_text(f, 0, 0, "5"); }},
      {"delete", [](QAccessibleInterface* f) { change_text(f, 0, 2, {}); }},
  };
  open(open_settings_window);
  app->settings_window->set_property("pin_enabled", true);
  settle();
  std::vector<QAccessibleInterface*> fields;
  for (const char* name : {"device_name_field", "pin_field"}) {
    QQuickItem* field = find(app->settings_window->root(), name);
    ASSERT_TRUE(field) << name;
    fields.push_back(QAccessible::queryAccessibleInterface(field));
  }
  auto text_of = [](QAccessibleInterface* field) { return field->text(QAccessible::Value).toStdString(); };

  open(open_diagnosis_window);
  for (QAccessibleInterface* field : fields) {
    SCOPED_TRACE(name_of(field));
    EXPECT_TRUE(field->state().disabled);
    const std::string before = text_of(field);
    for (const auto& [what, edit] : edits) {
      edit(field);
      EXPECT_EQ(text_of(field), before) << what;
    }
  }

  close_diagnosis_window(*app);
  for (QAccessibleInterface* field : fields) {
    SCOPED_TRACE(name_of(field));
    EXPECT_FALSE(field->state().disabled);
    for (const auto& [what, edit] : edits) {
      const std::string before = text_of(field);
      edit(field);
      EXPECT_NE(text_of(field), before) << what;
    }
  }
  EXPECT_EQ(app->settings_window->property("pin").toString(), fields[1]->text(QAccessible::Value));
}

// Offsets from anywhere in the int range, as any client on the accessibility
// bus may send them, stand for the text's nearest end wherever a text field
// takes them; and a held field answers every change and cursor move as
// refused, and leaves its cursor where it was.
TEST_F(HeldWindowTest, TextFieldsTakeEveryOffsetIntoTheTextAndAnswerRefusals) {
  constexpr int lowest = std::numeric_limits<int>::min(), highest = std::numeric_limits<int>::max();
  open(open_settings_window);
  QQuickItem* name = find(app->settings_window->root(), "device_name_field");
  ASSERT_TRUE(name);
  QAccessibleInterface* field = QAccessible::queryAccessibleInterface(name);
  auto* edits = dynamic_cast<vantorel::ui::RefusableTextEdits*>(field);
  ASSERT_TRUE(edits);
  QAccessibleTextInterface* text = field->textInterface();
  auto reset = [&] { name->setProperty("text", QStringLiteral("Vantorel")); };

  // The range from start to end of "Vantorel", and the text once "_" has taken its place.
  struct Range {
    int start, end;
    const char* read;
    const char* replaced;
  };
  const Range ranges[] = {
      {lowest, highest, "Vantorel", "_"},    {lowest, 5, "Vanto", "_rel"},
      {3, highest, "torel", "Van_"},         {3, -1, "torel", "Van_"},
      {highest, lowest, "", "Vantorel_"},    {lowest, lowest, "", "_Vantorel"},
      {highest, highest, "", "Vantorel_"},   {5, 2, "", "Vanto_rel"},
  };
  for (const Range& range : ranges) {
    SCOPED_TRACE(testing::Message() << range.start << " to " << range.end);
    reset();
    EXPECT_EQ(text->text(range.start, range.end).toStdString(), range.read);
    field->editableTextInterface()->replaceText(range.start, range.end, QStringLiteral("_"));
    EXPECT_EQ(text->characterCount(), QString::fromUtf8(range.replaced).size());
    EXPECT_EQ(name->property("text").toString().toStdString(), range.replaced);
  }
  // Where an insert goes: -1 is no "to the end" here, and an insert never removes.
  for (const auto& [position, inserted] : {std::pair{-1, "_Vantorel"}, {lowest, "_Vantorel"}, {highest, "Vantorel_"}}) {
    reset();
    field->editableTextInterface()->insertText(position, QStringLiteral("_"));
    EXPECT_EQ(name->property("text").toString().toStdString(), inserted) << position;
  }
  // The text's one run of attributes (none) is all of it at any offset; where the cursor goes.
  for (const auto& [offset, end] : {std::pair{lowest, 0}, {highest, 8}}) {
    reset();
    int run_start = 12345, run_end = 12345;
    EXPECT_EQ(text->attributes(offset, &run_start, &run_end), QString());
    EXPECT_EQ(std::pair(run_start, run_end), std::pair(0, 8)) << offset;
    text->setCursorPosition(offset);
    EXPECT_EQ(text->cursorPosition(), end) << offset;
  }

  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "free");
    if (held)
      open(open_diagnosis_window);
    else
      close_diagnosis_window(*app);
    reset();
    const int cursor = text->cursorPosition(), elsewhere = cursor == 1 ? 2 : 1;
    EXPECT_EQ(edits->change_text(lowest, 2, {}), !held);
    EXPECT_EQ(edits->take_text(4, highest), held ? std::nullopt : std::optional(QStringLiteral("el")));
    EXPECT_EQ(edits->move_cursor(elsewhere), !held);
    EXPECT_EQ(name->property("text").toString(), held ? QStringLiteral("Vantorel") : QStringLiteral("ntor"));
    EXPECT_EQ(text->cursorPosition(), held ? cursor : elsewhere);
  }
}

// Input that X delivers to the host itself: a key event sent to its window.
void send_key(unsigned long host, KeySym symbol) {
  Display* dpy = x11_display();
  for (const int type : {KeyPress, KeyRelease}) {
    XEvent event{};
    event.xkey.type = type;
    event.xkey.display = dpy;
    event.xkey.window = host;
    event.xkey.root = DefaultRootWindow(dpy);
    event.xkey.time = CurrentTime;
    event.xkey.same_screen = True;
    event.xkey.keycode = XKeysymToKeycode(dpy, symbol);
    XSendEvent(dpy, host, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
  }
  XSync(dpy, False);
}

TEST_F(HeldWindowTest, ThePictureTakesNoInputWhileTheMainWindowIsHeld) {
  app->connected = true;
  place_video_host(*app);
  Display* dpy = x11_display();
  const unsigned long host = app->video_host->handle();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    XWindowAttributes attributes{};
    XGetWindowAttributes(dpy, host, &attributes);
    return attributes.map_state == IsViewable && attributes.width > 100;
  }));
  // The picture, as the receiver makes it: another client's child of the
  // host that selects no input of its own.
  XWindowAttributes area{};
  XGetWindowAttributes(dpy, host, &area);
  const unsigned long black = BlackPixel(dpy, DefaultScreen(dpy));
  const Window picture = XCreateSimpleWindow(dpy, host, 0, 0, area.width, area.height, 0, black, black);
  XMapWindow(dpy, picture);
  int x = 0, y = 0;
  Window child = 0;
  XTranslateCoordinates(dpy, picture, DefaultRootWindow(dpy), area.width / 2, area.height / 2, &x, &y, &child);
  XSync(dpy, False);

  // Each leaves full screen when nothing holds the main window.
  struct Input {
    const char* name;
    std::function<void()> give;
  };
  const Input inputs[] = {
      {"a double-click on the picture",
       [&] {
         ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"),
                                     {QStringLiteral("mousemove"), QString::number(x), QString::number(y),
                                      QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                                      QStringLiteral("--delay"), QStringLiteral("60"), QStringLiteral("1")}),
                   0);
       }},
      {"F11 sent to the host", [&] { send_key(host, XK_F11); }},
      {"Esc sent to the host", [&] { send_key(host, XK_Escape); }},
  };

  flip_fullscreen(*app);
  ASSERT_TRUE(full_screen());
  open(open_settings_window);
  // Aside, so that the pointer reaches the picture.
  app->settings_window->root()->setPosition(1270, 790);
  settle(100);
  for (const Input& input : inputs) {
    input.give();
    settle(300);
    EXPECT_TRUE(full_screen()) << input.name << " while the settings window is open";
  }

  close_settings_window(*app, false);
  for (const Input& input : inputs) {
    if (!full_screen()) flip_fullscreen(*app);
    input.give();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !full_screen(); }, 3000))
        << input.name << " acts again once it has closed";
  }
  XDestroyWindow(dpy, picture);
  XSync(dpy, False);
}

}  // namespace
}  // namespace apptest
