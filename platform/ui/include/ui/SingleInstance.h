#pragma once
// One running instance of an application per user.
//
// The first instance (the primary) holds an exclusive flock on
// <runtime>/marivane/<bundle-id>.lock, with its pid inside, for its whole
// life, and listens on <runtime>/marivane/<bundle-id>.socket (mode 0600;
// <runtime> is the user's runtime directory, see hal/RuntimeDirectory.h).
// A socket path too long for a socket address is bound and reached
// through its folder (/proc/self/fd/N/<bundle-id>.socket); when even that
// does not fit, the start fails and says so.
// A later start hands its files over that socket and ends: one message per
// file, a 32-bit big-endian length followed by the absolute path in UTF-8;
// a start without files sends one empty message, a reopen. The primary
// reads them on a thread of its own and delivers them on the main queue.
// Malformed messages (not UTF-8, a NUL inside, a relative path) and
// messages over 4096 bytes are dropped with a log line.
//
// Starts and ends serialise on a flock of the marivane directory, so a
// second start sees either no primary or one whose socket already answers.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ws {

struct InstanceMessage {
  enum class Kind { OpenFile, Reopen };
  Kind kind = Kind::Reopen;
  std::string path;  // OpenFile: an absolute path
  bool operator==(const InstanceMessage&) const = default;
};

inline constexpr std::size_t kInstanceMessageMaxBytes = 4096;

// The directory of the lock and socket files: <runtime>/marivane.
std::string InstanceDirectory();
std::string InstanceLockPath(const std::string& bundleIdentifier);
std::string InstanceSocketPath(const std::string& bundleIdentifier);
// True for identifiers that can name a file: letters, digits, '.', '-',
// '_', not starting with '.'.
bool IsUsableBundleIdentifier(const std::string& bundleIdentifier);

// The pid of the running primary for the identifier, or nothing.
std::optional<pid_t> RunningInstancePid(const std::string& bundleIdentifier);
// Sends the messages to the running primary; false when none answers.
bool SendToRunningInstance(const std::string& bundleIdentifier, const std::vector<InstanceMessage>& messages,
                           std::string* error = nullptr);

class SingleInstance {
 public:
  using Handler = std::function<void(const InstanceMessage&)>;
  enum class Result {
    Primary,     // this process holds the lock and serves the socket
    HandedOver,  // another instance runs (runningPid()); the files went to it
    Failed,      // neither: see the error
  };

  explicit SingleInstance(std::string bundleIdentifier);
  // A primary stops listening, removes its socket and releases the lock.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Relative file paths are made absolute from the current directory. The
  // handler runs on the main queue for each message a later start sends.
  Result start(const std::vector<std::string>& files, Handler handler, std::string* error = nullptr);
  // Replaces the handler (null: messages are dropped).
  void setHandler(Handler handler);

  pid_t runningPid() const { return runningPid_; }
  const std::string& bundleIdentifier() const { return bundleIdentifier_; }

 private:
  struct Server;
  std::string bundleIdentifier_;
  pid_t runningPid_ = 0;
  int lockFd_ = -1;
  std::shared_ptr<Server> server_;
};

// The start of an application: takes the lock (the primary keeps the
// returned object for its life) or hands the files to the running
// instance, writes "<program>: already running (pid N)" to standard error
// and exits the process with status 0. When neither works the problem is
// logged and the application runs without the guard (null).
std::unique_ptr<SingleInstance> RunAsSingleInstance(const std::string& bundleIdentifier,
                                                    const std::vector<std::string>& files,
                                                    SingleInstance::Handler handler);

}  // namespace ws
