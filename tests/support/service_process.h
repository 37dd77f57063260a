// Runs the real parcelry binary for end-to-end tests: a fresh directory with a
// config.yaml (free loopback port, test API key, admin credentials, an upload
// directory), the process started with -config, its standard output and error captured
// in files, and a stop by signal with the exit status. The destructor kills a process
// that is still running.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_client.h"
#include "support/temp_dir.h"

namespace parcelry::testing {

inline constexpr const char* kTestAPIKey = "test-api-key-0123456789abcdef";
inline constexpr const char* kTestAdminUser = "admin-test";
inline constexpr const char* kTestAdminPassword = "secret-password-1";

// A port that was free a moment ago (bound to 0 and released).
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

class ServiceProcess {
 public:
  struct Options {
    // Written as config.yaml unless empty; "%PORT%" and "%UPLOADS%" are replaced.
    std::string configText = "server:\n  port: %PORT%\n  server_id: test-node\n"
                             "auth:\n  api_key: " +
                             std::string(kTestAPIKey) + "\n  admin_username: " + kTestAdminUser +
                             "\n  admin_password: " + kTestAdminPassword +
                             "\nstorage:\n  upload_dir: %UPLOADS%\nlog:\n  level: info\n";
    std::string configName = "config.yaml";
    std::optional<std::vector<std::string>> args;  // default: -config <dir>/<configName>
    std::map<std::string, std::string> env;        // added to the inherited environment
    bool waitUntilServing = true;
    rlim_t maxOpenFiles = 0;  // RLIMIT_NOFILE of the service; 0 keeps it
    // RLIMIT_NPROC of the service; 0 keeps it. Root is not held to it, so a nonzero
    // `runAsUid` starts the service as that user (the directory is handed to it; the
    // caller must be root and the binary reachable by that user).
    rlim_t maxProcesses = 0;
    uid_t runAsUid = 0;
    std::string binary = PARCELRY_BINARY;
  };

  ServiceProcess() : ServiceProcess(Options{}) {}
  explicit ServiceProcess(Options options) : options_(std::move(options)), port_(FreePort()) {
    uploads_ = dir_ / "uploads";
    configPath_ = dir_ / options_.configName;
    if (!options_.configText.empty()) {
      std::string text = options_.configText;
      replaceAll(text, "%PORT%", std::to_string(port_));
      replaceAll(text, "%UPLOADS%", uploads_);
      dir_.Write(options_.configName, text);
    }
    if (!options_.args) options_.args = std::vector<std::string>{"-config", configPath_};
    Start();
  }

  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Start() {
    std::string out = dir_ / "stdout.txt";
    std::string err = dir_ / "stderr.txt";
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(126);  // as when the setup below fails
      for (const auto& [k, v] : options_.env) ::setenv(k.c_str(), v.c_str(), 1);
      if (options_.maxOpenFiles > 0) {
        rlimit limit{options_.maxOpenFiles, options_.maxOpenFiles};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (options_.runAsUid != 0) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
          (void)!::chown(entry.path().c_str(), options_.runAsUid, options_.runAsUid);
        }
        (void)!::chown(dir_.path().c_str(), options_.runAsUid, options_.runAsUid);
        (void)!::fchown(o, options_.runAsUid, options_.runAsUid);
        (void)!::fchown(e, options_.runAsUid, options_.runAsUid);
        if (::setgroups(0, nullptr) != 0 || ::setgid(options_.runAsUid) != 0 || ::setuid(options_.runAsUid) != 0) {
          ::_exit(126);
        }
      }
      if (options_.maxProcesses > 0) {
        rlimit limit{options_.maxProcesses, options_.maxProcesses};
        ::setrlimit(RLIMIT_NPROC, &limit);
      }
      std::vector<char*> argv;
      std::string binary = options_.binary;
      argv.push_back(binary.data());
      for (auto& a : *options_.args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      ::_exit(127);
    }
    if (options_.waitUntilServing) WaitServing();
  }

  // Waits until the port accepts connections (or the process ended); true when serving.
  bool WaitServing() {
    for (int i = 0; i < 200; ++i) {
      if (Exited()) return false;
      RawClient probe(port_);
      if (probe.connected()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Whether the process has ended (reaps it and keeps its status).
  bool Exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    return false;
  }

  // Waits up to `timeout` for the process to end; its exit status, or nullopt.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!Exited()) {
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const TempDir& dir() const { return dir_; }
  const std::string& uploads() const { return uploads_; }
  const std::string& configPath() const { return configPath_; }
  std::string Stdout() const { return readFile(dir_ / "stdout.txt"); }
  std::string Stderr() const { return readFile(dir_ / "stderr.txt"); }
  // The standard error lines (log records and plain start-up messages).
  std::vector<std::string> StderrLines() const {
    std::vector<std::string> lines;
    std::istringstream in(Stderr());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // One request on a fresh connection; the answer, or nullopt when none came.
  std::optional<RawResponse> Request(const std::string& raw) const {
    RawClient client(port_);
    if (!client.connected() || !client.Send(raw)) return std::nullopt;
    return client.ReadResponse(raw.starts_with("HEAD "));
  }

 private:
  static void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
      text.replace(pos, from.size(), to);
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Options options_;
  TempDir dir_;
  uint16_t port_;
  std::string uploads_;
  std::string configPath_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace parcelry::testing
