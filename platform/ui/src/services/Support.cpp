// Logging, the program's own name and folder, detached starts and the
// instance directory's lock.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "ServicesInternal.h"
#include "hal/RuntimeDirectory.h"
#include "ui/SingleInstance.h"

// Supplies the log, the facts of the program's start, detached starts and the lock that puts
// instance starts and ends in order. The start facts come from /proc/self/cmdline, are read once
// and then only copied. A detached start forks twice and learns of a failed execve through a pipe.
// The folder lock is a flock tied to an open descriptor, so closing that releases it.
extern char** environ;

namespace ws::services {

namespace {

struct StartInfo {
  std::string programName = "marivane";
  std::string launchDirectory;
};

// Read once, when the library is loaded: the directory the program started
// in may change later.
StartInfo ReadStartInfo() {
  StartInfo info;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string argv0;
  // The arguments are separated by NUL bytes, so the first piece is argv[0].
  std::getline(cmdline, argv0, '\0');
  if (argv0.empty()) return info;
  std::filesystem::path invoked(argv0);
  if (!invoked.filename().empty()) info.programName = invoked.filename().string();
  if (argv0.find('/') == std::string::npos) return info;  // found on PATH
  std::error_code ec;
  // Started as "./bin/app" in /opt/x, this gives "/opt/x/./bin/app" and then the folder
  // "/opt/x/bin". Links are not resolved.
  std::filesystem::path absolute = invoked.is_absolute() ? invoked : std::filesystem::current_path(ec) / invoked;
  info.launchDirectory = absolute.lexically_normal().parent_path().string();
  return info;
}

// A static inside the function, so it is also ready for a caller that runs before gReadAtLoad is
// initialised.
const StartInfo& Start() {
  static const StartInfo info = ReadStartInfo();
  return info;
}
[[maybe_unused]] const StartInfo& gReadAtLoad = Start();

}  // namespace

void Log(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "marivane-ui: %s\n", line.c_str());
  std::fflush(stderr);
}

std::string ProgramName() { return Start().programName; }
std::string LaunchDirectory() { return Start().launchDirectory; }

bool SpawnDetached(const std::string& path, const std::vector<std::string>& arguments, std::string* error) {
  // Everything the children need is made before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> strings{path};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into strings, which must not change from here on.
  for (auto& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Thanks to O_CLOEXEC a successful execve closes the writing end and the read below returns 0; a
  // failure sends its errno instead.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("cannot start ") + path + ": " + std::strerror(errno);
    return false;
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    // The middle process exits at once, so the grandchild is adopted elsewhere. It does not lead
    // the new session and so cannot acquire a controlling terminal.
    pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
      }
      ::_exit(0);
    }
    // The blocked mask and ignored signals survive execve, so the program would otherwise inherit
    // them.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction standard{};
    standard.sa_handler = SIG_DFL;
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::sigaction(signal, &standard, nullptr);
    ::execve(path.c_str(), argv.data(), environ);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  if (child < 0) {
    *error = std::string("cannot start ") + path + ": " + std::strerror(errno);
    ::close(report[0]);
    return false;
  }
  int status = 0;
  // Reaps the middle process, which would otherwise remain as a zombie.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The report pipe closes without a word when the program was executed.
  int failure = 0;
  ssize_t n;
  // Waits until no writing end is open, which is why the parent closed its own first.
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    *error = std::string("cannot start ") + path + ": " + std::strerror(failure);
    return false;
  }
  return true;
}

// Waits until the lock is granted. The flock belongs to this one open of the folder, so a thread
// that already holds a lock here and asks for an exclusive one waits for itself.
DirectoryLock::DirectoryLock(const std::string& directory, bool exclusive) {
  fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  int result;
  do {
    result = ::flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

DirectoryLock::~DirectoryLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool PrepareInstanceDirectory(std::string* error) {
  return hal::PrepareRuntimeDirectory(hal::UserRuntimeDirectory(), error) &&
         hal::PrepareRuntimeDirectory(InstanceDirectory(), error);
}

}  // namespace ws::services
