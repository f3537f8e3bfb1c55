#pragma once
// A matrix of radio cells: rows × columns of radio buttons, exactly one of
// them selected (the first at the start). A click on a cell selects it and
// turns the others off, then sends the matrix's action.
#include <memory>
#include <string>
#include <vector>

#include "ui/NSButton.h"
#include "ui/NSView.h"

class NSMatrix : public NSView {
 public:
  static constexpr CGFloat kCellHeight = 24;

  // Cells are titled row by row from `titles`; missing titles are empty.
  NSMatrix(const NSRect& frame, NSInteger rows, NSInteger columns, const std::vector<std::string>& titles = {});

  NSInteger numberOfRows() const { return rows_; }
  NSInteger numberOfColumns() const { return columns_; }
  // Null outside the matrix.
  NSButton* cellAtRow(NSInteger row, NSInteger column) const;
  // False (nothing changes) outside the matrix.
  bool selectCellAtRow(NSInteger row, NSInteger column);
  NSButton* selectedCell() const { return cellAtRow(selectedRow_, selectedColumn_); }
  NSInteger selectedRow() const { return selectedRow_; }
  NSInteger selectedColumn() const { return selectedColumn_; }

  void setTarget(NSObject* target) { target_.reset(target); }
  void setAction(const SEL& action) { action_ = action; }

 private:
  void layoutCells();
  NSInteger rows_;
  NSInteger columns_;
  std::vector<std::shared_ptr<NSButton>> cells_;
  NSInteger selectedRow_ = -1;
  NSInteger selectedColumn_ = -1;
  ws::WeakRef<NSObject> target_;
  SEL action_;
};
