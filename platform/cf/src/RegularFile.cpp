// Bounded whole-file reads; see cf/RegularFile.h.
#include "cf/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace cf {
namespace {

// Reads a regular file into memory up to a byte limit and sorts failures into a status and a
// message worded to follow the path. ReadRegularFile first consults a table of injected errors,
// then opens the path, checks type and size on the descriptor, and reads to the end. Failed,
// NotRegular and TooLarge build the unsuccessful results. The fault table is shared by all
// threads, guarded by one mutex, and never destroyed.
std::mutex& FaultMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
// The caller must hold FaultMutex() for as long as it uses the returned map.
std::map<std::string, int>& Faults() {
  static auto* faults = new std::map<std::string, int>;
  return *faults;
}

// Matches the path text exactly, so "/a/b" and "/a//b" are different entries. Zero means no fault
// is set.
int FaultFor(const std::string& path) {
  std::lock_guard lock(FaultMutex());
  auto& faults = Faults();
  if (faults.empty()) return 0;
  auto it = faults.find(path);
  return it == faults.end() ? 0 : it->second;
}

FileRead Failed(int error, const char* what) {
  FileRead result;
  result.error = error;
  switch (error) {
    case ENOENT:
      result.status = FileReadStatus::kMissing;
      break;
    case EACCES:
    case EPERM:
      result.status = FileReadStatus::kNoPermission;
      break;
    case EIO:
    case ENXIO:
    case ENODEV:
    case ESTALE:
      result.status = FileReadStatus::kIOError;
      break;
    case EMFILE:
    case ENFILE:
      result.status = FileReadStatus::kTooManyFiles;
      break;
    // Uses the same status and wording as NotRegular does for a directory, and skips the system's
    // error text.
    case EISDIR:
      result.status = FileReadStatus::kNotRegular;
      result.message = "is a folder";
      return result;
    default:
      result.status = FileReadStatus::kFailed;
      break;
  }
  std::string text = std::strerror(error);
  // Lowercased because it follows a colon, as in "cannot be opened: no such file or directory".
  // The unsigned char cast keeps negative char values away from tolower.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  result.message = std::string(what) + ": " + text;
  return result;
}

FileRead NotRegular(mode_t mode) {
  FileRead result;
  result.status = FileReadStatus::kNotRegular;
  result.message = S_ISDIR(mode)    ? "is a folder"
                   : S_ISFIFO(mode) ? "is a FIFO, not a regular file"
                   : S_ISSOCK(mode) ? "is a socket, not a regular file"
                                    : "is a device, not a regular file";
  return result;
}

FileRead TooLarge(std::size_t maxBytes) {
  FileRead result;
  result.status = FileReadStatus::kTooLarge;
  result.message = "is larger than " + std::to_string(maxBytes) + " bytes";
  return result;
}

}  // namespace

FileRead ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  if (const int fault = FaultFor(path)) return Failed(fault, "cannot be opened");
  // Non-blocking, so that a FIFO in place of the file cannot hang us; the
  // flag is harmless for the regular file read below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Failed(errno, "cannot be opened");
  // Closes the descriptor on every return below. Arguments such as errno are evaluated before this
  // close runs.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asking the descriptor, not the path, ensures that the file checked is the file read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return Failed(errno, "cannot be read");
  if (!S_ISREG(st.st_mode)) return NotRegular(st.st_mode);
  // Refuses an oversized file early. The size is only a first test, since the file may still grow
  // while it is read.
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) return TooLarge(maxBytes);
  FileRead result;
  result.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    // Never more than one byte past the limit: enough to tell a file that
    // grew beyond it.
    const std::size_t room = maxBytes - std::min(maxBytes, result.bytes.size()) + 1;
    // With a limit of 100 and 60 bytes held, room is 41. At 100 held it is 1, and one more byte
    // makes 101, which fails the check below.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed(errno, "cannot be read");
    if (n == 0) break;
    result.bytes.append(buffer, static_cast<std::size_t>(n));
    if (result.bytes.size() > maxBytes) return TooLarge(maxBytes);
  }
  result.status = FileReadStatus::kRead;
  return result;
}

// A fault stays in force for every read of that path until it is set to 0.
void test::SetFileReadFault(const std::string& path, int error) {
  std::lock_guard lock(FaultMutex());
  if (error == 0) {
    Faults().erase(path);
  } else {
    Faults()[path] = error;
  }
}

}  // namespace cf
