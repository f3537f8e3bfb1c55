#pragma once
// Pieces the application services share.
#include <string>
#include <vector>

namespace ws::services {

// One line to standard error, prefixed with "marivane-ui: ".
void Log(const std::string& line);

// The name the program was started by (argv[0] without its folder).
std::string ProgramName();
// The folder of the link the program was started by (argv[0], made
// absolute from the directory the program started in); "" when the
// program was found on PATH.
std::string LaunchDirectory();

// The documents folder named by the text of user-dirs.dirs (its last
// XDG_DOCUMENTS_DIR assignment: "$HOME/..." or an absolute path in double
// quotes), else home + "/Documents"; never ends in a slash.
std::string DocumentsDirectoryFrom(const std::string& text, const std::string& home);

// Starts a program detached from this process (its own session, not this
// process's child), by path and arguments, without a shell, with the
// signal mask and the usual signal dispositions reset. False with a
// message when it cannot be started.
bool SpawnDetached(const std::string& path, const std::vector<std::string>& arguments, std::string* error);

// An exclusive or shared flock on the instance directory, held while the
// object lives; starts, ends and scans of instances take it.
class DirectoryLock {
 public:
  DirectoryLock(const std::string& directory, bool exclusive);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates the instance directory (and the runtime directory above it);
// false with a message when either is unusable.
bool PrepareInstanceDirectory(std::string* error);

}  // namespace ws::services
