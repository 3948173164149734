// The frame update's state work with hand-fed channels and a manual clock: transitions, the
// traffic sampler, the test results and the repaint schedule.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "app/client_app.hpp"
#include "app/frame_update.hpp"

namespace kovra::app {
namespace {

using std::chrono::milliseconds;

// Builds a handle with nothing behind it: no proxy thread runs and no port is opened, so the port
// is plain data here. Each call makes a new stop flag and new counters, which keeps one test's
// totals out of the next.
ConnectionHandle make_handle(uint16_t port = 1080) {
  ConnectionHandle h;
  h.label = "Direct · vpn.example:443";
  h.port = port;
  h.stop = make_stop_flag();
  h.counters = std::make_shared<TrafficCounters>();
  return h;
}

// A handle whose proxy thread waits for its stop flag, like the real accept loop.
ConnectionHandle make_running_handle() {
  ConnectionHandle h = make_handle();
  // The thread captures its own copy of the flag, since h is moved out to the caller while the
  // loop runs. Copies share one state, so raising the flag through the handle ends the loop; until
  // then the thread keeps spinning.
  StopFlag stop = h.stop;
  h.proxy_thread = JoinableThread([stop] {
    while (!stop_raised(stop)) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  return h;
}

// The order must match the alternatives of the connection variant, because kind_of casts the
// variant's index straight to this enum. Reordering one side alone would make the tests compare
// the wrong states.
enum class Kind { Disconnected, Connecting, Connected, Disconnecting };

Kind kind_of(const ClientApp& app) { return static_cast<Kind>(app.connection.index()); }

// Gives each test an app whose time moves only through advance or clock_. The app holds a pointer
// to the clock, so clock_ is declared first and outlives app_. The sampler is reset after the
// clock is installed, which makes its last sample time come from the manual clock rather than from
// whatever was there before.
class FrameUpdate : public testing::Test {
 protected:
  FrameUpdate() {
    app_.clock = &clock_;
    reset_traffic_sampler(app_);
  }
  void advance(double seconds) {
    clock_.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  }
  ManualClock clock_;
  ClientApp app_;
};

// Each row sets up one state and one condition of the worker's channel, then runs a single frame.
// Three conditions matter: pending (sender alive, nothing sent), delivered, and closed without a
// value. The rows build their own app, so nothing carries over from one to the next.
TEST_F(FrameUpdate, Transitions) {
  using Keep = std::shared_ptr<void>;  // keeps a worker's end alive through the frame
  const struct {
    const char* name;
    // Puts the record in its starting state and feeds (or drops) the worker's end.
    std::function<Keep(ClientApp&)> setup;
    Kind kind;
    std::string status;
    bool is_error;
  } kCases[] = {
      {"disconnected: nothing", [](ClientApp&) { return Keep(); }, Kind::Disconnected, "before", true},
      {"connecting: nothing yet",
       [](ClientApp& a) {
         // The sender is returned as the Keep, so it outlives the frame. Were it destroyed at the
         // end of this lambda, the channel would close and the row would test a lost worker
         // instead of a pending one.
         auto [tx, rx] = make_oneshot<ConnectOutcome>();
         a.connection = Connecting{std::move(rx), {}};
         return Keep(std::make_shared<OneShotSender<ConnectOutcome>>(std::move(tx)));
       },
       Kind::Connecting, "before", true},
      {"connecting: outcome ok",
       [](ClientApp& a) {
         auto [tx, rx] = make_oneshot<ConnectOutcome>();
         a.connection = Connecting{std::move(rx), {}};
         // send hands the value back when it can't be delivered, so an empty result means the
         // channel took it. The sender dies when the lambda returns, yet the value stays readable.
         EXPECT_FALSE(tx.send(ConnectOutcome(
             ConnectSuccess{make_handle(1081), "Protected · Local SOCKS5/HTTP proxy on 127.0.0.1:1081"})));
         return Keep();
       },
       Kind::Connected, "Protected · Local SOCKS5/HTTP proxy on 127.0.0.1:1081", false},
      {"connecting: outcome err",
       [](ClientApp& a) {
         auto [tx, rx] = make_oneshot<ConnectOutcome>();
         a.connection = Connecting{std::move(rx), {}};
         EXPECT_FALSE(tx.send(ConnectOutcome(Err{std::string("Could not open local proxy port: boom")})));
         return Keep();
       },
       Kind::Disconnected, "Could not open local proxy port: boom", true},
      {"connecting: worker gone without a word",
       [](ClientApp& a) {
         // Only the receiver is taken out of the pair. The sender is destroyed with the temporary
         // at the end of this statement, which closes the channel with nothing in it.
         a.connection = Connecting{make_oneshot<ConnectOutcome>().second, {}};
         return Keep();
       },
       Kind::Disconnected, WORKER_LOST_STATUS, true},
      {"disconnecting: nothing yet",
       [](ClientApp& a) {
         auto [tx, rx] = make_oneshot<std::string>();
         a.connection = Disconnecting{std::move(rx)};
         return Keep(std::make_shared<OneShotSender<std::string>>(std::move(tx)));
       },
       Kind::Disconnecting, "before", true},
      {"disconnecting: closing text",
       [](ClientApp& a) {
         auto [tx, rx] = make_oneshot<std::string>();
         a.connection = Disconnecting{std::move(rx)};
         EXPECT_FALSE(tx.send("Disconnected · System proxy restored cleanly."));
         return Keep();
       },
       Kind::Disconnected, "Disconnected · System proxy restored cleanly.", false},
      {"disconnecting: worker gone without a word",
       [](ClientApp& a) {
         a.connection = Disconnecting{make_oneshot<std::string>().second};
         return Keep();
       },
       Kind::Disconnected, WORKER_LOST_STATUS, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ClientApp app;
    app.status_text = "before";
    // Starting from true lets the success rows prove that the flag is cleared, and the pending
    // rows prove that it is left alone.
    app.status_is_error = true;  // every transition sets the flag itself
    Keep keep = c.setup(app);
    milliseconds delay = update_state(app);
    EXPECT_EQ(kind_of(app), c.kind);
    EXPECT_EQ(app.status_text, c.status);
    EXPECT_EQ(app.status_is_error, c.is_error);
    // The delay follows the state after the transition: a connect attempt that fails in this frame
    // already gets the idle delay.
    EXPECT_EQ(delay, c.kind == Kind::Disconnected ? REPAINT_IDLE : REPAINT_ACTIVE);
  }
}

TEST_F(FrameUpdate, PendingChannelsWaitWithoutChange) {
  auto [ctx, crx] = make_oneshot<ConnectOutcome>();
  app_.connection = Connecting{std::move(crx), clock_.now()};
  app_.status_text = "Connecting Post-Quantum Proxy tunnel...";
  // Several frames in a row show that polling an empty channel does not use it up or change the
  // state.
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_EQ(update_state(app_), REPAINT_ACTIVE);
    EXPECT_EQ(kind_of(app_), Kind::Connecting);
    EXPECT_EQ(app_.status_text, "Connecting Post-Quantum Proxy tunnel...");
  }
  auto [dtx, drx] = make_oneshot<std::string>();
  app_.connection = Disconnecting{std::move(drx)};
  EXPECT_EQ(update_state(app_), REPAINT_ACTIVE);
  EXPECT_EQ(kind_of(app_), Kind::Disconnecting);
  // The senders are still alive here, so nothing counted as a lost worker.
  EXPECT_FALSE(app_.status_is_error);
}

// The error flag depends on the exact, case-sensitive prefix "FAIL:". The colon is required, and
// "FAI" covers a text shorter than the prefix. The rows share one app, so "FAIL" after "FAIL:"
// also shows the flag going back to false.
TEST_F(FrameUpdate, TestResults) {
  const struct {
    std::string text;
    bool is_error;
  } kCases[] = {
      {"FAIL: remote error: SOCKS5 greeting failed", true},
      {"FAIL:", true},
      {"FAIL", false},
      {"FAI", false},
      {"fail: lower case", false},
      {"PASS: Kovra v2 ML-KEM-768 + X25519 + ChaCha20-Poly1305 verified (SOCKS5 + HTTP CONNECT, 91 bytes echoed)",
       false},
      {"Speed Test PASS: 10.0 Mbps down (5 MB in 4.00s)", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    app_.selftest_result.store(c.text);
    update_state(app_);
    EXPECT_EQ(app_.status_text, c.text);
    EXPECT_EQ(app_.status_is_error, c.is_error);
    // Taking a result empties its mailbox, so a later frame does not put the same text over a
    // newer status.
    EXPECT_FALSE(app_.selftest_result.peek().has_value());
  }

  // Of two results in one frame, the speed test's is left showing.
  app_.selftest_result.store("FAIL: I/O error: Connection refused");
  app_.speedtest_result.store("Speed Test PASS: 1.0 Mbps down (5 MB in 40.00s)");
  update_state(app_);
  EXPECT_EQ(app_.status_text, "Speed Test PASS: 1.0 Mbps down (5 MB in 40.00s)");
  EXPECT_FALSE(app_.status_is_error);

  // A result taken in the same frame as a transition wins over the transition's text.
  auto [tx, rx] = make_oneshot<ConnectOutcome>();
  app_.connection = Connecting{std::move(rx), clock_.now()};
  ASSERT_FALSE(
      tx.send(ConnectOutcome(ConnectSuccess{make_handle(), "Protected · Local SOCKS5/HTTP proxy on 127.0.0.1:1080"})));
  app_.speedtest_result.store("FAIL: Speed test could not reach test server");
  update_state(app_);
  // A failed speed test changes the text and the flag but leaves the new connection up.
  EXPECT_EQ(kind_of(app_), Kind::Connected);
  EXPECT_EQ(app_.status_text, "FAIL: Speed test could not reach test server");
  EXPECT_TRUE(app_.status_is_error);
}

TEST_F(FrameUpdate, IdleRepaintIgnoresBusyJobs) {
  // Written as numbers here, unlike in Transitions, so a change to the repaint constants
  // themselves is noticed.
  EXPECT_EQ(update_state(app_), milliseconds(250));
  ASSERT_TRUE(app_.selftest_busy.try_start());
  ASSERT_TRUE(app_.speedtest_busy.try_start());
  ASSERT_TRUE(app_.directory_busy.try_start());
  // A second start is refused while the first one holds the flag.
  EXPECT_FALSE(app_.directory_busy.try_start());
  EXPECT_EQ(update_state(app_), milliseconds(250));
  app_.connection = Connected{make_handle()};
  EXPECT_EQ(update_state(app_), milliseconds(33));
}

// The new rate is 0.35 of the old one plus 0.65 of the rate just measured. First sample: 1000
// bytes in 1 s gives 0 + 650. Second: another 1000 bytes gives 650 * 0.35 + 650 = 877.5, while 500
// bytes down gives 325.
TEST_F(FrameUpdate, SamplerSmoothing) {
  TrafficCounters counters;
  counters.bytes_up = 1000;
  advance(1.0);
  sample_traffic(app_, counters);
  EXPECT_DOUBLE_EQ(app_.upload_rate, 650.0);
  EXPECT_DOUBLE_EQ(app_.download_rate, 0.0);
  EXPECT_FLOAT_EQ(app_.upload_history.newest(), 650.0f);
  counters.bytes_up = 2000;
  counters.bytes_down = 500;
  advance(1.0);
  sample_traffic(app_, counters);
  EXPECT_DOUBLE_EQ(app_.upload_rate, 877.5);
  EXPECT_DOUBLE_EQ(app_.download_rate, 325.0);
  EXPECT_EQ(app_.last_bytes_up, 2000u);
  EXPECT_EQ(app_.last_bytes_down, 500u);
  // The history has its full length after just two samples, because it starts out filled with
  // zeros.
  EXPECT_EQ(app_.upload_history.size(), RATE_HISTORY_LEN);

  // Counters below the stored totals (a fresh handle without a reset) are no traffic.
  TrafficCounters fresh;
  fresh.bytes_up = 10;
  advance(1.0);
  sample_traffic(app_, fresh);
  // The total fell from 2000 to 10, so the measured rate counts as 0 and only the decayed old part
  // remains. An unsigned subtraction would have wrapped to a huge rate. The lower total is still
  // stored as the base for the next sample.
  EXPECT_DOUBLE_EQ(app_.upload_rate, 877.5 * 0.35);
  EXPECT_DOUBLE_EQ(app_.download_rate, 325.0 * 0.35);
  EXPECT_EQ(app_.last_bytes_up, 10u);

  reset_traffic_sampler(app_);
  EXPECT_EQ(app_.upload_rate, 0.0);
  EXPECT_EQ(app_.last_bytes_up, 0u);
  EXPECT_EQ(app_.last_sample_at, clock_.now());
  for (size_t i = 0; i < RATE_HISTORY_LEN; ++i) {
    EXPECT_EQ(app_.upload_history.at(i), 0.0f);
    EXPECT_EQ(app_.download_history.at(i), 0.0f);
  }
}

TEST_F(FrameUpdate, SamplerInterval) {
  TrafficCounters counters;
  // Just under the interval nothing happens; exactly at it a sample is taken.
  advance(0.449);
  sample_traffic(app_, counters);
  EXPECT_EQ(app_.upload_history.newest(), 0.0f);
  // A skipped call leaves the sample time where it was, so elapsed time adds up over frames until
  // the interval is reached.
  MonoTime untouched = app_.last_sample_at;
  EXPECT_NE(untouched, clock_.now());
  clock_.advance(std::chrono::milliseconds(1));
  counters.bytes_up = 450;
  sample_traffic(app_, counters);
  // The bytes are divided by the real elapsed time: 450 bytes in 0.45 s is 1000 B/s, of which 0.65
  // is 650.
  EXPECT_DOUBLE_EQ(app_.upload_rate, 650.0);
  EXPECT_EQ(app_.last_sample_at, clock_.now());

  // A clock reading earlier than the last sample is no time at all.
  app_.last_sample_at = clock_.now() + std::chrono::seconds(5);
  counters.bytes_up = 10'000;
  sample_traffic(app_, counters);
  // The stored total stays at 450 because no sample was taken; those bytes remain to be counted by
  // a later one.
  EXPECT_EQ(app_.last_bytes_up, 450u);

  // Frames 0.2 s apart while connected: a sample on every third frame.
  reset_traffic_sampler(app_);
  app_.connection = Connected{make_handle()};
  // Refers to the counters of the handle inside app_.connection, so the connection must stay in
  // place while the loop uses it.
  TrafficCounters& live = *connected_handle(app_)->counters;
  std::vector<int> sampled_frames;
  for (int frame = 1; frame <= 9; ++frame) {
    advance(0.2);
    live.bytes_down += 100;
    uint64_t seen = app_.last_bytes_down;
    update_state(app_);
    // A sample shows up as a change in the stored total, which is why every frame adds some bytes
    // first.
    if (app_.last_bytes_down != seen) {
      sampled_frames.push_back(frame);
    }
  }
  // 0.2 and 0.4 s are below the 0.45 s interval and 0.6 s is past it. The wait then starts again
  // from the sample itself; if the extra 0.15 s were carried over, the second sample would come at
  // frame 5.
  EXPECT_EQ(sampled_frames, (std::vector<int>{3, 6, 9}));
}

TEST_F(FrameUpdate, HistoriesKeepTheLast36) {
  TrafficCounters counters;
  for (int i = 1; i <= 40; ++i) {
    advance(1.0);
    counters.bytes_up += 1000;
    sample_traffic(app_, counters);
    EXPECT_EQ(app_.upload_history.size(), RATE_HISTORY_LEN);
    EXPECT_EQ(app_.download_history.size(), RATE_HISTORY_LEN);
  }
  // The rate converges on 1000 B/s; the oldest kept sample is the 5th, the newest the 40th.
  double rate = 0.0;
  std::vector<float> expected;
  for (int i = 1; i <= 40; ++i) {
    // Repeats the sampler's arithmetic in double and narrows to float at the end, since the
    // vectors are compared for exact equality. values() lists the oldest sample first.
    rate = rate * 0.35 + 1000.0 * 0.65;
    if (i > 4) {
      expected.push_back(static_cast<float>(rate));
    }
  }
  EXPECT_EQ(app_.upload_history.values(), expected);
}

TEST_F(FrameUpdate, OnExitTearsDownAndWipesTheKey) {
  app_.uri = "kovra://vpn.example:443?pub=..&psk=..";
  ConnectionHandle handle = make_running_handle();
  // Copied before the handle is moved into the app, so the test can still see the flag after the
  // teardown.
  StopFlag stop = handle.stop;
  app_.connection = Connected{std::move(handle)};
  on_exit(app_);
  EXPECT_TRUE(stop_raised(stop));
  EXPECT_EQ(kind_of(app_), Kind::Disconnected);
  EXPECT_TRUE(app_.uri.empty());

  // While connecting, a connection that arrived but was never taken is torn down too.
  auto [tx, rx] = make_oneshot<ConnectOutcome>();
  ConnectionHandle late = make_running_handle();
  StopFlag late_stop = late.stop;
  // Sent before on_exit runs, so the handle sits unread in the channel. The exit has to take it
  // out of there and stop it, or its proxy thread would go on running.
  ASSERT_FALSE(tx.send(ConnectOutcome(ConnectSuccess{std::move(late), "Protected"})));
  app_.connection = Connecting{std::move(rx), clock_.now()};
  on_exit(app_);
  EXPECT_TRUE(stop_raised(late_stop));

  // And a worker still running finds nobody to send to.
  auto [tx2, rx2] = make_oneshot<ConnectOutcome>();
  app_.connection = Connecting{std::move(rx2), clock_.now()};
  on_exit(app_);
  // on_exit returned while this sender was still alive, so it does not wait for the worker.
  // Getting the value back tells a worker that it still owns what it tried to deliver.
  EXPECT_TRUE(tx2.send(ConnectOutcome(Err{std::string("too late")})).has_value());
}

// Pins the channel rules that update_state relies on to tell a worker that is still busy from one
// that is gone.
TEST(OneShot, EndsAndValues) {
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(rx.try_recv().value.has_value());
    // No value and not closed means still pending, which a frame must treat as a reason to wait.
    EXPECT_FALSE(rx.try_recv().closed);
    EXPECT_FALSE(tx.send(5).has_value());
    EXPECT_EQ(tx.send(6).value_or(0), 6);  // one shot only
    TryRecv<int> got = rx.try_recv();
    EXPECT_EQ(got.value.value_or(0), 5);
    EXPECT_FALSE(got.closed);
    // Once its one value has been taken the channel reads as closed, even though the sender is
    // still alive. The read that delivered the value did not report it closed.
    EXPECT_TRUE(rx.try_recv().closed);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(tx.send(7).has_value());
    // A value sent before the sender went away is still delivered.
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv().value.value_or(0), 7);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    // close returns a value that was sent but not read; here there was none. From then on send
    // gives its value back.
    EXPECT_FALSE(rx.close().has_value());
    EXPECT_EQ(tx.send(8).value_or(0), 8);
  }
}

}  // namespace
}  // namespace kovra::app
