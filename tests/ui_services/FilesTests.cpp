// File URLs, folders, the user's documents folder, tilde expansion and the
// system's version.
#include <pwd.h>

#include "ServicesTestSupport.h"
#include "cf/CoreFoundation.h"
#include "ui/NSFileManager.h"
#include "ui/NSProcessInfo.h"
#include "ui/NSURL.h"

namespace {

using uitest::PrivateFoldersTest;

TEST(FileURL, PathsAreMadeAbsoluteAndTidy) {
  // Relative paths resolve against the working directory, so the expected value is built from it
  // at run time: "rel/./x" becomes cwd + "/rel/x".
  std::string cwd = uitest::fs::current_path().string();
  struct Case {
    std::string path;
    std::string expected;
    // Empty means the address is not compared, as for the relative path, whose address would
    // depend on the working directory.
    std::string absolute;
  };
  // The path is tidied as text: in "/a/b/../c//d.kesto" the ".." takes "b" away and the double
  // slash becomes one. Escapes appear only in the address, where "100%.kesto" turns into
  // "100%25.kesto" while path() keeps the plain percent sign.
  const std::vector<Case> cases{
      {"/a/b/../c//d.kesto", "/a/c/d.kesto", "file:///a/c/d.kesto"},
      {"/Zelnar/My Snapshots/100%.kesto", "/Zelnar/My Snapshots/100%.kesto",
       "file:///Zelnar/My%20Snapshots/100%25.kesto"},
      {"rel/./x", cwd + "/rel/x", ""},
      {"/", "/", "file:///"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    NSURL url = NSURL::fileURLWithPath(c.path);
    EXPECT_TRUE(url.isFileURL());
    EXPECT_EQ(url.path(), c.expected) << c.path;
    if (!c.absolute.empty()) {
      EXPECT_EQ(url.absoluteString(), c.absolute);
    }
  }
  EXPECT_EQ(NSURL().path(), "");
  EXPECT_EQ(NSURL::fileURLWithPath(""), NSURL());

  NSURL file = NSURL::fileURLWithPath("/home/u/Documents/Zelnar/Snapshots/live.kesto");
  EXPECT_EQ(file.lastPathComponent(), "live.kesto");
  EXPECT_EQ(file.pathExtension(), "kesto");
  // The parent is marked as a directory, which shows only in the address: it ends in a slash,
  // while path() does not.
  NSURL folder = file.URLByDeletingLastPathComponent();
  EXPECT_EQ(folder.path(), "/home/u/Documents/Zelnar/Snapshots");
  EXPECT_TRUE(folder.hasDirectoryPath());
  EXPECT_EQ(folder.absoluteString(), "file:///home/u/Documents/Zelnar/Snapshots/");
  EXPECT_EQ(folder.URLByAppendingPathComponent("b.kesto").path(), "/home/u/Documents/Zelnar/Snapshots/b.kesto");
  // A leading dot marks a hidden file and does not begin an extension.
  EXPECT_EQ(NSURL::fileURLWithPath("/x/.hidden").pathExtension(), "");

  // The caller owns the result of a Copy function, so CFPtr takes it over and releases it. An
  // empty URL has no CFURL and gives null.
  cf::CFPtr<CFURLRef> cfURL(file.copyCFURL());
  ASSERT_TRUE(cfURL);
  EXPECT_EQ(NSURL::fromCFURL(cfURL.get()), file);
  EXPECT_FALSE(cf::CFPtr<CFURLRef>(NSURL().copyCFURL()));
}

TEST(FileURL, AddressesKeepTheirTextAndFileAddressesBecomePaths) {
  auto web = NSURL::URLWithString("https://marivane.example/support?product=io2");
  ASSERT_TRUE(web);
  EXPECT_FALSE(web->isFileURL());
  EXPECT_EQ(web->path(), "");
  EXPECT_EQ(web->absoluteString(), "https://marivane.example/support?product=io2");

  auto file = NSURL::URLWithString("file:///tmp/My%20Snapshots/a.kesto");
  ASSERT_TRUE(file);
  EXPECT_EQ(*file, NSURL::fileURLWithPath("/tmp/My Snapshots/a.kesto"));
  EXPECT_EQ(NSURL::URLWithString("file://localhost/tmp/a")->path(), "/tmp/a");

  for (const char* bad : {"", "no scheme", "/tmp/a", "-option:x", "1http://x", "http://a b", "file://host/tmp/a",
                          "file:///bad%2", "file:///nul%00", "file:relative"}) {
    EXPECT_FALSE(NSURL::URLWithString(bad)) << bad;
  }
}

class Folders : public PrivateFoldersTest {};

TEST_F(Folders, TheDocumentsFolderComesFromTheUserDirectoriesFile) {
  struct Case {
    std::string file;  // the user-dirs.dirs content; "-" for no file
    std::string expected;
  };
  // The last usable line wins, so First followed by Second gives Second. A trailing slash is
  // dropped and escaped quotes are unescaped. "$HOMEX/a" must not be read as $HOME followed by
  // "X/a".
  const std::vector<Case> cases{
      {"-", home_ + "/Documents"},
      {"# xdg-user-dirs\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
       home_ + "/Dokumente"},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n", "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", home_ + "/My \"Docs\""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/First\"\nXDG_DOCUMENTS_DIR=\"$HOME/Second\"\n", home_ + "/Second"},
      // Not usable: relative, another variable, unquoted, unclosed.
      {"XDG_DOCUMENTS_DIR=\"relative\"\nXDG_DOCUMENTS_DIR=\"$HOMEX/a\"\nXDG_DOCUMENTS_DIR=$HOME/u\n"
       "XDG_DOCUMENTS_DIR=\"$HOME/open\n",
       home_ + "/Documents"},
  };
  for (const auto& c : cases) {
    std::string file = config_ + "/user-dirs.dirs";
    // The file of the previous row has to go first, or a "-" row would still find it.
    uitest::fs::remove(file);
    if (c.file != "-") uitest::WriteFile(file, c.file);
    // The file changes between rows within one process, so an answer remembered from an earlier
    // call would fail here.
    auto found = NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, true);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], c.expected) << c.file;
  }
  // Without tilde expansion the home part is given back as "~", even though the file spells it
  // $HOME.
  uitest::WriteFile(config_ + "/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(NSSearchPathForDirectoriesInDomains(NSDocumentDirectory, NSUserDomainMask, false),
            std::vector<std::string>{"~/Dokumente"});
}

TEST_F(Folders, ATildeBecomesTheHomeFolder) {
  // User 0 supplies a real account name and home folder for the "~name" row.
  struct passwd* root = ::getpwuid(0);
  ASSERT_TRUE(root);
  // getpwuid may reuse its storage on a later call, so the home is copied here, and the name goes
  // into the table before any path is expanded.
  std::string rootHome = root->pw_dir;
  struct Case {
    std::string path;
    std::string expected;
  };
  // A bare "~" gives the test's private home, while "~name" gives that account's own. An unknown
  // name, or a tilde that is not at the start, leaves the path as it was.
  const std::vector<Case> cases{
      {"~", home_},
      {"~/Documents/Zelnar/Snapshots", home_ + "/Documents/Zelnar/Snapshots"},
      {"~" + std::string(root->pw_name) + "/x", rootHome + "/x"},
      {"~no-such-user-here/x", "~no-such-user-here/x"},
      {"/a/~/b", "/a/~/b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ws::StringByExpandingTildeInPath(c.path), c.expected) << c.path;
}

TEST_F(Folders, FoldersAreMadeWithOrWithoutTheirParents) {
  auto manager = NSFileManager::defaultManager();
  std::string deep = home_ + "/Documents/Zelnar/Snapshots";
  std::string error;
  EXPECT_FALSE(manager->fileExistsAtPath(deep));
  // This has to run before the call that makes the parents: it fails because they are missing, and
  // the message must name the requested path.
  EXPECT_FALSE(manager->createDirectoryAtPath(deep, false, &error));
  EXPECT_NE(error.find(deep), std::string::npos);
  EXPECT_TRUE(manager->createDirectoryAtPath(deep, true, &error)) << error;
  bool isDirectory = false;
  EXPECT_TRUE(manager->fileExistsAtPath(deep, &isDirectory));
  EXPECT_TRUE(isDirectory);
  EXPECT_TRUE(manager->createDirectoryAtPath(deep, true));   // already there
  EXPECT_FALSE(manager->createDirectoryAtPath(deep, false));  // must be new

  uitest::WriteFile(home_ + "/file", "x");
  // isDirectory is still true from the check above, so a false value here proves that the call
  // writes it for plain files too.
  EXPECT_TRUE(manager->fileExistsAtPath(home_ + "/file", &isDirectory));
  EXPECT_FALSE(isDirectory);
  // A plain file in the way is an error even when parents may be made, both as a parent and as the
  // target itself. Only an existing folder counts as already there.
  EXPECT_FALSE(manager->createDirectoryAtPath(home_ + "/file/below", true));
  EXPECT_FALSE(manager->createDirectoryAtPath(home_ + "/file", true));
  EXPECT_FALSE(manager->fileExistsAtPath(""));
}

TEST(ProcessInfo, TheSystemVersionIsTheKernelRelease) {
  struct Case {
    const char* release;
    long major, minor, patch;
  };
  // Parsing stops at the first part that is not a plain number, and the rest stay 0: "3.-2.1"
  // gives 3, 0, 0, so the final 1 is not taken as the patch. Text after the digits is ignored, as
  // in "6.8.0rc1".
  const std::vector<Case> cases{
      {"6.1.0-18-amd64", 6, 1, 0}, {"5.10.197", 5, 10, 197}, {"4.19", 4, 19, 0},
      {"6.8.0rc1", 6, 8, 0},       {"", 0, 0, 0},            {"abc", 0, 0, 0},
      {"3.-2.1", 3, 0, 0},
  };
  for (const auto& c : cases) {
    auto v = ws::ParseOperatingSystemVersion(c.release);
    EXPECT_EQ(v.majorVersion, c.major) << c.release;
    EXPECT_EQ(v.minorVersion, c.minor) << c.release;
    EXPECT_EQ(v.patchVersion, c.patch) << c.release;
  }
  // The running kernel differs between machines, so only a major version above 0, which a failed
  // parse would not give, can be expected.
  EXPECT_GT(NSProcessInfo::processInfo()->operatingSystemVersion().majorVersion, 0);
}

}  // namespace
