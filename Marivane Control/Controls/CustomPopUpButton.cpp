#include "CustomPopUpButton.h"

#include "ImageViews.h"

CustomPopUpButton::CustomPopUpButton(const NSRect& frame, const std::string& name, const std::string& offFile,
                                     const std::string& onFile)
    : NSPopUpButton(frame, false) {
  setTitle(name);
  auto cell = std::make_shared<CustomPopUpCell>();
  // The new cell keeps the button's menu (and so its title item).
  cell->setMenu(popUpCell()->menuShared());
  cell->selectItemAtIndex(indexOfSelectedItem());
  setCell(cell);
  SetImageFaces(*this, offFile, onFile);
}
