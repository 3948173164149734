// tunnel_bench measures the whole client path on loopback: a local program talks SOCKS5 to the
// local proxy, which tunnels to the tunnel server, which dials a sink/source service. It reports
// one stream's download and upload rate, 8 and 64 parallel streams, the setup latency of new
// streams, the single-core ChaCha20-Poly1305 seal rate as the yardstick for every figure, and
// the resident memory that 1,000 idle streams add.
//
//   tunnel_bench            run the measurements
//   tunnel_bench --serve    print the proxy port, the sink port and the access key, then wait
//                           until standard input closes
//
// Sink/source protocol (after the SOCKS5 exchange): 'D' + u64 n: the service sends n bytes;
// 'U' + u64 n: the client sends n bytes and the service answers one byte once it has them all.

#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kovra/crypto/random.hpp"
#include "kovra/crypto/x25519.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/tunnel/client/local_proxy.hpp"
#include "kovra/tunnel/server/tunnel_server.hpp"

namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;

constexpr size_t CHUNK_LEN = 64 * 1024;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

uint64_t read_u64(const std::array<uint8_t, 9>& cmd) {
  uint64_t n = 0;
  for (int i = 1; i < 9; ++i) {
    n = (n << 8) | cmd[i];
  }
  return n;
}

void serve_sink_connection(UniqueFd fd) {
  std::array<uint8_t, 9> cmd{};
  if (!read_exact(fd.get(), cmd)) {
    return;
  }
  uint64_t n = read_u64(cmd);
  std::vector<uint8_t> buf(CHUNK_LEN, 0x5A);
  if (cmd[0] == 'D') {
    while (n > 0) {
      const size_t len = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
      if (!write_all(fd.get(), std::span<const uint8_t>(buf.data(), len))) {
        return;
      }
      n -= len;
    }
  } else if (cmd[0] == 'U') {
    while (n > 0) {
      auto got =
          recv_some(fd.get(), std::span<uint8_t>(buf.data(), static_cast<size_t>(std::min<uint64_t>(n, buf.size()))));
      if (!got || *got == 0) {
        return;
      }
      n -= *got;
    }
    const uint8_t ack = 1;
    (void)write_all(fd.get(), std::span<const uint8_t>(&ack, 1));
  }
  // Wait for the client to close first, so the measured stream ends cleanly.
  uint8_t b;
  (void)recv_some(fd.get(), std::span<uint8_t>(&b, 1));
}

// Rig is the server, the proxy and the sink, each on its own thread, for the process's life.
struct Rig {
  uint16_t proxy_port = 0;
  uint16_t sink_port = 0;
  std::string access_key;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  std::shared_ptr<TrafficCounters> counters = new_traffic_counters();

  Rig() {
    std::array<uint8_t, 32> secret{}, public_key{}, psk{};
    random_bytes(secret);
    random_bytes(psk);
    x25519::public_key(secret, public_key);

    auto server_listener = bind_loopback();
    const uint16_t server_port = local_address(server_listener->get())->port();
    auto config = std::make_shared<ServerConfig>();
    config->allow_private_destinations = true;
    std::vector<UserRecord> users;
    users.emplace_back("bench", std::span<const uint8_t, 32>(psk), 0, 0);
    config->users = std::make_shared<UserStore>(std::move(users));
    config->max_streams_per_user = 4096;  // the idle-stream figure holds 1,000 streams of one user
    config->stop = stop;
    config->server_secret = Secret<32>(std::span<const uint8_t, 32>(secret));
    config->listener = std::move(*server_listener);
    spawn_detached([config] { (void)run_tunnel_server(std::move(*config)); });

    auto proxy_listener = bind_loopback();
    proxy_port = local_address(proxy_listener->get())->port();
    auto target = std::make_shared<ProxyTarget>();
    target->server = "127.0.0.1:" + std::to_string(server_port);
    target->server_public_key = public_key;
    target->psk = Secret<32>(std::span<const uint8_t, 32>(psk));
    auto fd = std::make_shared<UniqueFd>(std::move(*proxy_listener));
    auto stop_copy = stop;
    auto counters_copy = counters;
    spawn_detached([fd, target, stop_copy, counters_copy] {
      run_local_proxy_task(std::move(*fd), *target, stop_copy, counters_copy);
    });

    auto sink_listener = bind_loopback();
    sink_port = local_address(sink_listener->get())->port();
    auto sink = std::make_shared<UniqueFd>(std::move(*sink_listener));
    spawn_detached([sink] {
      for (;;) {
        auto a = accept_connection(sink->get());
        if (!a) {
          return;
        }
        auto conn = std::make_shared<UniqueFd>(std::move(a->fd));
        spawn_detached([conn] { serve_sink_connection(std::move(*conn)); });
      }
    });

    auto hex = [](const std::array<uint8_t, 32>& k) {
      std::string s;
      char b[3];
      for (uint8_t c : k) {
        std::snprintf(b, sizeof b, "%02x", c);
        s += b;
      }
      return s;
    };
    access_key = "kovra://127.0.0.1:" + std::to_string(server_port) + "?pub=" + hex(public_key) + "&psk=" + hex(psk);
  }
};

// open_stream connects to the proxy and runs SOCKS5 CONNECT to the sink. `setup` receives the
// time from sending the CONNECT request to reading the success reply.
UniqueFd open_stream(const Rig& rig, double* setup = nullptr) {
  auto fd = connect_with_timeout(*SocketAddress::from_ip_literal("127.0.0.1", rig.proxy_port), std::chrono::seconds(5));
  if (!fd) {
    return UniqueFd();
  }
  set_recv_timeout(fd->get(), std::chrono::seconds(30));
  std::array<uint8_t, 3> greeting{5, 1, 0};
  std::array<uint8_t, 2> choice{};
  if (!write_all(fd->get(), greeting) || !read_exact(fd->get(), choice) || choice[1] != 0) {
    return UniqueFd();
  }
  std::array<uint8_t, 10> request{
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(rig.sink_port >> 8), static_cast<uint8_t>(rig.sink_port)};
  std::array<uint8_t, 10> reply{};
  const auto start = Clock::now();
  if (!write_all(fd->get(), request) || !read_exact(fd->get(), reply) || reply[1] != 0) {
    return UniqueFd();
  }
  if (setup) {
    *setup = seconds_since(start);
  }
  return std::move(*fd);
}

bool send_command(int fd, char op, uint64_t n) {
  std::array<uint8_t, 9> cmd{};
  cmd[0] = static_cast<uint8_t>(op);
  for (int i = 0; i < 8; ++i) {
    cmd[8 - i] = static_cast<uint8_t>(n >> (8 * i));
  }
  return write_all(fd, cmd).ok();
}

bool download(const Rig& rig, uint64_t n) {
  UniqueFd fd = open_stream(rig);
  if (!fd.valid() || !send_command(fd.get(), 'D', n)) {
    return false;
  }
  std::vector<uint8_t> buf(CHUNK_LEN);
  while (n > 0) {
    auto got = recv_some(fd.get(), buf);
    if (!got || *got == 0) {
      return false;
    }
    n -= std::min<uint64_t>(n, *got);
  }
  return true;
}

bool upload(const Rig& rig, uint64_t n) {
  UniqueFd fd = open_stream(rig);
  if (!fd.valid() || !send_command(fd.get(), 'U', n)) {
    return false;
  }
  std::vector<uint8_t> buf(CHUNK_LEN, 0xA5);
  while (n > 0) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    if (!write_all(fd.get(), std::span<const uint8_t>(buf.data(), len))) {
      return false;
    }
    n -= len;
  }
  uint8_t ack = 0;
  return read_exact(fd.get(), std::span<uint8_t>(&ack, 1)).ok();
}

// streams_rate runs `count` transfers at once and returns the total in MB/s (10^6 bytes).
double streams_rate(const Rig& rig, int count, uint64_t per_stream, bool down) {
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  {
    std::vector<JoinableThread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&] {
        if (!(down ? download(rig, per_stream) : upload(rig, per_stream))) {
          failures += 1;
        }
      });
    }
  }
  const double s = seconds_since(start);
  if (failures.load() != 0) {
    std::fprintf(stderr, "tunnel_bench: %d of %d streams failed\n", failures.load(), count);
  }
  return static_cast<double>(per_stream) * count / s / 1e6;
}

// seal_rate is libsodium's single-core ChaCha20-Poly1305 rate on 16,384-byte buffers, in MB/s.
double seal_rate() {
  std::vector<uint8_t> buf(16384, 0x11);
  std::array<uint8_t, crypto_aead_chacha20poly1305_IETF_KEYBYTES> key{};
  std::array<uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce{};
  std::array<uint8_t, crypto_aead_chacha20poly1305_IETF_ABYTES> tag{};
  std::array<uint8_t, 5> aad{0x17, 0x03, 0x03, 0x40, 0x11};
  random_bytes(key);
  uint64_t sealed = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < 1.0) {
    for (int i = 0; i < 256; ++i) {
      nonce[0] = static_cast<uint8_t>(i);
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), tag.data(), nullptr, buf.data(), buf.size(),
                                                         aad.data(), aad.size(), nullptr, nonce.data(), key.data());
      sealed += buf.size();
    }
  }
  return static_cast<double>(sealed) / seconds_since(start) / 1e6;
}

void setup_latency(const Rig& rig, int count) {
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    double setup = 0;
    UniqueFd fd = open_stream(rig, &setup);
    if (!fd.valid()) {
      std::fprintf(stderr, "tunnel_bench: stream %d failed to open\n", i);
      continue;
    }
    samples.push_back(setup * 1e3);
  }
  if (samples.empty()) {
    return;
  }
  std::sort(samples.begin(), samples.end());
  const double median = samples[samples.size() / 2];
  const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  std::printf("new-stream setup (SOCKS5 CONNECT sent -> success read), %zu streams: median %.3f ms, p99 %.3f ms\n",
              samples.size(), median, p99);
}

// resident_kib is VmRSS of this process.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

// idle_streams_memory opens `count` streams and leaves them idle. The process holds both ends
// (local proxy and tunnel server) and the sink, so the growth per stream is both sides together
// plus one sink thread.
void idle_streams_memory(const Rig& rig, int count) {
  // Ten descriptors per stream across the rig.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  std::vector<UniqueFd> streams;
  streams.reserve(static_cast<size_t>(count));
  // One stream first, so the growth counts streams beyond the first.
  streams.push_back(open_stream(rig));
  usleep(100'000);
  const long before = resident_kib();
  for (int i = 1; i < count; ++i) {
    UniqueFd fd = open_stream(rig);
    if (!fd.valid()) {
      std::fprintf(stderr, "tunnel_bench: idle stream %d failed to open\n", i);
      break;
    }
    streams.push_back(std::move(fd));
  }
  // The relays' pump threads start just after each reply: let them all reach their receive.
  usleep(300'000);
  const long after = resident_kib();
  const double per_stream = static_cast<double>(after - before) / static_cast<double>(streams.size() - 1);
  std::printf("%zu idle streams: resident %.1f MB in all (%.1f MB before), %.1f KiB per stream beyond the first "
              "(proxy + server + sink)\n",
              streams.size(), static_cast<double>(after) / 1024.0, static_cast<double>(before) / 1024.0, per_stream);
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    return 1;
  }
  Rig rig;
  if (argc > 1 && std::string(argv[1]) == "--serve") {
    std::printf("proxy 127.0.0.1:%u\nsink 127.0.0.1:%u\nkey %s\n", rig.proxy_port, rig.sink_port,
                rig.access_key.c_str());
    std::fflush(stdout);
    char sink[256];
    while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
    }
    return 0;
  }

  const double seal = seal_rate();
  std::printf("libsodium ChaCha20-Poly1305 seal, one core, 16384-byte buffers: %.0f MB/s\n", seal);
  auto report = [seal](const char* what, double rate) {
    std::printf("%-34s %8.0f MB/s  (%.2f x seal rate)\n", what, rate, rate / seal);
  };
  (void)streams_rate(rig, 1, 16 << 20, true);  // warm-up
  report("1 stream download", streams_rate(rig, 1, 512ull << 20, true));
  report("1 stream upload", streams_rate(rig, 1, 512ull << 20, false));
  report("8 streams download", streams_rate(rig, 8, 128ull << 20, true));
  report("8 streams upload", streams_rate(rig, 8, 128ull << 20, false));
  report("64 streams download", streams_rate(rig, 64, 16ull << 20, true));
  report("64 streams upload", streams_rate(rig, 64, 16ull << 20, false));
  setup_latency(rig, 2000);
  idle_streams_memory(rig, 1000);
  std::fflush(stdout);
  // The service threads are detached and end with the process.
  std::_Exit(0);
}
