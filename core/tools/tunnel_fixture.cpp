// tunnel-fixture runs a tunnel server, or a local proxy in front of one, on 127.0.0.1 for tests
// and manual checks from outside the process.
//
//   tunnel-fixture [--port N] [--secret HEX] [--psk HEX] [--allow-private | --no-allow-private]
//                  [--fallback HOST:PORT]
//     prints "kovra://127.0.0.1:PORT?pub=...&psk=..." as its first line;
//   tunnel-fixture --client 'kovra://...' --listen 127.0.0.1:PORT
//     prints "listening 127.0.0.1:PORT" as its first line.
//
// Either runs until standard input closes or SIGTERM (or SIGINT) arrives.

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/crypto/random.hpp"
#include "kovra/crypto/secret.hpp"
#include "kovra/crypto/x25519.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/tunnel/client/local_proxy.hpp"
#include "kovra/tunnel/server/tunnel_server.hpp"
#include "kovra/uri/access_key.hpp"

namespace {

using namespace kovra;

// After parse_options, client and listen are either both set or both empty, and client decides the
// mode. Without a port the system picks one, and a key left out is made at random.
struct Options {
  std::optional<uint16_t> port;
  std::optional<std::string> secret_hex;
  std::optional<std::string> psk_hex;
  bool allow_private = true;
  std::optional<std::string> fallback;
  std::optional<std::string> client;
  std::optional<std::string> listen;
};

// Ends the process with status 2. Since it never returns, callers can use a value right after the
// check that led here.
[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "tunnel-fixture: %s\n", why);
  std::fprintf(stderr,
               "usage: tunnel-fixture [--port N] [--secret HEX] [--psk HEX] [--allow-private|--no-allow-private] "
               "[--fallback HOST:PORT]\n"
               "       tunnel-fixture --client 'kovra://...' --listen 127.0.0.1:PORT\n");
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the argument after the current option and moves i onto it, so that the loop's own
    // increment then passes it. With "--port 80" at indexes 1 and 2, i becomes 2 here and parsing
    // goes on at 3.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage("missing value");
      }
      return argv[++i];
    };
    if (arg == "--port") {
      auto port = parse_port(value());
      if (!port) {
        usage("bad port");
      }
      o.port = *port;
    } else if (arg == "--secret") {
      o.secret_hex = value();
    } else if (arg == "--psk") {
      o.psk_hex = value();
    } else if (arg == "--allow-private") {
      o.allow_private = true;
    } else if (arg == "--no-allow-private") {
      o.allow_private = false;
    } else if (arg == "--fallback") {
      o.fallback = value();
    } else if (arg == "--client") {
      o.client = value();
    } else if (arg == "--listen") {
      o.listen = value();
    } else {
      usage("unknown option");
    }
  }
  // Comparing the two presence flags catches either option given alone, which lets run_client
  // dereference both without a check.
  if (o.client.has_value() != o.listen.has_value()) {
    usage("--client and --listen go together");
  }
  return o;
}

// Only a missing option gives a random key. Text that does not decode ends the program, so a
// mistyped key is never silently replaced by a random one.
Secret<32> key_from(const std::optional<std::string>& hex) {
  Secret<32> key;
  if (!hex) {
    random_bytes(key.bytes());
    return key;
  }
  auto decoded = decode_hex_key(*hex);
  if (!decoded) {
    usage("a key must be 64 hex digits");
  }
  return std::move(*decoded);
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // The high half goes first: 0xAF gives 10 and then 15, written as "af".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// wait_for_end blocks until standard input reaches its end or a termination signal arrives.
// The signals were blocked in every thread before any was started, so only this wait sees them.
void wait_for_end(int signal_fd) {
  std::array<char, 256> sink{};
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    // A failed poll, for instance one interrupted by a signal handler, leaves nothing to examine
    // in revents, so the wait starts over.
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    if (fds[1].revents != 0) {
      return;
    }
    if (fds[0].revents != 0) {
      // Input is read only to be thrown away, because unread bytes would make every poll return at
      // once. Zero is the end of input, and a read error ends the wait too.
      const ssize_t n = ::read(STDIN_FILENO, sink.data(), sink.size());
      if (n <= 0) {
        return;
      }
    }
  }
}

// Runs the server on a second thread while this one waits for the end. The listener is bound
// before the key line is printed, so whoever reads that line can connect straight away.
int run_server(const Options& o, int signal_fd) {
  Secret<32> secret = key_from(o.secret_hex);
  Secret<32> psk = key_from(o.psk_hex);
  std::array<uint8_t, 32> public_key{};
  x25519::public_key(secret.bytes(), public_key);

  auto listener = bind_loopback(o.port.value_or(0));
  if (!listener) {
    std::fprintf(stderr, "tunnel-fixture: cannot listen: %s\n", listener.error().display_text().c_str());
    return 1;
  }
  // Read back from the socket, since a requested port of 0 is replaced by the one the system
  // chose.
  const uint16_t port = local_address(listener->get())->port();

  auto config = std::make_shared<ServerConfig>();
  config->fallback = o.fallback;
  config->allow_private_destinations = o.allow_private;
  std::vector<UserRecord> users;
  users.emplace_back("fixture", psk.bytes(), 0, 0);
  config->users = std::make_shared<UserStore>(std::move(users));
  // Kept in a local as well as in the config, because the server thread moves the config's
  // contents away and the stop request below still needs the signal.
  auto stop = std::make_shared<StopSignal>();
  config->stop = stop;
  // The secret is given up only here, after the public key has been derived from it.
  config->server_secret = std::move(secret);
  config->listener = std::move(*listener);

  std::printf("kovra://127.0.0.1:%u?pub=%s&psk=%s\n", port, to_hex(public_key).c_str(), to_hex(psk.bytes()).c_str());
  // Output to a pipe is normally held in a buffer, so without the flush a test waiting for the
  // first line could wait until the process exits.
  std::fflush(stdout);

  JoinableThread server([config] { (void)run_tunnel_server(std::move(*config)); });
  wait_for_end(signal_fd);
  // The request has to come before the join, which waits for the server thread to finish.
  stop->request_stop();
  server.join();
  return 0;
}

// Runs the local proxy with the same start, wait and stop order as run_server. A key that does not
// parse returns 2, like a usage error, while a failed bind returns 1.
int run_client(const Options& o, int signal_fd) {
  auto key = parse_access_key(*o.client);
  if (!key) {
    std::fprintf(stderr, "tunnel-fixture: Invalid key: %s\n", key.error().display_text().c_str());
    return 2;
  }
  auto address = resolve_host_port(*o.listen);
  if (!address || address->empty()) {
    usage("--listen wants HOST:PORT");
  }
  auto listener = bind_listener(address->front());
  if (!listener) {
    std::fprintf(stderr, "tunnel-fixture: cannot listen: %s\n", listener.error().display_text().c_str());
    return 1;
  }
  const SocketAddress bound = *local_address(listener->get());

  auto target = std::make_shared<ProxyTarget>();
  target->server = key->server;
  std::copy(key->server_public_key.bytes().begin(), key->server_public_key.bytes().end(),
            target->server_public_key.begin());
  // The target is filled before the parsed key is handed to drop_access_key, as nothing may be
  // read from it after that move.
  target->psk = Secret<32>(key->psk.bytes());
  drop_access_key(std::move(*key));

  auto stop = std::make_shared<StopSignal>();
  auto counters = new_traffic_counters();
  std::printf("listening %s\n", bound.to_text().c_str());
  std::fflush(stdout);

  // A lambda's captures are const by default, so the descriptor is held through a shared pointer,
  // which still lets the thread move it out.
  auto fd = std::make_shared<UniqueFd>(std::move(*listener));
  JoinableThread proxy([fd, target, stop, counters] { run_local_proxy_task(std::move(*fd), *target, stop, counters); });
  wait_for_end(signal_fd);
  stop->request_stop();
  proxy.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  // Left unblocked, either signal would end the process by its default action, before the stop and
  // join could run. A signalfd also needs its signals blocked to receive them.
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  const int signal_fd = signalfd(-1, &ending, SFD_CLOEXEC);
  if (signal_fd < 0) {
    std::perror("tunnel-fixture: signalfd");
    return 1;
  }
  return options.client ? run_client(options, signal_fd) : run_server(options, signal_fd);
}
