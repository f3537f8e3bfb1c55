#pragma once
// What a test's child process is started with, made before the fork: a
// child of a threaded process makes only async-signal-safe calls between
// its fork and its exec (another thread may hold the allocator's lock at
// the fork).

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace childenv {

// This process's environment with `settings` ("NAME=value") in place of
// what it holds under the same names; of a name set twice, the last
// setting stands.
inline std::vector<std::string> InheritedWith(const std::vector<std::string>& settings) {
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::map<std::string, std::size_t> lastSetting;
  for (std::size_t i = 0; i < settings.size(); ++i) lastSetting[nameOf(settings[i])] = i;
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    if (!lastSetting.count(nameOf(*e))) environment.emplace_back(*e);
  for (std::size_t i = 0; i < settings.size(); ++i)
    if (lastSetting[nameOf(settings[i])] == i) environment.push_back(settings[i]);
  return environment;
}

// The strings as exec takes them, closed by a null; `strings` must outlive
// the result.
inline std::vector<char*> NullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Called in the child, after the fork and before the exec: the child is
// killed when the process that forked it ends, however that ends (killed
// with SIGKILL included), instead of living on as an orphan. `parent` is
// the forking process's id, read before the fork: a parent that ended
// before the setting took hold is seen by the check after it. The signal
// comes when the thread that forked ends: fork from a thread that outlives
// the child (a test's own thread). A change of user or group id clears
// the setting, so a child that changes them calls this after the change.
// Async-signal-safe.
inline void EndWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L);
  if (::getppid() != parent) ::kill(::getpid(), SIGKILL);
}

}  // namespace childenv
