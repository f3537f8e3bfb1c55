#pragma once
// URLs as values: file URLs (a file-system path) and other addresses kept
// as their text (web pages handed to the desktop's opener).
#include <optional>
#include <string>

#include "cf/CFBase.h"

class NSURL {
 public:
  // The empty file URL: no path. Callers recognise "nothing chosen" by it.
  NSURL() = default;

  // A relative path is taken from the current directory; "." and ".."
  // components and repeated slashes are resolved. The empty path gives the
  // empty file URL.
  static NSURL fileURLWithPath(const std::string& path, bool isDirectory = false);
  // "scheme:rest"; a "file://" URL is decoded into its path. Nothing for
  // text without a scheme or with characters a URL cannot hold (spaces,
  // controls).
  static std::optional<NSURL> URLWithString(const std::string& text);
  // From a CF file URL (null gives the empty file URL).
  static NSURL fromCFURL(CFURLRef url);

  bool isFileURL() const { return scheme_.empty(); }
  // The file path ("" for the empty file URL and for other schemes).
  const std::string& path() const { return isFileURL() ? path_ : empty_; }
  bool hasDirectoryPath() const { return isDirectory_; }
  // "file:///a%20b/c" for file URLs; the text itself for other schemes.
  std::string absoluteString() const;
  std::string lastPathComponent() const;
  // Without the dot; "" when the last component has none.
  std::string pathExtension() const;
  NSURL URLByDeletingLastPathComponent() const;
  NSURL URLByAppendingPathComponent(const std::string& component, bool isDirectory = false) const;
  // A new CF file URL owned by the caller; null for the empty URL and for
  // other schemes.
  CFURLRef copyCFURL() const;

  bool operator==(const NSURL& other) const {
    return scheme_ == other.scheme_ && path_ == other.path_ && isDirectory_ == other.isDirectory_;
  }

 private:
  std::string scheme_;  // empty: a file URL
  std::string path_;    // the file path, or the whole text of another URL
  bool isDirectory_ = false;
  static const std::string empty_;
};
