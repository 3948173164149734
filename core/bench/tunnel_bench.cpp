// tunnel_bench measures the whole client path on loopback: a local program talks SOCKS5 to the
// local proxy, which tunnels to the tunnel server, which dials a sink/source service. The proxy
// and the server run in child processes of their own, as they would on two machines, so the
// CPU time they spend is theirs alone. It reports one stream's download and upload rate, 8 and
// 64 parallel streams, each with the proxy's and the server's CPU time per GB moved; the
// round-trip time of one byte echoed through the whole path and of a full record between two
// sessions; the setup latency of new streams; the single-core ChaCha20-Poly1305 seal rate as
// the yardstick for every rate; and the resident memory that 1,000 idle streams add.
//
//   tunnel_bench              run the measurements
//   tunnel_bench --data-path  only the transfers and the round trips
//   tunnel_bench --serve      print the proxy port, the sink port and the access key, then wait
//                             until standard input closes
//
// Sink/source protocol (after the SOCKS5 exchange): 'D' + u64 n: the service sends n bytes;
// 'U' + u64 n: the client sends n bytes and the service answers one byte once it has them all;
// 'E' + u64 0: the service sends back whatever it receives.

#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kovra/crypto/random.hpp"
#include "kovra/crypto/x25519.hpp"
#include "kovra/transport/base/net.hpp"
#include "kovra/transport/base/socket_io.hpp"
#include "kovra/transport/base/thread.hpp"
#include "kovra/transport/session.hpp"
#include "kovra/tunnel/client/local_proxy.hpp"
#include "kovra/tunnel/server/tunnel_server.hpp"
#include "support/loopback.hpp"

namespace {

using namespace kovra;
using Clock = std::chrono::steady_clock;

constexpr size_t CHUNK_LEN = 64 * 1024;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

uint64_t read_u64(const std::array<uint8_t, 9>& cmd) {
  uint64_t n = 0;
  for (size_t i = 1; i < 9; ++i) {
    n = (n << 8) | cmd[i];
  }
  return n;
}

void serve_sink_connection(UniqueFd fd) {
  set_nodelay(fd.get());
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
  } else if (cmd[0] == 'E') {
    test::echo_connection(std::move(fd));
    return;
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

// in_child runs `body` in a child process that dies with this one. It must be called while this
// process has a single thread.
pid_t in_child(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    body();
    _exit(0);
  }
  return pid;
}

// cpu_seconds is the user and system time a process has used so far, all its threads together.
double cpu_seconds(pid_t pid) {
  clockid_t clock{};
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) {
    return 0;
  }
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Rig is the server and the proxy, each in a child process, and the sink on threads here.
struct Rig {
  uint16_t proxy_port = 0;
  uint16_t sink_port = 0;
  std::string access_key;
  pid_t server_pid = -1;
  pid_t proxy_pid = -1;
  // Started once the children are: its threads would not survive a fork. Idle streams wait as
  // long as the measurement takes.
  std::unique_ptr<test::LoopbackService> sink;

  Rig() {
    std::array<uint8_t, 32> secret{}, public_key{}, psk{};
    random_bytes(secret);
    random_bytes(psk);
    x25519::public_key(secret, public_key);

    auto server_listener = bind_loopback();
    const uint16_t server_port = local_address(server_listener->get())->port();
    auto proxy_listener = bind_loopback();
    proxy_port = local_address(proxy_listener->get())->port();

    server_pid = in_child([&] {
      proxy_listener->reset();
      ServerConfig config;
      config.allow_private_destinations = true;
      std::vector<UserRecord> users;
      users.emplace_back("bench", std::span<const uint8_t, 32>(psk), 0, 0);
      config.users = std::make_shared<UserStore>(std::move(users));
      config.max_streams_per_user = 4096;  // the idle-stream figure holds 1,000 streams of one user
      config.stop = std::make_shared<StopSignal>();
      config.server_secret = Secret<32>(std::span<const uint8_t, 32>(secret));
      config.listener = std::move(*server_listener);
      (void)run_tunnel_server(std::move(config));
    });
    proxy_pid = in_child([&] {
      server_listener->reset();
      ProxyTarget target;
      target.server = "127.0.0.1:" + std::to_string(server_port);
      target.server_public_key = public_key;
      target.psk = Secret<32>(std::span<const uint8_t, 32>(psk));
      run_local_proxy_task(std::move(*proxy_listener), target, std::make_shared<StopSignal>(), new_traffic_counters());
    });
    server_listener->reset();
    proxy_listener->reset();

    sink = std::make_unique<test::LoopbackService>(serve_sink_connection,
                                                   test::ServiceOptions{.timeout = test::NO_TIMEOUT, .detached = true});
    sink_port = sink->port();

    access_key =
        "kovra://127.0.0.1:" + std::to_string(server_port) + "?pub=" + test::hex(public_key) + "&psk=" + test::hex(psk);
  }

  // cpu is the proxy's and the server's CPU time so far, together.
  double cpu() const { return cpu_seconds(proxy_pid) + cpu_seconds(server_pid); }

  // end stops both children and waits for them, so their time counts in this process's own
  // accounting of its children (what `time` reports for the whole run).
  void end() const {
    for (pid_t pid : {proxy_pid, server_pid}) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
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
  for (size_t i = 0; i < 8; ++i) {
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

// Transfer is what `count` transfers at once moved: the total rate in MB/s (10^6 bytes) and the
// proxy's and the server's CPU seconds per GB (10^9 bytes) moved.
struct Transfer {
  double rate = 0;
  double cpu_per_gb = 0;
};

Transfer streams_rate(const Rig& rig, int count, uint64_t per_stream, bool down) {
  std::atomic<int> failures{0};
  const double cpu_before = rig.cpu();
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
  const double cpu = rig.cpu() - cpu_before;
  if (failures.load() != 0) {
    std::fprintf(stderr, "tunnel_bench: %d of %d streams failed\n", failures.load(), count);
  }
  const double bytes = static_cast<double>(per_stream) * count;
  return Transfer{bytes / s / 1e6, cpu / (bytes / 1e9)};
}

// Percentiles are the median and the 99th percentile of some samples, in microseconds.
struct Percentiles {
  double median = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<double> samples) {
  if (samples.empty()) {
    return {};
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// echo_round_trips sends one byte at a time through the whole path to the echo service and
// waits for it to come back, `count` times.
Percentiles echo_round_trips(const Rig& rig, int count) {
  UniqueFd fd = open_stream(rig);
  if (!fd.valid() || !send_command(fd.get(), 'E', 0)) {
    std::fprintf(stderr, "tunnel_bench: the echo stream failed to open\n");
    return {};
  }
  set_nodelay(fd.get());
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(count));
  uint8_t b = 0x42;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!write_all(fd.get(), std::span<const uint8_t>(&b, 1)) || !read_exact(fd.get(), std::span<uint8_t>(&b, 1))) {
      std::fprintf(stderr, "tunnel_bench: the echo stream failed\n");
      break;
    }
    samples.push_back(seconds_since(start) * 1e6);
  }
  return percentiles(std::move(samples));
}

// record_round_trips bounces one full Data record (5 + 16400 bytes on the wire) between two
// split sessions over a loopback TCP connection, `count` times: the record layer's own latency.
Percentiles record_round_trips(int count) {
  auto listener = bind_loopback();
  auto near = connect_with_timeout(*local_address(listener->get()), std::chrono::seconds(5));
  auto far = accept_connection(listener->get());
  if (!near || !far) {
    return {};
  }
  set_nodelay(near->get());
  set_nodelay(far->fd.get());
  std::array<uint8_t, 32> k1{}, k2{};
  random_bytes(k1);
  random_bytes(k2);
  auto mine = split_session(TunnelSession(CipherState(k1), CipherState(k2), std::move(*near)));
  auto theirs = split_session(TunnelSession(CipherState(k2), CipherState(k1), std::move(far->fd)));
  if (!mine || !theirs) {
    return {};
  }
  JoinableThread bouncer([&theirs, count] {
    for (int i = 0; i < count; ++i) {
      auto frame = recv_frame(theirs->reader);
      if (!frame || !send_frame(theirs->writer, FrameType::Data, frame->payload)) {
        return;
      }
    }
  });
  const std::vector<uint8_t> payload(MAX_FRAME_PAYLOAD, 0x3C);
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!send_frame(mine->writer, FrameType::Data, payload)) {
      break;
    }
    auto back = recv_frame(mine->reader);
    if (!back || back->payload.size() != payload.size()) {
      break;
    }
    samples.push_back(seconds_since(start) * 1e6);
  }
  bouncer.join();
  return percentiles(std::move(samples));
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

// resident_kib is VmRSS of one process.
long resident_kib(const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return -1;
}

// rig_resident_kib is the resident memory of the proxy, the server and this process (the sink).
long rig_resident_kib(const Rig& rig) {
  return resident_kib() + resident_kib(std::to_string(rig.proxy_pid)) + resident_kib(std::to_string(rig.server_pid));
}

// idle_streams_memory opens `count` streams and leaves them idle. The growth per stream is both
// ends (local proxy and tunnel server) together plus one sink thread.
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
  const long before = rig_resident_kib(rig);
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
  const long after = rig_resident_kib(rig);
  const double per_stream = static_cast<double>(after - before) / static_cast<double>(streams.size() - 1);
  std::printf(
      "%zu idle streams: resident %.1f MB in all (%.1f MB before), %.1f KiB per stream beyond the first "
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
    rig.end();
    std::_Exit(0);
  }

  const bool data_path_only = argc > 1 && std::string(argv[1]) == "--data-path";
  const double seal = seal_rate();
  std::printf("libsodium ChaCha20-Poly1305 seal, one core, 16384-byte buffers: %.0f MB/s\n", seal);
  auto report = [seal](const char* what, Transfer t) {
    std::printf("%-22s %8.0f MB/s  (%.2f x seal rate)  proxy + server CPU %.2f s per GB\n", what, t.rate, t.rate / seal,
                t.cpu_per_gb);
  };
  (void)streams_rate(rig, 1, 16 << 20, true);  // warm-up
  report("1 stream download", streams_rate(rig, 1, 512ull << 20, true));
  report("1 stream upload", streams_rate(rig, 1, 512ull << 20, false));
  report("8 streams download", streams_rate(rig, 8, 128ull << 20, true));
  report("8 streams upload", streams_rate(rig, 8, 128ull << 20, false));
  report("64 streams download", streams_rate(rig, 64, 16ull << 20, true));
  report("64 streams upload", streams_rate(rig, 64, 16ull << 20, false));
  const Percentiles echo = echo_round_trips(rig, 2000);
  std::printf("1-byte echo through proxy, server and back, 2000 round trips: median %.1f us, p99 %.1f us\n",
              echo.median, echo.p99);
  const Percentiles record = record_round_trips(2000);
  std::printf(
      "full record (5 + 16400 bytes) ping-pong between two sessions, 2000 round trips: median %.1f us, "
      "p99 %.1f us\n",
      record.median, record.p99);
  if (!data_path_only) {
    setup_latency(rig, 2000);
    idle_streams_memory(rig, 1000);
  }
  std::fflush(stdout);
  rig.end();
  // The service threads are detached and end with the process.
  std::_Exit(0);
}
