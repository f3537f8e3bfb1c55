#pragma once
// Files and folders: existence, folder creation, the user's documents
// folder and tilde expansion.
#include <memory>
#include <string>
#include <vector>

class NSFileManager {
 public:
  static std::shared_ptr<NSFileManager> defaultManager();

  // isDirectory (when given) tells whether the path names a folder;
  // symbolic links are followed.
  bool fileExistsAtPath(const std::string& path, bool* isDirectory = nullptr) const;
  // With intermediates, missing parents are made too and an existing
  // folder is success; without, the parent must exist and the folder must
  // not. New folders get the default mode (0777 less the umask). False
  // with a description in *error on failure.
  bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                             std::string* error = nullptr) const;
};

enum NSSearchPathDirectory : unsigned long { NSDocumentDirectory = 9 };
enum NSSearchPathDomainMask : unsigned long { NSUserDomainMask = 1 };

// The user's folders of a kind. Documents: XDG_DOCUMENTS_DIR from
// user-dirs.dirs in the XDG config folder, else ~/Documents. Without
// expandTilde a path inside the home folder starts with "~".
std::vector<std::string> NSSearchPathForDirectoriesInDomains(NSSearchPathDirectory directory,
                                                             NSSearchPathDomainMask domains, bool expandTilde);

namespace ws {
// "~" and "~/..." become the home folder ($HOME, else the password
// database); "~name/..." that user's home. Anything else, and "~name" for
// an unknown user, is returned unchanged.
std::string StringByExpandingTildeInPath(const std::string& path);
// The user's home folder.
std::string HomeDirectory();
// $XDG_CONFIG_HOME when set to an absolute path, else ~/.config.
std::string UserConfigDirectory();
}  // namespace ws
