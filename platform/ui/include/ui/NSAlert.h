#pragma once
// Modal alerts and file panels. They run modally on the main thread and
// return when the user has answered: alerts on the desktop style's message
// box, panels on Qt's own file dialog. Answers are mapped by the button
// the user pressed, whatever order the desktop shows the buttons in.
//
// Tests answer modals by script (ws::test::ScriptModals in ui/Testing.h);
// under a script no dialog is shown (ui/Modal.h).

#include <memory>
#include <string>
#include <vector>

#include "ui/NSButton.h"
#include "ui/NSObject.h"
#include "ui/NSURL.h"

using NSModalResponse = NSInteger;
inline constexpr NSModalResponse NSModalResponseOK = 1;
inline constexpr NSModalResponse NSModalResponseCancel = 0;
inline constexpr NSModalResponse NSAlertFirstButtonReturn = 1000;
inline constexpr NSModalResponse NSAlertSecondButtonReturn = 1001;
inline constexpr NSModalResponse NSAlertThirdButtonReturn = 1002;
inline constexpr NSModalResponse NSFileHandlingPanelOKButton = NSModalResponseOK;
inline constexpr NSModalResponse NSFileHandlingPanelCancelButton = NSModalResponseCancel;

// NSRunAlertPanel's answers.
inline constexpr NSInteger NSAlertDefaultReturn = 1;
inline constexpr NSInteger NSAlertAlternateReturn = 0;
inline constexpr NSInteger NSAlertOtherReturn = -1;
inline constexpr NSInteger NSAlertErrorReturn = -2;

enum NSAlertStyle : NSUInteger {
  NSAlertStyleWarning = 0,
  NSAlertStyleInformational = 1,
  NSAlertStyleCritical = 2,
};

class NSAlert : public NSObject {
 public:
  const std::string& messageText() const { return messageText_; }
  void setMessageText(const std::string& text) { messageText_ = text; }
  const std::string& informativeText() const { return informativeText_; }
  void setInformativeText(const std::string& text) { informativeText_ = text; }
  NSAlertStyle alertStyle() const { return style_; }
  void setAlertStyle(NSAlertStyle style) { style_ = style; }
  // Buttons in the order added: the first is the default (Return); one
  // titled "Cancel" answers Escape. An alert without buttons has "OK".
  NSButton* addButtonWithTitle(const std::string& title);
  const std::vector<std::shared_ptr<NSButton>>& buttons() const { return buttons_; }

  // 1000 + the index of the pressed button.
  virtual NSModalResponse runModal();

 private:
  std::string messageText_;
  std::string informativeText_;
  NSAlertStyle style_ = NSAlertStyleWarning;
  std::vector<std::shared_ptr<NSButton>> buttons_;
};

// A modal alert with up to three buttons (an empty title: no button; an
// empty default button: "OK"). Answers NSAlertDefaultReturn (1),
// NSAlertAlternateReturn (0) or NSAlertOtherReturn (-1). The message is
// shown as given.
NSInteger NSRunAlertPanel(const std::string& title, const std::string& message, const std::string& defaultButton,
                          const std::string& alternateButton = "", const std::string& otherButton = "");

// A panel that asks where to save a file. A chosen name without one of the
// allowed extensions gets the first one appended.
class NSSavePanel : public NSObject {
 public:
  static std::shared_ptr<NSSavePanel> savePanel();

  // The folder the panel opens in (a file URL).
  const NSURL& directoryURL() const { return directoryURL_; }
  void setDirectoryURL(const NSURL& url) { directoryURL_ = url; }
  const std::string& nameFieldStringValue() const { return nameField_; }
  void setNameFieldStringValue(const std::string& name) { nameField_ = name; }
  // Extensions without the dot; empty: any file.
  const std::vector<std::string>& allowedFileTypes() const { return allowedFileTypes_; }
  void setAllowedFileTypes(const std::vector<std::string>& types) { allowedFileTypes_ = types; }
  bool allowsOtherFileTypes() const { return allowsOtherFileTypes_; }
  void setAllowsOtherFileTypes(bool allows) { allowsOtherFileTypes_ = allows; }
  bool canCreateDirectories() const { return canCreateDirectories_; }
  void setCanCreateDirectories(bool can) { canCreateDirectories_ = can; }
  bool showsHiddenFiles() const { return showsHiddenFiles_; }
  void setShowsHiddenFiles(bool shows) { showsHiddenFiles_ = shows; }
  const std::string& title() const { return title_; }
  void setTitle(const std::string& title) { title_ = title; }
  const std::string& message() const { return message_; }
  void setMessage(const std::string& message) { message_ = message; }
  const std::string& prompt() const { return prompt_; }
  void setPrompt(const std::string& prompt) { prompt_ = prompt; }

  // The chosen file after OK; the empty file URL otherwise.
  const NSURL& URL() const { return url_; }

  // NSModalResponseOK or NSModalResponseCancel.
  virtual NSModalResponse runModal();

 protected:
  virtual bool isOpenPanel() const { return false; }
  // The chosen paths, as the dialog (or a script) answered.
  void setChosen(const std::vector<std::string>& paths);
  // What the user typed, with an allowed extension where one is missing.
  std::string withAllowedExtension(const std::string& path) const;

  NSURL directoryURL_;
  std::string nameField_;
  std::vector<std::string> allowedFileTypes_;
  bool allowsOtherFileTypes_ = false;
  bool canCreateDirectories_ = true;
  bool showsHiddenFiles_ = false;
  std::string title_;
  std::string message_;
  std::string prompt_;
  NSURL url_;
  std::vector<NSURL> urls_;
};

// A panel that asks for files (or folders) to open.
class NSOpenPanel : public NSSavePanel {
 public:
  NSOpenPanel() { canCreateDirectories_ = false; }
  static std::shared_ptr<NSOpenPanel> openPanel();

  bool canChooseFiles() const { return canChooseFiles_; }
  void setCanChooseFiles(bool can) { canChooseFiles_ = can; }
  bool canChooseDirectories() const { return canChooseDirectories_; }
  void setCanChooseDirectories(bool can) { canChooseDirectories_ = can; }
  bool allowsMultipleSelection() const { return allowsMultipleSelection_; }
  void setAllowsMultipleSelection(bool allows) { allowsMultipleSelection_ = allows; }
  bool resolvesAliases() const { return true; }
  void setResolvesAliases(bool) {}
  // Every chosen file after OK (the first is URL()).
  const std::vector<NSURL>& URLs() const { return urls_; }

 protected:
  bool isOpenPanel() const override { return true; }

 private:
  bool canChooseFiles_ = true;
  bool canChooseDirectories_ = false;
  bool allowsMultipleSelection_ = false;
};
