// Bundles: Info.plist, identifier lookups, executable and resources.
#include <atomic>
#include <fstream>
#include <thread>

#include "TestSupport.h"

using namespace cftest;

namespace {

// A stream does not create directories, so the parents are made first. The temporary stream closes
// at the end of its statement, so the text is in the file before the caller goes on.
void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A null URL becomes the empty string, so a failed lookup can be compared with an expected "" like
// any other result. Callers pass the pointer of a temporary CFPtr, which lives until the whole
// calling expression ends.
std::string Path(CFURLRef url) {
  return url ? cf::ToStdString(CFPtr<CFStringRef>(CFURLCopyFileSystemPath(url, kCFURLPOSIXPathStyle)).get()) : "";
}

// The last argument marks the path as a directory, so the URL does not depend on the directory
// existing or on a trailing slash.
CFPtr<CFURLRef> DirURL(const std::string& path) {
  return CFPtr<CFURLRef>(CFURLCreateWithFileSystemPath(nullptr, Str(path).get(), kCFURLPOSIXPathStyle, true));
}

// Three keys, and the first test asserts exactly that count. The executable name has to match the
// Driver files the tests write, and SampleDepth is compared as the number 24.
const char* kInfo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.example.test.bundle</string>"
    "<key>CFBundleExecutable</key><string>Driver</string>"
    "<key>SampleDepth</key><integer>24</integer>"
    "</dict></plist>";

TEST(CFBundle, ReadsInfoAndFindsExecutableAndResources) {
  TempDir dir;
  const std::string root = dir / "Test.driver";
  WriteFile(root + "/Contents/Info.plist", kInfo);
  WriteFile(root + "/Contents/Linux/Driver", "ELF");
  WriteFile(root + "/Contents/Resources/Versions.plist", "<plist><dict/></plist>");
  WriteFile(root + "/Contents/Resources/Scripts/remove.sh", "#!/bin/sh\n");
  WriteFile(root + "/Contents/Resources/en.lproj/Help.xml", "<help/>");

  // Taken before the first bundle exists and compared after the inner scope has closed, so an
  // object still held by then shows up as a difference.
  const std::size_t before = cf::LiveObjectCount();
  {
    CFPtr<CFBundleRef> bundle(CFBundleCreate(nullptr, DirURL(root).get()));
    ASSERT_TRUE(bundle);
    EXPECT_EQ(CFGetTypeID(bundle.get()), CFBundleGetTypeID());
    EXPECT_EQ(cf::ToStdString(CFBundleGetIdentifier(bundle.get())), "com.example.test.bundle");
    EXPECT_TRUE(CFEqual(CFBundleGetValueForInfoDictionaryKey(bundle.get(), CFSTR("SampleDepth")), Int(24).get()));
    EXPECT_EQ(CFBundleGetValueForInfoDictionaryKey(bundle.get(), CFSTR("Missing")), nullptr);
    EXPECT_EQ(CFDictionaryGetCount(CFBundleGetInfoDictionary(bundle.get())), 3);
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.example.other")), nullptr);

    // The same directory, spelled differently, is the same bundle.
    CFPtr<CFBundleRef> again(CFBundleCreate(nullptr, DirURL(root + "/../Test.driver/").get()));
    EXPECT_EQ(again.get(), bundle.get());
    // The two CFPtrs each own one reference to the same object. A second bundle for the directory
    // would show a count of 1 here.
    EXPECT_EQ(CFGetRetainCount(bundle.get()), 2);

    // The bundle reports its resolved path. The temporary directory may itself be reached through
    // a symbolic link, so the expected paths start from the canonical form, not from root.
    const std::string real = std::filesystem::canonical(root).string();
    EXPECT_EQ(Path(CFPtr<CFURLRef>(CFBundleCopyBundleURL(bundle.get())).get()), real);
    EXPECT_EQ(Path(CFPtr<CFURLRef>(CFBundleCopyExecutableURL(bundle.get())).get()), real + "/Contents/Linux/Driver");
    EXPECT_EQ(Path(CFPtr<CFURLRef>(CFBundleCopyResourcesDirectoryURL(bundle.get())).get()),
              real + "/Contents/Resources");
    // One resource lookup. A null type means that the name already carries its extension, a null
    // subDir means that none is given, and an empty expected path means that nothing may be found.
    struct Case {
      const char* name;
      const char* type;
      const char* subDir;
      std::string expected;
    };
    // A type works with or without its leading dot. Help.xml is found inside en.lproj without
    // naming that directory, while remove.sh is found only when Scripts is named: an ordinary
    // subdirectory is not searched by itself.
    const Case cases[] = {
        {"Versions", "plist", nullptr, real + "/Contents/Resources/Versions.plist"},
        {"Versions.plist", nullptr, nullptr, real + "/Contents/Resources/Versions.plist"},
        {"Versions", ".plist", nullptr, real + "/Contents/Resources/Versions.plist"},
        {"remove", "sh", "Scripts", real + "/Contents/Resources/Scripts/remove.sh"},
        {"Help", "xml", nullptr, real + "/Contents/Resources/en.lproj/Help.xml"},
        {"remove", "sh", nullptr, ""},
        {"Versions", "xml", nullptr, ""},
    };
    for (const Case& c : cases) {
      // The Str temporaries, also those inside the conditionals, live until the end of this full
      // expression, so the pointers stay valid during the call.
      CFPtr<CFURLRef> url(CFBundleCopyResourceURL(bundle.get(), Str(c.name).get(),
                                                  c.type ? Str(c.type).get() : nullptr,
                                                  c.subDir ? Str(c.subDir).get() : nullptr));
      EXPECT_EQ(Path(url.get()), c.expected) << c.name << " " << (c.type ? c.type : "(null)");
    }
  }
  // Released bundles are gone and no longer found.
  EXPECT_EQ(cf::LiveObjectCount(), before);
  EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("com.example.test.bundle")), nullptr);
}

// A bundle found by identifier hands its finder no reference: it stays open
// from then on, however often the others who opened it release it, also
// while they do so on other threads.
TEST(CFBundle, ABundleFoundByIdentifierStaysOpenWhileOthersReleaseIt) {
  TempDir dir;
  const std::string root = dir / "Kept.driver";
  WriteFile(root + "/Contents/Info.plist",
            "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example.kept</string></dict></plist>");
  const CFPtr<CFURLRef> url = DirURL(root);
  std::atomic<bool> done{false};
  // Tells the opening thread that the main thread has found the bundle at least once.
  std::atomic<bool> seen{false};
  std::thread openers([&] {
    // Each round gives up the reference it has just created, so before the first find the bundle
    // may come and go. The loop runs at least 2000 rounds and goes on until seen is set, so done
    // cannot become true before found has a value.
    for (int i = 0; i < 2000 || !seen; ++i) CFRelease(CFBundleCreate(nullptr, url.get()));
    done = true;
  });
  CFBundleRef found = nullptr;
  while (!done) {
    CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR("com.example.kept"));
    // Normal before the first find: the opener may be between a release and the next create.
    if (bundle == nullptr) continue;
    // The first pointer is kept, and later finds have to match it. A different one would mean that
    // the found bundle was dropped and opened anew.
    if (found == nullptr) found = bundle;
    seen = true;
    ASSERT_EQ(bundle, found) << "one bundle for the directory while it is kept";
    ASSERT_EQ(cf::ToStdString(CFBundleGetIdentifier(bundle)), "com.example.kept");
    EXPECT_FALSE(Path(CFPtr<CFURLRef>(CFBundleCopyBundleURL(bundle)).get()).empty());
  }
  openers.join();
  // After the join no opener holds a reference any more, so only the earlier find by identifier
  // can have kept the bundle.
  CFBundleRef later = CFBundleGetBundleWithIdentifier(CFSTR("com.example.kept"));
  ASSERT_NE(later, nullptr) << "every opener released it, and it is still there";
  EXPECT_EQ(later, found);
  EXPECT_EQ(cf::ToStdString(CFBundleGetIdentifier(later)), "com.example.kept");
  // Opening the directory once more has to join the kept bundle, not make a second one beside it.
  CFPtr<CFBundleRef> reopened(CFBundleCreate(nullptr, url.get()));
  EXPECT_EQ(reopened.get(), later);
}

TEST(CFBundle, ExecutableBesideInfoAndMissingPieces) {
  TempDir dir;
  WriteFile(dir / "Flat.app/Contents/Info.plist", kInfo);
  // Here the executable lies directly in Contents, with no platform directory between.
  WriteFile(dir / "Flat.app/Contents/Driver", "ELF");
  CFPtr<CFBundleRef> flat(CFBundleCreate(nullptr, DirURL(dir / "Flat.app").get()));
  ASSERT_TRUE(flat);
  EXPECT_EQ(Path(CFPtr<CFURLRef>(CFBundleCopyExecutableURL(flat.get())).get()),
            std::filesystem::canonical(dir / "Flat.app").string() + "/Contents/Driver");

  WriteFile(dir / "NoExe.app/Contents/Info.plist", kInfo);
  CFPtr<CFBundleRef> noExe(CFBundleCreate(nullptr, DirURL(dir / "NoExe.app").get()));
  ASSERT_TRUE(noExe);
  // Info.plist names Driver but no such file exists. The bundle still opens, and only the
  // executable lookup answers null.
  EXPECT_FALSE(CFPtr<CFURLRef>(CFBundleCopyExecutableURL(noExe.get())));

  WriteFile(dir / "Array.app/Contents/Info.plist", "<plist><array/></plist>");
  WriteFile(dir / "Broken.app/Contents/Info.plist", "<plist><dict>");
  std::filesystem::create_directories(dir / "Empty.app");
  // Four ways to have no usable Info.plist: its root is an array, its XML is cut short, the file
  // is missing, or the whole directory is missing. Each gives no bundle at all.
  for (const char* name : {"Array.app", "Broken.app", "Empty.app", "Absent.app"}) {
    EXPECT_FALSE(CFPtr<CFBundleRef>(CFBundleCreate(nullptr, DirURL(dir / name).get()))) << name;
  }
}

}  // namespace

// The one test in this program that asks for the main bundle: it is read
// once per process, from MARIVANE_MAIN_BUNDLE when that is set.
TEST(CFBundle, MainBundleIsTheOneTheEnvironmentNames) {
  TempDir dir;
  const std::string root = dir / "Main.app";
  WriteFile(root + "/Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>com.example.main</string></dict></plist>");
  ::setenv("MARIVANE_MAIN_BUNDLE", root.c_str(), 1);
  // The variable must be set before this first call, since a later change would not be read. The
  // pointer is not wrapped in a CFPtr because a Get function hands over no reference to release.
  CFBundleRef main = CFBundleGetMainBundle();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(cf::ToStdString(CFBundleGetIdentifier(main)), "com.example.main");
  EXPECT_EQ(CFBundleGetMainBundle(), main);
  EXPECT_EQ(Path(CFPtr<CFURLRef>(CFBundleCopyBundleURL(main)).get()), std::filesystem::canonical(root).string());
  ::unsetenv("MARIVANE_MAIN_BUNDLE");
}
