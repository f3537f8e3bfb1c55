#pragma once
// A fake unit under a controller of its own, and the unit's command set on
// its service. open() opens the connection and forgets the open call, so a
// test sees only the calls it makes itself.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "FakeDriver.h"
#include "Kesto2TCommand.h"

namespace linktest {

class CommandOnFakeUnit : public ::testing::Test {
 protected:
  // location: the controller's location in the registry.
  explicit CommandOnFakeUnit(std::string location) : location_(std::move(location)) {}

  void SetUp() override {
    controller = MakeController(location_);
    unit = std::make_unique<FakeUnit>(controller, "1");
    command = std::make_unique<Kesto2TCommand>(unit->handle);
  }
  void TearDown() override {
    command.reset();
    unit.reset();
    iokit::Terminate(controller);
  }
  void open() {
    ASSERT_TRUE(command->openConnection());
    unit->driver->takeCalls();  // the open call
  }

  iokit::EntryPtr controller;
  std::unique_ptr<FakeUnit> unit;
  std::unique_ptr<Kesto2TCommand> command;

 private:
  std::string location_;
};

}  // namespace linktest
