// Property-list files: whole-file reads and atomic writes (temporary file
// beside the target, fsync, rename, fsync of the directory).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "PropertyListInternal.h"
#include "cf/RegularFile.h"

using namespace cf::detail;

namespace cf {
namespace {

// Loads a property list from a path and saves one by replacing the target file as a whole. Reading
// goes through ReadRegularFile and then CFPropertyListCreateWithData. Writing encodes in memory
// first, so a value that cannot be encoded never touches the disk, then fills a temporary file and
// renames it over the target. Both report failure through the return value and an optional
// message.
void Set(std::string* error, std::string message) {
  if (error) *error = std::move(message);
}

// Reads errno, so it has to be called before another system call can overwrite it.
std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

mode_t CurrentUmask() {
  // Reading the mask without changing it: /proc has it; assume 022 otherwise.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is octal: for "Umask:" followed by a tab and 0022, strtoul skips the tab and
    // yields 022.
    if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

// write may accept only part of the data. If it takes 4096 of 10000 bytes, the next call starts at
// offset 4096. On failure errno is left for the caller's message.
bool WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

CFPropertyListRef CreatePropertyListFromFile(const std::string& path, std::string* error, CFOptionFlags options,
                                             FileReadStatus* status, std::size_t maxBytes) {
  FileRead file = ReadRegularFile(path, maxBytes);
  // Describes the file read only, so it can report success while the result is null because the
  // content did not parse.
  if (status) *status = file.status;
  if (!file.ok()) {
    Set(error, path + " " + file.message);
    return nullptr;
  }
  CFDataRef data = new __CFData(std::vector<UInt8>(file.bytes.begin(), file.bytes.end()), false);
  file.bytes = std::string();
  CFErrorRef cfError = nullptr;
  CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, data, options, nullptr, &cfError);
  CFRelease(data);
  if (!plist) {
    Set(error, path + ": " + (cfError ? cfError->description : std::string("unreadable property list")));
  }
  CFRelease(cfError);
  return plist;
}

bool WritePropertyListFile(const std::string& path, CFPropertyListRef plist, CFPropertyListFormat format,
                           std::string* error, int newFileMode) {
  std::string bytes, message;
  const bool encoded = format == kCFPropertyListBinaryFormat_v1_0 ? WriteBinaryPropertyList(plist, &bytes, &message)
                       : format == kCFPropertyListXMLFormat_v1_0 ? WriteXMLPropertyList(plist, &bytes, &message)
                                                                  : (message = "unsupported format", false);
  if (!encoded) {
    Set(error, "cannot write " + path + ": " + message);
    return false;
  }
  const std::size_t slash = path.rfind('/');
  // "a/b.plist" gives "a" and "b.plist" gives ".". For "/b.plist" the part before the slash is
  // empty, so the root is named explicitly.
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) {
    Set(error, "not a file path: " + path);
    return false;
  }
  std::string temp = dir + "/." + name + ".tmp.XXXXXX";
  // mkstemp replaces the X characters in place, so temp names the real file from here on. Staying
  // in the target's directory keeps the later rename within one file system.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    Set(error, Errno("cannot create a temporary file in", dir));
    return false;
  }
  // Keep the permissions of the file being replaced; a new file gets the
  // caller's, or the usual ones (0666 less the umask).
  struct stat st {};
  // mkstemp creates the file with mode 0600, so the final mode is set by hand. The mask drops the
  // file type bits: 0100644 becomes 0644.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777)
                      : newFileMode >= 0          ? static_cast<mode_t>(newFileMode & 07777)
                                                  : (0666 & ~CurrentUmask());
  (void)::fchmod(fd, mode);  // best effort: the content matters more
  bool ok = WriteAll(fd, bytes);
  if (!ok) message = Errno("cannot write", temp);
  // The data must reach the disk before the rename, or a crash could leave the target name on an
  // incomplete file.
  if (ok && ::fsync(fd) != 0) {
    ok = false;
    message = Errno("cannot flush", temp);
  }
  // Closes in every case, but a close error is reported only when no earlier one is waiting.
  if (::close(fd) != 0 && ok) {
    ok = false;
    message = Errno("cannot close", temp);
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    message = Errno("cannot replace", path);
  }
  // Up to a successful rename the old file at path is untouched, so only the temporary file needs
  // removing.
  if (!ok) {
    ::unlink(temp.c_str());
    Set(error, message);
    return false;
  }
  // Failures from here on are ignored, because the new file is already in place.
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);  // makes the rename itself durable
    ::close(dirFd);
  }
  return true;
}

}  // namespace cf
