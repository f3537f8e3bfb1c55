// The control application's desktop entry and its snapshot file type.
#include "ServicesTestSupport.h"

namespace {

constexpr char kLinuxDir[] = MARIVANE_CONTROL_LINUX_DIR;

// The entry as an install under /opt/marivane makes it from its template.
TEST(DesktopFiles, TheDesktopEntryValidatesAndOpensSnapshots) {
  std::string text = uitest::ReadFile(std::string(kLinuxDir) + "/marivane-control.desktop.in");
  const std::string placeholder = "@MARIVANE_INSTALL_PREFIX@";
  // Each pass searches again from the start, so the template may hold the placeholder more than
  // once. The loop ends because the replacement text does not contain the placeholder.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder))
    text.replace(at, placeholder.size(), "/opt/marivane");
  std::string root = uitest::MakeTempDir();
  std::string entry = root + "/marivane-control.desktop";
  uitest::WriteFile(entry, text);
  std::string output;
  // The validator can print warnings and still exit with 0, so the output must be empty as well.
  EXPECT_EQ(uitest::Run({"/usr/bin/desktop-file-validate", entry}, &output), 0) << output;
  EXPECT_EQ(output, "");
  // The newlines on both sides pin the whole line, so extra text before or after it fails the
  // test. %F lets a launcher pass several files as separate arguments.
  EXPECT_NE(text.find("\nExec=/opt/marivane/bin/marivane-control %F\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=application/x-marivane-snapshot;\n"), std::string::npos) << text;
  uitest::fs::remove_all(root);
}

TEST(DesktopFiles, TheMimePackageMapsKestoFilesToSnapshots) {
  std::string root = uitest::MakeTempDir();
  std::string mime = root + "/mime";
  // update-mime-database reads the XML files under packages and writes its results beside that
  // folder, so the test gives it a tree of its own.
  uitest::fs::create_directories(mime + "/packages");
  uitest::fs::copy_file(std::string(kLinuxDir) + "/marivane-snapshot.xml", mime + "/packages/marivane-snapshot.xml");
  std::string output;
  EXPECT_EQ(uitest::Run({"/usr/bin/update-mime-database", mime}, &output), 0) << output;
  std::string globs = uitest::ReadFile(mime + "/globs2");
  // A globs2 line has the form weight:type:pattern. The search starts at the colon after the
  // weight, which leaves the weight free.
  EXPECT_NE(globs.find(":application/x-marivane-snapshot:*.kesto\n"), std::string::npos) << globs;
  std::string type = uitest::ReadFile(mime + "/application/x-marivane-snapshot.xml");
  EXPECT_NE(type.find("<glob pattern=\"*.kesto\"/>"), std::string::npos) << type;
  uitest::fs::remove_all(root);
}

}  // namespace
