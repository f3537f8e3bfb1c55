// Property-list files: reading, atomic replacement, failures that must
// leave the old file untouched.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "TestSupport.h"

using namespace cftest;

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

CFPtr<CFDictionaryRef> Settings(const std::string& name, int size) {
  CFPtr<CFMutableDictionaryRef> d(
      CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(d.get(), CFSTR("Name"), Str(name).get());
  CFDictionarySetValue(d.get(), CFSTR("Padding"), Str(std::string(static_cast<std::size_t>(size), 'p')).get());
  return CFPtr<CFDictionaryRef>(static_cast<CFDictionaryRef>(CFRetain(d.get())));
}

std::size_t EntriesIn(const std::string& dir) {
  std::size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(PropertyListFile, WritesAndReadsBothFormats) {
  TempDir dir;
  for (CFPropertyListFormat format : {kCFPropertyListXMLFormat_v1_0, kCFPropertyListBinaryFormat_v1_0}) {
    const std::string path = dir / ("settings-" + std::to_string(format) + ".plist");
    CFPtr<CFDictionaryRef> value = Settings("first", 10);
    std::string error;
    ASSERT_TRUE(cf::WritePropertyListFile(path, value.get(), format, &error)) << error;
    CFPtr<CFTypeRef> back(cf::CreatePropertyListFromFile(path, &error));
    ASSERT_TRUE(back) << error;
    EXPECT_TRUE(CFEqual(back.get(), value.get()));
    // Replacing keeps the file's permissions.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_TRUE(cf::WritePropertyListFile(path, Settings("second", 10).get(), format, &error)) << error;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    CFPtr<CFTypeRef> again(cf::CreatePropertyListFromFile(path, &error));
    EXPECT_TRUE(CFEqual(again.get(), Settings("second", 10).get()));
  }
  EXPECT_EQ(EntriesIn(dir.path()), 2u);  // no temporary files left behind
}

TEST(PropertyListFile, ReadErrorsNameTheProblem) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(CFPtr<CFTypeRef>(cf::CreatePropertyListFromFile(dir / "missing.plist", &error)));
  EXPECT_NE(error.find("missing.plist"), std::string::npos);
  std::ofstream(dir / "torn.plist") << "<?xml version=\"1.0\"?><plist><dict><key>a</key>";
  error.clear();
  EXPECT_FALSE(CFPtr<CFTypeRef>(cf::CreatePropertyListFromFile(dir / "torn.plist", &error)));
  EXPECT_NE(error.find("torn.plist"), std::string::npos);
  error.clear();
  EXPECT_FALSE(CFPtr<CFTypeRef>(cf::CreatePropertyListFromFile(dir.path(), &error)));  // a directory
  EXPECT_FALSE(error.empty());
}

TEST(PropertyListFile, FailedWriteLeavesTheOldContent) {
  TempDir dir;
  const std::string path = dir / "state.plist";
  std::string error;
  ASSERT_TRUE(cf::WritePropertyListFile(path, Settings("old", 10).get(), kCFPropertyListXMLFormat_v1_0, &error));
  const std::string before = Slurp(path);

  // A stale temporary file from an earlier crash is no obstacle and the
  // target is never half written.
  std::ofstream(dir / ".state.plist.tmp.AAAAAA") << "<plist><dict>";
  ASSERT_TRUE(cf::WritePropertyListFile(path, Settings("new", 10).get(), kCFPropertyListXMLFormat_v1_0, &error));
  CFPtr<CFTypeRef> now(cf::CreatePropertyListFromFile(path, &error));
  EXPECT_TRUE(CFEqual(now.get(), Settings("new", 10).get()));
  ASSERT_TRUE(cf::WritePropertyListFile(path, Settings("old", 10).get(), kCFPropertyListXMLFormat_v1_0, &error));

  // The disk fills up in the middle of the write (a file-size limit stands
  // in for it): an error, the old file intact, the temporary file gone.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  error.clear();
  const bool written =
      cf::WritePropertyListFile(path, Settings("too big", 100000).get(), kCFPropertyListXMLFormat_v1_0, &error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(written);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(Slurp(path), before);
  EXPECT_EQ(EntriesIn(dir.path()), 2u);  // the target and the stale file only

  // A value that cannot be written never touches the file.
  CFPtr<CFUUIDRef> uuid(CFUUIDCreate(nullptr));
  EXPECT_FALSE(cf::WritePropertyListFile(path, uuid.get(), kCFPropertyListXMLFormat_v1_0, &error));
  EXPECT_EQ(Slurp(path), before);

  // A directory that cannot take new files: an error, the old file stays.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    error.clear();
    EXPECT_FALSE(cf::WritePropertyListFile(path, Settings("new", 10).get(), kCFPropertyListXMLFormat_v1_0, &error));
    EXPECT_FALSE(error.empty());
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(Slurp(path), before);
  }
}

}  // namespace
