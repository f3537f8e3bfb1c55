#pragma once
// What a modal (alert or file panel) shows, and how a script answers it.
// While an interceptor is set (tests), no dialog is shown: the interceptor
// answers every modal (see ws::test::ScriptModals in ui/Testing.h).
#include <functional>
#include <string>
#include <vector>

namespace ws {

struct ModalRecord {
  std::string kind;  // "alert", "open" or "save"
  // Alerts: the window title, message, informative text, style and buttons
  // in the order added.
  std::string title;
  std::string message;
  std::string informative;
  int style = 0;
  std::vector<std::string> buttons;
  // Panels.
  std::string directory;
  std::string nameField;
  std::vector<std::string> allowedFileTypes;
  bool canChooseFiles = false;
  bool canChooseDirectories = false;
  bool allowsMultipleSelection = false;
  bool canCreateDirectories = false;
};

struct ModalAnswer {
  enum class Kind { Button, OK, Cancel };
  Kind kind = Kind::Cancel;
  std::string button;              // Button: the title pressed
  std::vector<std::string> paths;  // OK: the chosen files (a save panel: one)

  static ModalAnswer Button(std::string title) { return {Kind::Button, std::move(title), {}}; }
  static ModalAnswer OK(std::vector<std::string> paths) { return {Kind::OK, {}, std::move(paths)}; }
  static ModalAnswer OK(std::string path) { return {Kind::OK, {}, {std::move(path)}}; }
  static ModalAnswer Cancel() { return {Kind::Cancel, {}, {}}; }
};

using ModalInterceptor = std::function<ModalAnswer(const ModalRecord&)>;
// Null: modals show as dialogs.
void SetModalInterceptor(ModalInterceptor interceptor);

}  // namespace ws
