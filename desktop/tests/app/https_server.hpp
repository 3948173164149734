#pragma once
// A real HTTPS endpoint for the curl jobs: `openssl s_server -WWW` on 127.0.0.1 with a port from
// the OS, serving files from a temporary folder under a self-signed certificate that this helper
// makes; or `-HTTP`, where each file is a whole response, so a test can answer with a redirect.
// curl trusts the certificate through CURL_CA_BUNDLE. The server runs under `timeout`, so it ends
// by itself even when a test dies before stopping it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.hpp"

extern char** environ;

namespace kovra::test {

// run_quietly runs argv with its output sent to /dev/null and says whether it exited with 0.
inline bool run_quietly(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  std::vector<char*> argv;
  for (const std::string& a : args) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    return false;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class HttpsServer {
 public:
  HttpsServer() {
    made_cert_ = run_quietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days",
                              "1", "-keyout", "key.pem", "-out", "cert.pem"},
                             dir_.path());
    setenv("CURL_CA_BUNDLE", (dir_.path() / "cert.pem").c_str(), 1);
  }
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;
  ~HttpsServer() { stop(); }

  // put writes a file the server sends for "/name".
  void put(const std::string& name, const std::string& body) { write_file(dir_.path() / name, body); }

  // put_redirect writes a whole response for "/name" that sends the client on to `location`;
  // only a server started with Serve::WholeResponses sends it as such.
  void put_redirect(const std::string& name, const std::string& location) {
    put(name, "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }

  // put_response writes a whole 200 response carrying `body`, for Serve::WholeResponses.
  void put_response(const std::string& name, const std::string& body) {
    put(name,
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  }

  enum class Serve { Bodies, WholeResponses };

  // start runs the server and returns its port, or 0 when it did not come up.
  uint16_t start(Serve serve = Serve::Bodies) {
    if (!made_cert_) {
      return 0;
    }
    // The server's output goes to a file rather than a pipe: it keeps writing after start-up, and
    // a pipe nobody reads would stall or kill it.
    const std::filesystem::path log = dir_.path() / "server.log";
    const char* mode = serve == Serve::Bodies ? "-WWW" : "-HTTP";
    const char* argv[] = {"timeout", "60",       "openssl", "s_server", "-accept", "127.0.0.1:0",
                          "-cert",   "cert.pem", "-key",    "key.pem",  mode,      nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return 0;
    }
    // One line names the address the OS gave: "ACCEPT 127.0.0.1:port".
    const std::string prefix = "ACCEPT 127.0.0.1:";
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(log);
      std::string line;
      while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
          return static_cast<uint16_t>(std::atoi(line.c_str() + prefix.size()));
        }
      }
      usleep(10000);
    }
    return 0;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  TempDir dir_;
  bool made_cert_ = false;
  pid_t pid_ = -1;
};

}  // namespace kovra::test
