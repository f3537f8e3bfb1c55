#pragma once
// Private folders and environment for each test, and child processes whose
// output the tests wait on.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/ChildEnvironment.h"
#include "../support/OrphanReaper.h"

namespace uitest {

namespace fs = std::filesystem;

inline std::string MakeTempDir(const char* prefix = "ui-services-") {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  char* dir = ::mkdtemp(pattern.data());
  return dir ? std::string(dir) : std::string();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, mode);
}

// Sets environment variables for the scope and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A test with its own config, runtime and home folders in the environment.
class PrivateFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir();
    ASSERT_FALSE(root_.empty());
    config_ = root_ + "/config";
    runtime_ = root_ + "/runtime";
    home_ = root_ + "/home";
    for (const auto& dir : {config_, runtime_, home_}) fs::create_directories(dir);
    fs::permissions(runtime_, fs::perms::owner_all);
    env_.set("XDG_CONFIG_HOME", config_);
    env_.set("XDG_RUNTIME_DIR", runtime_);
    env_.set("HOME", home_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto& entry : fs::recursive_directory_iterator(root_, ec)) {
      if (entry.is_directory(ec)) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }

  std::string root_, config_, runtime_, home_;
  ScopedEnv env_;
};

// A child process with its standard input, output and error on pipes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    joinReaders();
  }

  // argv[0] is the program's path; `directory` is its working folder when
  // given; `env` adds to the inherited environment. A process started
  // before by this object ends first (killed when it still runs), with its
  // readers: output and errors are then the new process's alone.
  bool start(const std::vector<std::string>& argv, const std::string& directory = {},
             const std::map<std::string, std::string>& env = {}) {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    joinReaders();
    {
      std::lock_guard lock(mutex_);
      out_.clear();
      err_.clear();
      outEnded_ = false;
      readersEnded_ = 0;
    }
    status_ = -1;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = argv;
    std::vector<char*> cargv = childenv::NullTerminated(args);
    std::vector<std::string> settings;
    for (const auto& [name, value] : env) settings.push_back(name + "=" + value);
    std::vector<std::string> environment = childenv::InheritedWith(settings);
    std::vector<char*> cenv = childenv::NullTerminated(environment);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      childenv::EndWithParent(parent);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (!directory.empty() && ::chdir(directory.c_str()) != 0) ::_exit(126);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    if (pid_ < 0) return false;
    stop_ = std::make_unique<orphans::ReaderStop>();
    readers_.emplace_back([this, fd = out[0]] { read(fd, &out_); });
    readers_.emplace_back([this, fd = err[0]] { read(fd, &err_); });
    return true;
  }

  // Waits (real time, bounded) until standard output holds `text`.
  bool waitForOutput(const std::string& text, int timeoutMs = 20000) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                      [&] { return out_.find(text) != std::string::npos || outEnded_; });
    return out_.find(text) != std::string::npos;
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::string errors() {
    std::lock_guard lock(mutex_);
    return err_;
  }
  // Writes to the child's standard input; false once it is closed.
  bool send(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(stdin_, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }
  void closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // The exit status (or 128 + signal); the output is complete afterwards.
  int wait() {
    closeStdin();
    if (pid_ <= 0) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    joinReaders();
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  void kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  pid_t pid() const { return pid_; }

 private:
  void read(int fd, std::string* sink) {
    stop_->read(fd, [&](const char* data, std::size_t size) {
      std::lock_guard lock(mutex_);
      sink->append(data, size);
      changed_.notify_all();
    });
    {
      std::lock_guard lock(mutex_);
      if (sink == &out_) outEnded_ = true;
      ++readersEnded_;
      changed_.notify_all();
    }
    ::close(fd);
  }
  // Once the child ended: its pipes reach their end, or a process it left
  // behind holds them open and the readers stop after a grace time.
  void joinReaders() {
    if (!readers_.empty()) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, orphans::kPipeGrace, [&] { return readersEnded_ == readers_.size(); });
      }
      stop_->stop();
    }
    for (auto& t : readers_) {
      if (t.joinable()) t.join();
    }
    readers_.clear();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = -1;
  std::unique_ptr<orphans::ReaderStop> stop_;
  std::vector<std::thread> readers_;
  std::size_t readersEnded_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool outEnded_ = false;
};

// Runs a program to its end; answers its exit status and collects what it
// wrote to standard output and error.
inline int Run(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::map<std::string, std::string>& env = {}, const std::string& directory = {}) {
  Child child;
  if (!child.start(argv, directory, env)) return -1;
  int status = child.wait();
  if (output) *output = child.output() + child.errors();
  return status;
}

}  // namespace uitest
