#pragma once
// A child process run from an argument vector (no shell): the launch path
// is the program, the arguments follow it. A program that cannot start
// leaves the task ended with status 127.
#include <sys/types.h>

#include <string>
#include <vector>

class NSTask {
 public:
  NSTask() = default;
  ~NSTask();
  NSTask(const NSTask&) = delete;
  NSTask& operator=(const NSTask&) = delete;

  const std::string& launchPath() const { return launchPath_; }
  void setLaunchPath(const std::string& path) { launchPath_ = path; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }

  // False when the program could not be started (the task then counts as
  // ended with status 127).
  bool launch();
  void waitUntilExit();
  bool isRunning() const { return pid_ > 0; }
  // The exit status, 128 + the signal for a program killed by one.
  int terminationStatus() const { return status_; }

 private:
  std::string launchPath_;
  std::vector<std::string> arguments_;
  pid_t pid_ = 0;
  int status_ = 0;
};
