#pragma once
// Whole-file reads of a path that a user or another file can name: the
// open never blocks (a FIFO or a device in place of the file cannot hang
// the reader), only a regular file is read, and never more than the
// caller's limit, checked before reading and while reading (a file that
// grows meanwhile). Each failure says what happened, so that a caller can
// tell a file it could not read from one it read and found damaged.

#include <cstddef>
#include <string>

namespace cf {

enum class FileReadStatus {
  kRead,
  kMissing,       // no such file (or a link to nothing)
  kNotRegular,    // a folder, FIFO, socket or device
  kTooLarge,      // more bytes than the limit
  kNoPermission,  // EACCES, EPERM
  kIOError,       // EIO and the like: the medium failed
  kTooManyFiles,  // EMFILE, ENFILE: this process or the system is out of descriptors
  kFailed,        // any other error of open, fstat or read
};

struct FileRead {
  FileReadStatus status = FileReadStatus::kFailed;
  int error = 0;        // the errno behind a failed open, fstat or read
  std::string bytes;    // the whole file when status is kRead
  std::string message;  // what happened, for a person: "permission denied", "is a folder", ...

  bool ok() const { return status == FileReadStatus::kRead; }
};

// The whole file at path, when it is a regular file of at most maxBytes.
FileRead ReadRegularFile(const std::string& path, std::size_t maxBytes);

namespace test {
// Makes every read of exactly this path fail as if open had failed with
// the errno given; 0 removes the fault. For tests of the callers' error
// paths that a process running as root cannot produce with permissions.
void SetFileReadFault(const std::string& path, int error);
}  // namespace test

}  // namespace cf
