// How the three downloads run curl: the exact arguments of each run, that none of them leaves
// https (by its own address or by a redirect), and that a user's ~/.curlrc cannot turn
// certificate checks off.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/connection_workers.hpp"
#include "app/directory.hpp"
#include "app/speed_test.hpp"
#include "app/status_texts.hpp"
#include "https_server.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/thread.hpp"
#include "loopback_tunnel.hpp"
#include "support/loopback.hpp"
#include "test_env.hpp"

namespace kovra::app {
namespace {

namespace fs = std::filesystem;

// find_on_path returns the first executable `name` on PATH, or nothing.
std::optional<fs::path> find_on_path(const std::string& name) {
  // The views below point into the environment's own PATH string, so nothing may change PATH while
  // the loop runs; the path handed back owns its characters.
  const char* path = std::getenv("PATH");
  std::string_view rest = path == nullptr ? "" : path;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    // With "/usr/bin:/bin" the first colon is at 8 and the candidate is /usr/bin/curl. When no
    // colon is left, npos makes substr take the whole rest.
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    // The last element leaves an empty view, which ends the loop. A trailing colon ends it in the
    // same way.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return std::nullopt;
}

// RecordingCurl puts a curl first on PATH that keeps the arguments of each run in a file of
// their own and then hands them to the real curl, so every job still does its download. Only
// such a stand-in can show the arguments themselves.
class RecordingCurl {
 public:
  explicit RecordingCurl(const fs::path& dir) : runs_(dir / "curl-runs") {
    // The real curl must be found before PATH changes below; found afterwards, the script would
    // exec itself without end.
    const std::optional<fs::path> real = find_on_path("curl");
    if (!real) {
      // A constructor cannot use the ASSERT macros, and without curl no case can run, so the whole
      // program stops here.
      std::abort();
    }
    fs::create_directories(runs_);
    fs::create_directories(dir / "bin");
    // mktemp gives each run a file of its own, so runs cannot overwrite each other. Each argument
    // is ended by a zero byte, which no argument can contain, so blanks and newlines inside
    // arguments survive. exec then replaces the shell, so the job sees curl's own output and exit
    // code; 99 shows up only when no file could be made.
    kovra::test::write_file(dir / "bin" / "curl", "#!/bin/sh\nrun=$(mktemp '" + (runs_ / "run.XXXXXX").string() +
                                                      "') || exit 99\nprintf '%s\\0' \"$@\" > \"$run\"\nexec '" +
                                                      real->string() + "' \"$@\"\n");
    // The execute bit is what lets a PATH search run the script.
    fs::permissions(dir / "bin" / "curl", fs::perms::owner_all);
    old_path_ = std::getenv("PATH");
    // The old value stays behind the new folder, because the script still has to find mktemp
    // there. setenv copies the text, so the temporary string may go.
    setenv("PATH", ((dir / "bin").string() + ":" + old_path_).c_str(), 1);
  }
  // A copy would put PATH back when it died, while the first object still relied on the changed
  // one.
  RecordingCurl(const RecordingCurl&) = delete;
  RecordingCurl& operator=(const RecordingCurl&) = delete;
  ~RecordingCurl() { setenv("PATH", old_path_.c_str(), 1); }

  // take_runs returns the arguments (after the program's name) of every run since the last call.
  std::vector<std::vector<std::string>> take_runs() {
    // Folder order is unspecified, so with several files the runs need not come back in the order
    // they were started.
    std::vector<std::vector<std::string>> runs;
    for (const auto& entry : fs::directory_iterator(runs_)) {
      const std::string bytes = kovra::test::read_file(entry.path());
      std::vector<std::string>& args = runs.emplace_back();
      for (size_t at = 0; at < bytes.size();) {
        // The bytes "a\0b\0" give "a" from 0 to 1, then "b" from 2 to 3, and at reaches the size
        // 4. A last piece without its zero byte is taken whole.
        const size_t end = bytes.find('\0', at);
        args.push_back(bytes.substr(at, end - at));
        at = end == std::string::npos ? bytes.size() : end + 1;
      }
      // Removing the file is what keeps this run out of the next call's result.
      fs::remove(entry.path());
    }
    return runs;
  }

 private:
  fs::path runs_;
  std::string old_path_;
};

// PlainHttpServer answers every request on 127.0.0.1 with `body` over plain http and counts the
// connections that reach it: a download held to https never makes one.
class PlainHttpServer {
 public:
  // The response is put together once, with its exact length, before the service that sends it
  // exists; the handler captures this and reads response_ from there.
  explicit PlainHttpServer(const std::string& body)
      : response_("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n\r\n" + body),
        service_([this](UniqueFd fd) { answer(fd.get()); },
                 kovra::test::ServiceOptions{.timeout = std::chrono::seconds(2)}) {}
  uint16_t port() const { return service_.port(); }
  // Connections are counted rather than requests, so a client that connects and then gives up is
  // noticed too.
  int connections() const { return static_cast<int>(service_.accepted()); }

 private:
  void answer(int fd) const {
    // The request head is read first, so the answer never meets an unread request.
    std::string head;
    uint8_t buf[1024];
    // Reading stops at the blank line that ends the head, at 16384 bytes, or when the client
    // closes or an error comes. The answer is sent in each of these cases.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      auto got = recv_some(fd, buf);
      if (!got || got.value() == 0) {
        break;
      }
      head.append(as_text(std::span<const uint8_t>(buf, got.value())));
    }
    (void)write_all(fd, as_bytes(response_));
  }

  // Nothing changes it after construction, so handlers can read it without a lock.
  const std::string response_;
  // Last, so its workers are joined before the response they send is gone.
  kovra::test::LoopbackService service_;
};

// first_id is the first entry of a list, or "" for an empty one.
std::string first_id(const ServerList& list) {
  std::vector<ServerEntry> entries = list.snapshot();
  return entries.empty() ? "" : entries[0].id;
}

// The result is "marker" when the job left the list alone and the first served id when it replaced
// it. The flag has to be taken first, as the worker is the one that clears it.
std::string run_directory_job(const std::string& url) {
  ServerList list(std::vector<ServerEntry>{ServerEntry{"marker", "XX", "Nowhere", "", "", "", std::nullopt, false}});
  BusyFlag busy;
  EXPECT_TRUE(busy.try_start());
  directory_worker(url, list, busy);
  return first_id(list);
}

// The probe runs on the calling thread, so its text is in the mailbox when it returns. An empty
// result means that nothing was delivered, not even the fallback text.
std::string run_exit_probe(uint16_t proxy_port, const std::string& url) {
  ResultMailbox exit_ip;
  exit_ip_probe(exit_ip, proxy_port, url);
  return exit_ip.take().value_or("");
}

// Without a proxy port curl is run with no --proxy argument and goes straight to the address.
std::string run_speed_test(std::optional<uint16_t> proxy_port, const std::string& url) {
  ResultMailbox result;
  BusyFlag busy;
  EXPECT_TRUE(busy.try_start());
  speed_test_worker(result, busy, proxy_port, url);
  return result.take().value_or("");
}

// An id and a country are enough for an entry. There is no host, so the job has nothing to ping.
const std::string SERVED_DIRECTORY = R"({"servers":[{"id":"served","country":"Nowhere"}]})";
const std::string SERVED_TRACE = "ip=203.0.113.5\nloc=NL\n";

TEST(CurlRuns, EachDownloadRunsCurlWithExactlyItsArguments) {
  kovra::test::TempHome home;
  test::HttpsServer server;
  server.put("servers.json", SERVED_DIRECTORY);
  server.put("trace", SERVED_TRACE);
  server.put("down.bin", std::string(200'000, 'k'));
  const uint16_t port = server.start();
  ASSERT_NE(port, 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  test::LoopbackTunnel tunnel;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(tunnel.proxy_port());
  // Declared after home, whose folder holds the script, so PATH is put back while home still
  // exists.
  RecordingCurl curl(home.path());

  // curl skips the user's curlrc only when -q is the very first argument, so the order matters.
  // The "=" in =https replaces the list of allowed protocols instead of adding to it. The body is
  // thrown away and -w prints the figures the job reads, among them the HTTP status, as there is
  // no -f here to turn an error page into a failure.
  const std::vector<std::string> speed_head = {"-q",
                                               "-4",
                                               "-sS",
                                               "--max-time",
                                               "15",
                                               "--proto",
                                               "=https",
                                               "--proto-redir",
                                               "=https",
                                               "-o",
                                               "/dev/null",
                                               "-w",
                                               "%{speed_download} %{time_total} %{http_code}"};
  // The tail ends with "--" and the address; after "--" curl takes nothing as an option, even an
  // address that begins with a dash.
  auto speed_args = [&](std::vector<std::string> tail) {
    std::vector<std::string> args = speed_head;
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  };
  const struct {
    const char* name;
    std::function<std::string()> run;
    // Compared as a prefix, because the speed test's text goes on with measured figures that
    // differ from run to run.
    std::string outcome;
    std::vector<std::string> args;
  } kCases[] = {
      {"directory, its address between blanks",
       [&] { return run_directory_job("  " + base + "/servers.json\n"); },
       "served",
       {"-q", "-fsSL", "--max-time", "6", "--proto", "=https", "--proto-redir", "=https", "--",
        base + "/servers.json"}},
      {"exit address through the local proxy",
       [&] { return run_exit_probe(tunnel.proxy_port(), base + "/trace"); },
       "203.0.113.5 (NL)",
       {"-q", "-fsSL", "--max-time", "7", "--proto", "=https", "--proto-redir", "=https", "--proxy", proxy, "--",
        base + "/trace"}},
      {"speed test, not connected", [&] { return run_speed_test(std::nullopt, base + "/down.bin"); }, "Speed Test PASS",
       speed_args({"--", base + "/down.bin"})},
      {"speed test through the local proxy", [&] { return run_speed_test(tunnel.proxy_port(), base + "/down.bin"); },
       "Speed Test PASS", speed_args({"--proxy", proxy, "--", base + "/down.bin"})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string outcome = c.run();
    // The stand-in changed nothing: the job got what was served.
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
    const std::vector<std::vector<std::string>> runs = curl.take_runs();
    // An assertion that stops the test, because runs[0] below does not exist when curl was never
    // started.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], c.args);
  }
}

// Every address and redirect below leads away from https to a server that would answer; none
// may be fetched. A redirect from https to https is followed, so the fixture can tell.
TEST(CurlRuns, NoDownloadLeavesHttps) {
  kovra::test::TempHome home;
  // The body holds both a trace and a directory, so whichever job fetched it would end with a
  // usable result and fail its case visibly.
  PlainHttpServer plain(SERVED_TRACE + SERVED_DIRECTORY + "\n");
  const std::string plain_base = "http://127.0.0.1:" + std::to_string(plain.port());
  const fs::path local_file = home.path() / "local.txt";
  // The extra 200000 bytes give the speed test something to measure if curl were to read the file.
  kovra::test::write_file(local_file, SERVED_TRACE + SERVED_DIRECTORY + "\n" + std::string(200'000, 'k'));
  const std::string file_url = "file://" + local_file.string();

  test::HttpsServer server;
  // The server starts before anything is put on it, because the redirect targets need its port.
  const uint16_t port = server.start(test::HttpsServer::Serve::WholeResponses);
  ASSERT_NE(port, 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  server.put_response("servers.json", SERVED_DIRECTORY);
  server.put_response("trace", SERVED_TRACE);
  server.put_redirect("to-https-directory", base + "/servers.json");
  server.put_redirect("to-https-trace", base + "/trace");
  server.put_redirect("to-http", plain_base + "/servers.json");
  test::LoopbackTunnel tunnel;
  const uint16_t proxy = tunnel.proxy_port();

  const struct {
    const char* name;
    std::function<std::string()> run;
    // "marker" is the untouched list; the two constants are what the other jobs deliver when
    // nothing could be fetched.
    std::string outcome;
  } kCases[] = {
      {"directory, https redirect to https", [&] { return run_directory_job(base + "/to-https-directory"); }, "served"},
      {"directory, https redirect to http", [&] { return run_directory_job(base + "/to-http"); }, "marker"},
      {"exit address, https redirect to https", [&] { return run_exit_probe(proxy, base + "/to-https-trace"); },
       "203.0.113.5 (NL)"},
      {"exit address, https redirect to http", [&] { return run_exit_probe(proxy, base + "/to-http"); },
       EXIT_IP_FALLBACK},
      {"exit address, an http address", [&] { return run_exit_probe(proxy, plain_base + "/trace"); }, EXIT_IP_FALLBACK},
      {"exit address, a file address", [&] { return run_exit_probe(proxy, file_url); }, EXIT_IP_FALLBACK},
      {"speed test, an http address", [&] { return run_speed_test(std::nullopt, plain_base + "/down.bin"); },
       SPEED_TEST_UNREACHABLE},
      {"speed test through the proxy, an http address", [&] { return run_speed_test(proxy, plain_base + "/down.bin"); },
       SPEED_TEST_UNREACHABLE},
      {"speed test, a file address", [&] { return run_speed_test(std::nullopt, file_url); }, SPEED_TEST_UNREACHABLE},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a connection is blamed on the case that made it.
    const int reached_before = plain.connections();
    EXPECT_EQ(c.run(), c.outcome);
    // The outcome alone would miss a job that did connect and then threw the answer away. For the
    // file address no connection is possible, so there the outcome is the whole proof.
    EXPECT_EQ(plain.connections(), reached_before);
  }
}

TEST(CurlConfig, TheUsersCurlrcCannotTurnOffCertificateChecks) {
  kovra::test::TempHome home;
  // curl looks in these two places before HOME, so either one could hide the .curlrc written below
  // and make the test pass for nothing.
  unsetenv("CURL_HOME");
  unsetenv("XDG_CONFIG_HOME");
  // This is the config file form of -k: if curl read it, the untrusted case would download
  // happily.
  kovra::test::write_file(home.path() / ".curlrc", "insecure\n");

  test::HttpsServer server;
  server.put("servers.json", R"({"servers":[{"id":"a","country":"Nowhere"}]})");
  server.put("trace", "ip=203.0.113.5\nloc=NL\n");
  server.put("down.bin", std::string(200'000, 'k'));
  const uint16_t port = server.start();
  ASSERT_NE(port, 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  // The HTTPS fixture has set the variable by now. The value is copied because the pointer from
  // getenv is of no use after the unsetenv below.
  const std::string trusted_bundle = std::getenv("CURL_CA_BUNDLE");
  test::LoopbackTunnel tunnel;

  const struct {
    const char* name;
    // Both the setting and the expected result of all three downloads. The trusted case shows that
    // server and tunnel work, so the failures in the other one come from the certificate.
    bool trusted;
  } kCases[] = {
      {"the certificate is trusted: every download works", true},
      {"nobody trusts the certificate: the curlrc must not let it through", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.trusted) {
      setenv("CURL_CA_BUNDLE", trusted_bundle.c_str(), 1);
    } else {
      unsetenv("CURL_CA_BUNDLE");
    }

    ServerList list;
    // Called directly rather than through directory_worker, because its return value says whether
    // the list was replaced.
    EXPECT_EQ(refresh_directory(base + "/servers.json", list, [](const IpAddress&) { return true; }), c.trusted);

    ResultMailbox speed;
    BusyFlag busy;
    ASSERT_TRUE(busy.try_start());
    speed_test_worker(speed, busy, std::nullopt, base + "/down.bin");
    const std::string speed_text = speed.take().value_or("");
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the pass mark.
    EXPECT_EQ(speed_text.rfind("Speed Test PASS: ", 0) == 0, c.trusted) << speed_text;

    ResultMailbox exit_ip;
    exit_ip_probe(exit_ip, tunnel.proxy_port(), base + "/trace");
    EXPECT_EQ(exit_ip.take().value_or(""), c.trusted ? "203.0.113.5 (NL)" : EXIT_IP_FALLBACK);
  }
}

}  // namespace
}  // namespace kovra::app
