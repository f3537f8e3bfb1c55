// Alerts and file panels: QMessageBox and Qt's own QFileDialog, or a
// script's answers.
#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <vector>

#include "QtBridge.h"
#include "ui/Modal.h"
#include "ui/NSAlert.h"

namespace ws {
namespace {

ModalInterceptor& Interceptor() {
  // Made at first use and not destroyed at exit, so it can still be asked while other static
  // objects are torn down.
  static auto* interceptor = new ModalInterceptor();
  return *interceptor;
}

// A dialog belongs to the main window, the window of the document it is
// about, even while a panel (hover help, say) is key; else to the key window.
QWidget* DialogParent() {
  if (!NSApp) return nullptr;
  // The first of the two that is on the screen and has a widget becomes the parent. If neither
  // qualifies, the dialog has no parent.
  for (NSWindow* w : {NSApp->mainWindow(), NSApp->keyWindow()})
    if (w && w->isVisible() && !w->isMiniaturized() && w->widget()) return w->widget();
  return nullptr;
}

// A dialog stays above the application's floating panels (hover help,
// say), as a modal panel does.
void KeepAbovePanels(QWidget& dialog) { dialog.setWindowFlag(Qt::WindowStaysOnTopHint, true); }

// While a dialog runs, the windows that stay on top (the floating panels)
// give that up, and get it back afterwards: a window manager keeps a dialog
// in the stack of the window it belongs to, below any window kept above.
class OnTopWindowsStepBack {
 public:
  OnTopWindowsStepBack() {
    for (NSWindow* w : AllWindows()) {
      if (!w->isVisible() || w->isPopUp() || !w->widget()) continue;
      QWindow* handle = w->widget()->windowHandle();
      // Only windows that had the flag are changed and noted, so the destructor does not put
      // others on top.
      if (!handle || !handle->flags().testFlag(Qt::WindowStaysOnTopHint)) continue;
      handle->setFlag(Qt::WindowStaysOnTopHint, false);
      stepped_.emplace_back(handle);
    }
  }
  ~OnTopWindowsStepBack() {
    // A window destroyed while the dialog ran has left its QPointer null and is skipped.
    for (const auto& handle : stepped_)
      if (handle) handle->setFlag(Qt::WindowStaysOnTopHint, true);
  }
  // A copy would set the flags a second time, perhaps while the dialog is still up.
  OnTopWindowsStepBack(const OnTopWindowsStepBack&) = delete;
  OnTopWindowsStepBack& operator=(const OnTopWindowsStepBack&) = delete;

 private:
  std::vector<QPointer<QWindow>> stepped_;
};

// The dialog runs its own event loop; the window system's current event
// and layout stay consistent around it.
template <class F>
auto RunDialog(F run) {
  EnsureQtApplication();
  NameApplicationForWindowSystem();
  RunLayoutPass();
  // Once it shows, the dialog is brought in front and given the focus: a
  // window manager would otherwise keep it below the panel that had the
  // focus (it belongs to another window).
  QTimer::singleShot(0, [] {
    // The timer can fire only when events are processed, which is inside the dialog's own loop, as
    // run() does not return before the dialog ends. If no modal widget is up by then, nothing is
    // done.
    if (QWidget* modal = QApplication::activeModalWidget()) {
      modal->raise();
      modal->activateWindow();
    }
  });
  // Lives until run() has returned its result, so the panels go back on top only after the dialog
  // has closed.
  OnTopWindowsStepBack stepBack;
  return run();
}

}  // namespace

// An empty interceptor brings the real dialogs back, as both runModal() methods test it before the
// call.
void SetModalInterceptor(ModalInterceptor interceptor) { Interceptor() = std::move(interceptor); }

}  // namespace ws

// --- NSAlert -------------------------------------------------------------------

NSButton* NSAlert::addButtonWithTitle(const std::string& title) {
  auto button = std::make_shared<NSButton>();
  button->setTitle(title);
  // The tag equals what runModal() returns for this button: the first has
  // NSAlertFirstButtonReturn, the second one more, and so on in the order of adding.
  button->setTag(NSAlertFirstButtonReturn + static_cast<NSInteger>(buttons_.size()));
  if (buttons_.empty()) button->setKeyEquivalent("\r");
  // Comes after the line for Return, so a first button titled "Cancel" ends up with Escape.
  if (title == "Cancel") button->setKeyEquivalent("\x1b");
  buttons_.push_back(button);
  return button.get();
}

NSModalResponse NSAlert::runModal() {
  if (buttons_.empty()) addButtonWithTitle("OK");
  // Holds the alert while the interceptor or the dialog's event loop runs, as code run there may
  // drop the last other reference.
  auto keep = retainObject(this);
  std::vector<std::string> titles;
  for (const auto& b : buttons_) titles.push_back(b->title());
  // The answer for a dialog closed without a choice. With the titles "OK" and "Cancel" it is
  // NSAlertFirstButtonReturn + 1; without a "Cancel" it is NSModalResponseCancel, which stands for
  // no button.
  auto cancelIndex = [&]() -> NSModalResponse {
    auto it = std::find(titles.begin(), titles.end(), "Cancel");
    return it == titles.end() ? NSModalResponseCancel : NSAlertFirstButtonReturn + (it - titles.begin());
  };
  if (const auto& intercept = ws::Interceptor()) {
    ws::ModalRecord record;
    record.kind = "alert";
    record.message = messageText_;
    record.informative = informativeText_;
    record.style = static_cast<int>(style_);
    record.buttons = titles;
    ws::ModalAnswer answer = intercept(record);
    switch (answer.kind) {
      case ws::ModalAnswer::Kind::Button: {
        // Buttons are found by their exact title, the first one if titles repeat. An unknown title
        // is logged and answered as a cancel.
        auto it = std::find(titles.begin(), titles.end(), answer.button);
        if (it != titles.end()) return NSAlertFirstButtonReturn + (it - titles.begin());
        NSLog("ui: the alert \"%s\" has no button \"%s\"", messageText_.c_str(), answer.button.c_str());
        return cancelIndex();
      }
      // OK means the first button, whatever its title.
      case ws::ModalAnswer::Kind::OK: return NSAlertFirstButtonReturn;
      case ws::ModalAnswer::Kind::Cancel: return cancelIndex();
    }
  }
  return ws::RunDialog([&]() -> NSModalResponse {
    QMessageBox box(ws::DialogParent());
    ws::KeepAbovePanels(box);
    box.setWindowTitle(QApplication::applicationDisplayName());
    box.setText(QString::fromStdString(messageText_));
    box.setInformativeText(QString::fromStdString(informativeText_));
    box.setIcon(style_ == NSAlertStyleCritical        ? QMessageBox::Critical
                : style_ == NSAlertStyleInformational ? QMessageBox::Information
                                                      : QMessageBox::Warning);
    std::vector<QAbstractButton*> qbuttons;
    for (std::size_t i = 0; i < titles.size(); ++i) {
      // The first button accepts even when it is titled "Cancel", because its position is tested
      // first. Roles guide how Qt arranges the buttons; the result below goes by the order of
      // adding instead.
      QMessageBox::ButtonRole role = i == 0                    ? QMessageBox::AcceptRole
                                     : titles[i] == "Cancel"   ? QMessageBox::RejectRole
                                     : i == 1                  ? QMessageBox::RejectRole
                                                               : QMessageBox::DestructiveRole;
      QPushButton* b = box.addButton(QString::fromStdString(titles[i]), role);
      if (i == 0) box.setDefaultButton(b);
      qbuttons.push_back(b);
    }
    auto cancel = std::find(titles.begin(), titles.end(), "Cancel");
    // Named outright because roles may not settle it: with "Save", "Don't Save" and "Cancel", the
    // last two both reject, and Qt finds no single button for Escape.
    if (cancel != titles.end()) box.setEscapeButton(qbuttons[static_cast<std::size_t>(cancel - titles.begin())]);
    box.exec();
    auto it = std::find(qbuttons.begin(), qbuttons.end(), box.clickedButton());
    // Reached when the box closed without a click on one of these buttons.
    if (it == qbuttons.end()) return cancelIndex();
    return NSAlertFirstButtonReturn + (it - qbuttons.begin());
  });
}

NSInteger NSRunAlertPanel(const std::string& title, const std::string& message, const std::string& defaultButton,
                          const std::string& alternateButton, const std::string& otherButton) {
  auto alert = std::make_shared<NSAlert>();
  alert->setMessageText(title);
  alert->setInformativeText(message);
  // Runs parallel to the alert's buttons, since empty titles add none. With no alternate button,
  // the other button is second, and index 1 must still give NSAlertOtherReturn.
  std::vector<NSInteger> answers;
  alert->addButtonWithTitle(defaultButton.empty() ? "OK" : defaultButton);
  answers.push_back(NSAlertDefaultReturn);
  if (!alternateButton.empty()) {
    alert->addButtonWithTitle(alternateButton);
    answers.push_back(NSAlertAlternateReturn);
  }
  if (!otherButton.empty()) {
    alert->addButtonWithTitle(otherButton);
    answers.push_back(NSAlertOtherReturn);
  }
  NSModalResponse response = alert->runModal();
  NSInteger index = response - NSAlertFirstButtonReturn;
  // A response that is no button position, such as a cancel in an alert without a "Cancel" button,
  // ends here.
  if (index < 0 || index >= static_cast<NSInteger>(answers.size())) return NSAlertErrorReturn;
  return answers[static_cast<std::size_t>(index)];
}

// --- File panels -------------------------------------------------------------------

std::shared_ptr<NSSavePanel> NSSavePanel::savePanel() { return std::make_shared<NSSavePanel>(); }

std::shared_ptr<NSOpenPanel> NSOpenPanel::openPanel() { return std::make_shared<NSOpenPanel>(); }

// Appends the first allowed type if the path's extension is not allowed. With "txt" and "md",
// "/a/note" becomes "/a/note.txt" and "/a/note.pdf" becomes "/a/note.pdf.txt". Where other types
// are allowed, "/a/note.pdf" stays, but a path without an extension still gets one.
std::string NSSavePanel::withAllowedExtension(const std::string& path) const {
  if (allowedFileTypes_.empty() || path.empty()) return path;
  std::string extension = NSURL::fileURLWithPath(path).pathExtension();
  bool allowed = std::find(allowedFileTypes_.begin(), allowedFileTypes_.end(), extension) != allowedFileTypes_.end();
  if (allowed || (allowsOtherFileTypes_ && !extension.empty())) return path;
  return path + "." + allowedFileTypes_.front();
}

// Replaces the earlier choice entirely, so an empty list leaves no URLs and an empty url_. Only a
// save panel's paths are given an extension; an open panel's are kept as chosen.
void NSSavePanel::setChosen(const std::vector<std::string>& paths) {
  urls_.clear();
  for (const auto& p : paths) {
    if (p.empty()) continue;
    urls_.push_back(NSURL::fileURLWithPath(isOpenPanel() ? p : withAllowedExtension(p)));
  }
  url_ = urls_.empty() ? NSURL() : urls_.front();
}

namespace {

ws::ModalRecord PanelRecord(const NSSavePanel& panel, bool open) {
  ws::ModalRecord record;
  record.kind = open ? "open" : "save";
  record.title = panel.title();
  record.message = panel.message();
  record.directory = panel.directoryURL().path();
  record.nameField = panel.nameFieldStringValue();
  record.allowedFileTypes = panel.allowedFileTypes();
  record.canCreateDirectories = panel.canCreateDirectories();
  // Only an open panel has these three settings. For a save panel the record keeps its defaults.
  if (auto* o = dynamic_cast<const NSOpenPanel*>(&panel)) {
    record.canChooseFiles = o->canChooseFiles();
    record.canChooseDirectories = o->canChooseDirectories();
    record.allowsMultipleSelection = o->allowsMultipleSelection();
  }
  return record;
}

// Runs Qt's file dialog for a panel; the chosen paths, or nothing.
std::optional<std::vector<std::string>> RunFileDialog(const NSSavePanel& panel, bool open) {
  return ws::RunDialog([&]() -> std::optional<std::vector<std::string>> {
    QFileDialog dialog(ws::DialogParent(), QString::fromStdString(panel.title()),
                       QString::fromStdString(panel.directoryURL().path()));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    ws::KeepAbovePanels(dialog);
    // ReadOnly takes away the dialog's means to create folders, and with them those to rename and
    // delete.
    dialog.setOption(QFileDialog::ReadOnly, !panel.canCreateDirectories());
    if (panel.showsHiddenFiles()) dialog.setFilter(dialog.filter() | QDir::Hidden);
    if (!panel.prompt().empty()) dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(panel.prompt()));
    QStringList filters;
    if (!panel.allowedFileTypes().empty()) {
      QStringList patterns;
      for (const auto& type : panel.allowedFileTypes()) patterns << "*." + QString::fromStdString(type);
      // All types share one filter: "txt" and "md" give "*.txt *.md". Where other types are
      // allowed, "*" is a second filter to switch to.
      filters << patterns.join(' ');
      if (panel.allowsOtherFileTypes()) filters << "*";
      dialog.setNameFilters(filters);
    }
    if (open) {
      // The cast is unchecked, so open may be true only for an NSOpenPanel. The caller passes
      // isOpenPanel().
      const auto& o = static_cast<const NSOpenPanel&>(panel);
      dialog.setAcceptMode(QFileDialog::AcceptOpen);
      if (o.canChooseDirectories() && !o.canChooseFiles())
        dialog.setFileMode(QFileDialog::Directory);
      else
        dialog.setFileMode(o.allowsMultipleSelection() ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    } else {
      dialog.setAcceptMode(QFileDialog::AcceptSave);
      dialog.setFileMode(QFileDialog::AnyFile);
      if (!panel.nameFieldStringValue().empty()) dialog.selectFile(QString::fromStdString(panel.nameFieldStringValue()));
    }
    // No value means cancelled, which the caller can tell apart from an accepted but empty list.
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    std::vector<std::string> paths;
    for (const QString& f : dialog.selectedFiles()) paths.push_back(f.toStdString());
    return paths;
  });
}

}  // namespace

NSModalResponse NSSavePanel::runModal() {
  // Keeps the panel alive while the interceptor or the dialog runs, since the result is stored in
  // it afterwards.
  auto keep = retainObject(this);
  std::optional<std::vector<std::string>> chosen;
  if (const auto& intercept = ws::Interceptor()) {
    ws::ModalAnswer answer = intercept(PanelRecord(*this, isOpenPanel()));
    // Any answer other than OK leaves chosen without a value and so counts as a cancel.
    if (answer.kind == ws::ModalAnswer::Kind::OK) chosen = answer.paths;
  } else {
    chosen = RunFileDialog(*this, isOpenPanel());
  }
  // Done after a cancel too, so that the URLs of an earlier run do not linger.
  setChosen(chosen.value_or(std::vector<std::string>{}));
  // OK also needs a path: an accepted answer with no paths, or only empty ones, is reported as a
  // cancel.
  return chosen && !url_.path().empty() ? NSModalResponseOK : NSModalResponseCancel;
}
