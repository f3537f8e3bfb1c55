#pragma once
// The main menu, built in code at launch, and the three functions through
// which every part of the application sets an item's state or enabled
// flag, naming the top-level menu and the item by their titles. A title
// that matches nothing changes nothing; every match is changed.

#include <memory>
#include <string>

#include "ui/WindowSystem.h"

// Builds the menu tree and installs it as the application's main menu
// (after the main window controller exists: the View items read its page).
std::shared_ptr<NSMenu> BuildMainMenu();

void setMenuItemState(const std::string& menuTitle, const std::string& itemTitle, int state);
void setMenuItemEnabled(const std::string& menuTitle, const std::string& itemTitle, bool enabled);
void setSubMenuItemState(const std::string& menuTitle, const std::string& subMenuItemTitle,
                         const std::string& itemTitle, int state);

// The item, for reading its state (null when there is none).
NSMenuItem* FindMenuItem(const std::string& menuTitle, const std::string& itemTitle);
