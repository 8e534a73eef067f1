// The scripted loopback WebSocket fake (tests/fakes/ws_stream.py) run as a
// child process, for the C++ tests of the streams.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace zv::feeds::testing {

// The fake in a child process: started with its scripts, stopped by closing
// its standard input.
class FakeProcess {
 public:
  explicit FakeProcess(const std::string& scripts_json) {
    const std::filesystem::path root = std::filesystem::path(ZORVANE_TEST_DATA_DIR).parent_path().parent_path();
    std::string python = (root / ".venv/bin/python").string();
    if (!std::filesystem::exists(python)) python = "python3";
    const std::string script = (root / "tests/fakes/ws_stream.py").string();
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> args{python, script, scripts_json};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, python.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    out_ = fdopen(out[0], "r");
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    if (const auto line = read_line()) port_ = std::atoi(line->c_str());
  }
  ~FakeProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      // Leaves on its own once its input closes; a stuck one is ended.
      for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (out_) fclose(out_);
  }
  int port() const { return port_; }
  // The next line the fake printed (without its end), nothing at its end.
  std::optional<std::string> read_line() {
    if (!out_) return std::nullopt;
    char buf[512];
    if (!fgets(buf, sizeof buf, out_)) return std::nullopt;
    std::string s(buf);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
};

}  // namespace zv::feeds::testing
