#pragma once
// Counts the atomic rewrites of files in one directory: every time a
// finished temporary file is renamed onto a name (what a property-list
// file write ends with), as the kernel reports it, so that no rewrite is
// missed between two looks.

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

namespace filerewrites {

class FileRewrites {
 public:
  explicit FileRewrites(const std::string& directory)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        // The moves from the temporary names are watched too: the kernel
        // merges an event into the one queued before it when the two are
        // alike, which two renames onto one name in a row would be.
        watch_(fd_ >= 0 ? ::inotify_add_watch(fd_, directory.c_str(), IN_MOVED_FROM | IN_MOVED_TO) : -1) {}
  ~FileRewrites() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileRewrites(const FileRewrites&) = delete;
  FileRewrites& operator=(const FileRewrites&) = delete;

  bool watching() const { return watch_ >= 0; }
  // Rewrites of the file `name` since the counter was made.
  int of(const std::string& name) {
    drain();
    auto it = counts_.find(name);
    return it == counts_.end() ? 0 : it->second;
  }
  // Every file's rewrites so far, by name.
  const std::map<std::string, int>& all() {
    drain();
    return counts_;
  }

 private:
  void drain() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;  // EAGAIN: nothing more now
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_MOVED_TO) && event->len > 0) ++counts_[event->name];
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  int fd_;
  int watch_;
  std::map<std::string, int> counts_;
};

}  // namespace filerewrites
