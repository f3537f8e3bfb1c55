// Alerts and file panels: answers by script and through the real Qt
// dialogs, mapped by button identity; the save panel's extension.
#include <gtest/gtest-spi.h>

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <filesystem>

#include "ViewFixtures.h"

using namespace ws::test;

namespace {

// Button order fixes the answers the tests expect: Save is index 0 (1000), Cancel index 1 (1001)
// and Don't Save index 2 (1002). Reordering these calls or changing a title breaks the expected
// responses, the recorded button list and the presses by text.
std::shared_ptr<NSAlert> SaveQuestion() {
  auto alert = std::make_shared<NSAlert>();
  alert->setAlertStyle(NSAlertStyleWarning);
  alert->setMessageText("Save Current Snapshot?");
  alert->setInformativeText("Changes will be lost if you don\u2019t save them.");
  alert->addButtonWithTitle("Save");
  alert->addButtonWithTitle("Cancel");
  alert->addButtonWithTitle("Don't Save");
  return alert;
}

// Presses, once the dialog runs, the message box button with this text.
void PressWhenShown(const QString& text) {
  // A zero timer fires when an event loop next runs, here the dialog's own loop inside runModal,
  // so this must be called before runModal, which blocks. The text is captured by value because
  // this function has returned by the time the timer fires.
  QTimer::singleShot(0, [text] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    // The button is looked up by its text, since its position in Qt's list need not match the
    // order in which the alert added it.
    for (QAbstractButton* b : box->buttons())
      if (b->text() == text) b->click();
  });
}

// Shared clean-up for tests that queue answers or switch to the real Qt dialogs, so neither
// setting carries over into the next test.
class ModalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    AnswerModalsByScript(true);
    // This check has to come before the script is emptied below. An answer still queued means the
    // test showed fewer modals than it scripted.
    EXPECT_EQ(UnusedModalAnswers(), 0u);
    ScriptModals({});
  }
};

}  // namespace

TEST_F(ModalTest, AnAlertAnswersOneThousandPlusThePressedButtonsIndex) {
  struct Case {
    ws::ModalAnswer answer;
    NSModalResponse response;
  } cases[] = {
      {ws::ModalAnswer::Button("Save"), NSAlertFirstButtonReturn},
      {ws::ModalAnswer::Button("Cancel"), NSAlertSecondButtonReturn},
      {ws::ModalAnswer::Button("Don't Save"), NSAlertThirdButtonReturn},
      {ws::ModalAnswer::Cancel(), NSAlertSecondButtonReturn},  // Escape: the Cancel button
  };
  for (const auto& c : cases) {
    // Each case queues one answer for one alert. Button answers are matched by title; the Cancel
    // answer names no button, yet must give 1001 like pressing the second one.
    ScriptModals({c.answer});
    EXPECT_EQ(SaveQuestion()->runModal(), c.response);
  }
  ScriptModals({ws::ModalAnswer::Button("Don't Save")});
  // The literal pins the number itself: 1000 plus index 2 for the third button.
  EXPECT_EQ(SaveQuestion()->runModal(), 1002);
  // Five alerts have run by now, yet one record is expected, because ScriptModals starts the
  // record afresh along with the queue.
  ASSERT_EQ(ShownModals().size(), 1u);
  const ws::ModalRecord& shown = ShownModals()[0];
  EXPECT_EQ(shown.kind, "alert");
  EXPECT_EQ(shown.message, "Save Current Snapshot?");
  EXPECT_EQ(shown.informative, "Changes will be lost if you don\u2019t save them.");
  EXPECT_EQ(shown.style, NSAlertStyleWarning);
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Save", "Cancel", "Don't Save"}));

  // No button is added here, so the alert has to supply a single OK button itself and answer with
  // the first button's code.
  auto plain = std::make_shared<NSAlert>();
  plain->setMessageText("The current Snapshot is not compatible.");
  ScriptModals({ws::ModalAnswer::Button("OK")});
  EXPECT_EQ(plain->runModal(), NSAlertFirstButtonReturn);
  EXPECT_EQ(ShownModals()[0].buttons, (std::vector<std::string>{"OK"}));
}

// Here the answer names the button's role (default, alternate or other) instead of 1000 plus an
// index. An empty title for the third button leaves the other two roles unchanged.
TEST_F(ModalTest, RunAlertPanelAnswersDefaultAlternateOrOther) {
  struct Case {
    std::string other;
    const char* pressed;
    NSInteger answer;
  } cases[] = {
      {"", "Restart", NSAlertDefaultReturn},
      {"", "Cancel", NSAlertAlternateReturn},
      {"Later", "Later", NSAlertOtherReturn},
  };
  for (const auto& c : cases) {
    ScriptModals({ws::ModalAnswer::Button(c.pressed)});
    EXPECT_EQ(NSRunAlertPanel("Restart now to complete the uninstallation", "", "Restart", "Cancel", c.other), c.answer);
    EXPECT_EQ(ShownModals()[0].message, "Restart now to complete the uninstallation");
  }
  // With an empty default title the button is called OK, and pressing it still counts as the
  // default answer.
  ScriptModals({ws::ModalAnswer::Button("OK")});
  EXPECT_EQ(NSRunAlertPanel("Uninstaller", "Failed to Uninstall Marivane", ""), NSAlertDefaultReturn);
}

TEST_F(ModalTest, AnOpenPanelShowsItsOptionsAndACancelLeavesAnEmptyURL) {
  auto panel = NSOpenPanel::openPanel();
  panel->setDirectoryURL(NSURL::fileURLWithPath("/home/user/Documents/Zelnar/Snapshots", true));
  panel->setAllowsMultipleSelection(false);
  panel->setCanChooseDirectories(false);
  panel->setCanCreateDirectories(false);
  panel->setCanChooseFiles(true);
  panel->setAllowedFileTypes({"kesto"});
  // Two queued answers are used in order by the same panel: the first run is cancelled, the second
  // returns a file. Both runs then appear in the record.
  ScriptModals({ws::ModalAnswer::Cancel(), ws::ModalAnswer::OK("/home/user/a.kesto")});
  EXPECT_EQ(panel->runModal(), NSModalResponseCancel);
  // After a cancel the URL must be empty, not the starting directory set above, so a caller cannot
  // mistake the folder for a choice.
  EXPECT_TRUE(panel->URL().path().empty());
  EXPECT_TRUE(panel->URLs().empty());
  EXPECT_EQ(panel->runModal(), NSModalResponseOK);
  EXPECT_EQ(panel->URL().path(), "/home/user/a.kesto");
  ASSERT_EQ(ShownModals().size(), 2u);
  // Record 0 is the cancelled run: the options are recorded when the panel is shown, whatever the
  // answer.
  const ws::ModalRecord& shown = ShownModals()[0];
  EXPECT_EQ(shown.kind, "open");
  EXPECT_EQ(shown.directory, "/home/user/Documents/Zelnar/Snapshots");
  EXPECT_EQ(shown.allowedFileTypes, (std::vector<std::string>{"kesto"}));
  EXPECT_TRUE(shown.canChooseFiles);
  EXPECT_FALSE(shown.canChooseDirectories);
  EXPECT_FALSE(shown.allowsMultipleSelection);
  EXPECT_FALSE(shown.canCreateDirectories);
}

// The extension is appended, not swapped: notes.txt becomes notes.txt.kesto when other types are
// refused and stays as typed when they are allowed. A name already ending in .kesto does not get a
// second one.
TEST_F(ModalTest, ASavePanelAppendsTheAllowedExtension) {
  struct Case {
    std::string typed;
    bool allowsOthers;
    std::string saved;
  } cases[] = {
      {"/tmp/s/My Mix", false, "/tmp/s/My Mix.kesto"},
      {"/tmp/s/My Mix.kesto", false, "/tmp/s/My Mix.kesto"},
      {"/tmp/s/notes.txt", false, "/tmp/s/notes.txt.kesto"},
      {"/tmp/s/notes.txt", true, "/tmp/s/notes.txt"},
  };
  for (const auto& c : cases) {
    auto panel = NSSavePanel::savePanel();
    panel->setAllowedFileTypes({"kesto"});
    panel->setAllowsOtherFileTypes(c.allowsOthers);
    ScriptModals({ws::ModalAnswer::OK(c.typed)});
    EXPECT_EQ(panel->runModal(), NSModalResponseOK);
    EXPECT_EQ(panel->URL().path(), c.saved);
    EXPECT_EQ(ShownModals()[0].kind, "save");
    // Nothing above sets this option, so a save panel must allow new folders by default.
    EXPECT_TRUE(ShownModals()[0].canCreateDirectories);
  }
}

TEST_F(ModalTest, AnUnscriptedModalFailsTheTestAndIsCancelled) {
  ScriptModals({});
  NSModalResponse response = 0;
  // The macro catches the failure raised inside and passes if there is exactly one, non-fatal,
  // whose message contains this text. The response starts at 0, so 1001 afterwards must come from
  // the alert being cancelled.
  EXPECT_NONFATAL_FAILURE(response = SaveQuestion()->runModal(), "unscripted alert");
  EXPECT_EQ(response, NSAlertSecondButtonReturn);
  auto panel = NSOpenPanel::openPanel();
  EXPECT_NONFATAL_FAILURE(panel->runModal(), "unscripted open");
  EXPECT_TRUE(panel->URL().path().empty());
}

TEST_F(ModalTest, TheMessageBoxAnswerFollowsThePressedButtonWhereverQtPlacesIt) {
  AnswerModalsByScript(false);
  // Qt may lay the buttons out by role and platform, so each press must map back to the order of
  // addition: Save 1000, Cancel 1001, Don't Save 1002.
  for (const char* pressed : {"Don't Save", "Save", "Cancel"}) {
    PressWhenShown(pressed);
    NSModalResponse response = SaveQuestion()->runModal();
    EXPECT_EQ(response, NSAlertFirstButtonReturn + (std::string(pressed) == "Save" ? 0 : std::string(pressed) == "Cancel" ? 1 : 2));
  }
}

// A document's question belongs to the document's window: the main
// window, even while a floating panel is key. It stays above the panel and
// is titled with the application's name.
TEST_F(ModalTest, TheAlertBelongsToTheMainWindowAboveAKeyPanelAndNamesTheApplication) {
  AnswerModalsByScript(false);
  auto main = std::make_shared<NSWindow>(NSRect(100, 100, 300, 200),
                                         NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
  auto panel = std::make_shared<NSPanel>(NSRect(150, 150, 120, 80), NSWindowStyleMaskTitled);
  panel->setFloatingPanel(true);
  // Order matters: the main window becomes key first, then the panel takes key status while the
  // other stays the main window. The two assertions below confirm this state before the alert
  // runs.
  main->makeKeyAndOrderFront(nullptr);
  panel->makeKeyAndOrderFront(nullptr);
  ASSERT_TRUE(panel->isKeyWindow());
  ASSERT_TRUE(main->isMainWindow());
  QWidget* parent = nullptr;
  bool onTop = false;
  QString title;
  // The values are copied out while the box is open and checked after runModal returns. Capturing
  // by reference works because these locals outlive the dialog's loop, in which the timer fires.
  QTimer::singleShot(0, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    parent = box->parentWidget();
    onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
    title = box->windowTitle();
    for (QAbstractButton* b : box->buttons())
      if (b->text() == "Cancel") b->click();
  });
  SaveQuestion()->runModal();
  EXPECT_EQ(parent, WidgetOf(main.get()));
  EXPECT_TRUE(onTop);
  EXPECT_EQ(title.toStdString(), "UI Tests");
  CloseAllWindows();
}

// A floating panel of an application that shows no other window stays on
// top of every window, but not while a dialog runs; over the main window it
// floats over that one only, and never over a dialog.
TEST_F(ModalTest, FloatingPanelsGiveUpStayingOnTopWhileADialogRuns) {
  AnswerModalsByScript(false);
  for (bool withMain : {false, true}) {
    SCOPED_TRACE(withMain ? "over the main window" : "alone");
    auto main = std::make_shared<NSWindow>(NSRect(100, 100, 300, 200),
                                           NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
    auto panel = std::make_shared<NSPanel>(NSRect(150, 150, 120, 80), NSWindowStyleMaskTitled);
    panel->setFloatingPanel(true);
    // In the first pass the main window exists but is never shown, so the panel is the lone
    // window.
    if (withMain) main->makeKeyAndOrderFront(nullptr);
    panel->makeKeyAndOrderFront(nullptr);
    // The native window handle is available once the widget has been shown, hence after
    // makeKeyAndOrderFront.
    QWindow* handle = WidgetOf(panel.get())->windowHandle();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(handle->flags().testFlag(Qt::WindowStaysOnTopHint), !withMain);

    // An alert, and a file dialog: the panel is on top neither while they run.
    bool panelOnTop = true, dialogOnTop = false;
    // The flags start at the opposite of what is expected, so a callback that never ran would fail
    // the checks below.
    QTimer::singleShot(0, [&] {
      panelOnTop = handle->flags().testFlag(Qt::WindowStaysOnTopHint);
      dialogOnTop = QApplication::activeModalWidget()->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
      // Calling the slot by name closes whichever dialog class is active, without a cast.
      QMetaObject::invokeMethod(QApplication::activeModalWidget(), "reject");
    });
    SaveQuestion()->runModal();
    EXPECT_FALSE(panelOnTop);
    EXPECT_TRUE(dialogOnTop);
    EXPECT_EQ(handle->flags().testFlag(Qt::WindowStaysOnTopHint), !withMain);

    // Set back to true, or the false left by the alert would satisfy the file dialog's check.
    panelOnTop = true;
    QTimer::singleShot(0, [&] {
      panelOnTop = handle->flags().testFlag(Qt::WindowStaysOnTopHint);
      QMetaObject::invokeMethod(QApplication::activeModalWidget(), "reject");
    });
    EXPECT_EQ(NSOpenPanel::openPanel()->runModal(), NSModalResponseCancel);
    EXPECT_FALSE(panelOnTop);
    EXPECT_EQ(handle->flags().testFlag(Qt::WindowStaysOnTopHint), !withMain);
    // The panel's own level stays floating throughout; what changes during a dialog is the Qt
    // window flag.
    EXPECT_EQ(panel->level(), NSFloatingWindowLevel);
    CloseAllWindows();
  }
}

TEST_F(ModalTest, TheFileDialogOpensInTheFolderAndTheSavePanelAddsTheExtension) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("modal-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  AnswerModalsByScript(false);
  QString seenDirectory;
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    seenDirectory = dialog->directory().absolutePath();
    dialog->selectFile(QString::fromStdString((dir / "My Mix").string()));
    // QFileDialog's accept is protected, so it is invoked by name through the meta-object.
    QMetaObject::invokeMethod(dialog, "accept");
  });
  auto save = NSSavePanel::savePanel();
  save->setDirectoryURL(NSURL::fileURLWithPath(dir.string(), true));
  save->setAllowedFileTypes({"kesto"});
  EXPECT_EQ(save->runModal(), NSModalResponseOK);
  EXPECT_EQ(seenDirectory.toStdString(), dir.string());
  // The dialog was given "My Mix" without an extension, so the panel added .kesto after the dialog
  // closed, as it does for scripted answers.
  EXPECT_EQ(save->URL().path(), (dir / "My Mix.kesto").string());

  // Queued after the save panel has finished; any earlier and it would fire inside that dialog and
  // reject it.
  QTimer::singleShot(0, [] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    dialog->reject();
  });
  auto open = NSOpenPanel::openPanel();
  open->setDirectoryURL(NSURL::fileURLWithPath(dir.string(), true));
  EXPECT_EQ(open->runModal(), NSModalResponseCancel);
  EXPECT_TRUE(open->URL().path().empty());
  fs::remove_all(dir);
}
