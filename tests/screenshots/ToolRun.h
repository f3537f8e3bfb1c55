#pragma once
// The screenshot tool's run that the screenshot tests look at. Under CTest
// the tool draws every scene once, in a test of its own that these tests
// need (MARIVANE_SCREENSHOT_RUN names its folder); a test started by hand
// runs the tool itself.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include "../support/ChildEnvironment.h"

namespace screenshot_tests {

struct ToolRun {
  bool ran = false;  // the tool ran to its end and ended well
  QString pictures;  // the folder it drew into
  QString printed;   // its standard output: one "screenshot PATH" line a picture
};

inline ToolRun RunToolInto(const QString& folder) {
  ToolRun run;
  run.pictures = folder;
  QProcess tool;
  tool.setProgram(MARIVANE_SCREENSHOT_TOOL);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  tool.setProcessEnvironment(env);
  tool.setArguments({folder});
  const pid_t parent = ::getpid();
  tool.setChildProcessModifier([parent] { childenv::EndWithParent(parent); });
  tool.start();
  // Every scene, some with a simulated unit plugged in: minutes under the
  // sanitizers on a busy machine.
  if (!tool.waitForFinished(400000) || tool.exitStatus() != QProcess::NormalExit) return run;
  run.printed = QString::fromUtf8(tool.readAllStandardOutput());
  if (tool.exitCode() != 0) {
    ADD_FAILURE() << tool.readAllStandardError().toStdString();
    return run;
  }
  run.ran = true;
  return run;
}

inline ToolRun TheToolRun() {
  QString shared = qEnvironmentVariable("MARIVANE_SCREENSHOT_RUN");
  if (!shared.isEmpty()) {
    ToolRun run;
    QDir dir(shared);
    run.pictures = dir.filePath("pictures");
    QFile printed(dir.filePath("printed.txt"));
    run.ran = dir.exists("done") && printed.open(QIODevice::ReadOnly);
    if (run.ran) run.printed = QString::fromUtf8(printed.readAll());
    EXPECT_TRUE(run.ran) << "the screenshot tool's run in " << shared.toStdString() << " did not end well";
    return run;
  }
  // Once a process: the tests of one process share the run.
  static QTemporaryDir own;  // kept until the process ends
  static const ToolRun run = RunToolInto(own.path());
  EXPECT_TRUE(run.ran);
  return run;
}

}  // namespace screenshot_tests
