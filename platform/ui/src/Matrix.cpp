/*
 * Shows a grid of radio buttons of which one at a time is on. The cells are kept row by row, so
 * cell i stands at row i / columns_ and column i % columns_, and layout, lookup and clicks all
 * count on that order. A click comes back as cellClicked:, which moves the selection first and
 * then sends the matrix's own action, so the receiver already finds the new row and column.
 */
#include "ui/NSMatrix.h"

#include "ui/NSApplication.h"

NSMatrix::NSMatrix(const NSRect& frame, NSInteger rows, NSInteger columns, const std::vector<std::string>& titles)
    : NSView(frame), rows_(rows > 0 ? rows : 0), columns_(columns > 0 ? columns : 0) {
  registerAction("cellClicked:", [this](NSObject* sender) {
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      if (cells_[i].get() != sender) continue;
      selectCellAtRow(static_cast<NSInteger>(i) / columns_, static_cast<NSInteger>(i) % columns_);
      if (!action_.empty() && NSApp) NSApp->sendAction(action_, target_.get(), this);
      return;
    }
  });
  for (NSInteger i = 0; i < rows_ * columns_; ++i) {
    const std::string title = i < static_cast<NSInteger>(titles.size()) ? titles[static_cast<std::size_t>(i)] : "";
    auto cell = NSButton::radioButtonWithTitle(title, this, "cellClicked:");
    addSubview(cell);
    cells_.push_back(cell);
  }
  layoutCells();
  selectCellAtRow(0, 0);
}

void NSMatrix::layoutCells() {
  // Without columns there are no cells, and the divisions below would be by zero.
  if (columns_ == 0) return;
  const NSSize size = frame().size;
  const CGFloat width = size.width / static_cast<CGFloat>(columns_);
  for (NSInteger i = 0; i < static_cast<NSInteger>(cells_.size()); ++i) {
    const NSInteger row = i / columns_, column = i % columns_;
    // Row 0 at the top (the view is not flipped).
    const CGFloat y = size.height - static_cast<CGFloat>(row + 1) * kCellHeight;
    cells_[static_cast<std::size_t>(i)]->setFrame(NSRect(static_cast<CGFloat>(column) * width, y, width, kCellHeight));
  }
}

NSButton* NSMatrix::cellAtRow(NSInteger row, NSInteger column) const {
  // Row and column are checked apart: with 2 rows of 3, row 0 and column 4 would otherwise give
  // index 4, a cell of row 1.
  if (row < 0 || column < 0 || row >= rows_ || column >= columns_) return nullptr;
  return cells_[static_cast<std::size_t>(row * columns_ + column)].get();
}

bool NSMatrix::selectCellAtRow(NSInteger row, NSInteger column) {
  NSButton* chosen = cellAtRow(row, column);
  if (!chosen) return false;
  for (const auto& cell : cells_) cell->setState(cell.get() == chosen ? NSControlStateValueOn : NSControlStateValueOff);
  selectedRow_ = row;
  selectedColumn_ = column;
  return true;
}
