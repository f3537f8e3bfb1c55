/*
 * Runs a program as a child process with this process's environment and reduces its end to one
 * status number. launch() stores the pid and waitUntilExit() reaps and clears it, so the task can
 * start again only after a wait.
 */
#include "ui/NSTask.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace {
constexpr int kCannotStart = 127;
}

// Blocks until the child ends.
NSTask::~NSTask() {
  // A task still running is not left a zombie.
  if (pid_ > 0) waitUntilExit();
}

bool NSTask::launch() {
  if (pid_ > 0) return false;
  if (launchPath_.empty()) {
    status_ = kCannotStart;
    return false;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launchPath_.c_str()));
  for (const auto& a : arguments_) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, launchPath_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    status_ = kCannotStart;
    return false;
  }
  pid_ = pid;
  return true;
}

void NSTask::waitUntilExit() {
  if (pid_ <= 0) return;
  int waitStatus = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &waitStatus, 0);
  } while (got < 0 && errno == EINTR);
  pid_ = 0;
  if (got < 0) {
    status_ = kCannotStart;
    return;
  }
  // An exit code of 3 gives 3; signal 9 gives 128 + 9 = 137, as shells report it.
  if (WIFEXITED(waitStatus)) status_ = WEXITSTATUS(waitStatus);
  else if (WIFSIGNALED(waitStatus)) status_ = 128 + WTERMSIG(waitStatus);
  else status_ = kCannotStart;
}
