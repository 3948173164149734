/*
 * Tests the server directory from the inside out: reading fields and entries from text, timing a
 * connect to a host, then the whole job of download, replacement and pings. LoopbackListener is
 * the witness for pings: connections wait in its queue and are counted after the call under test
 * has returned, so a count of 0 shows that nothing was dialled. A predicate handed to ping_host or
 * refresh_directory decides which addresses may be dialled; directory_worker takes none and leaves
 * loopback alone. DirectoryJob keeps one list and one busy flag for all runs of a test, so a
 * surviving marker entry shows that a job changed nothing.
 */
#include "app/directory.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "https_server.hpp"
#include "kovra/transport/base/unique_fd.hpp"
#include "kovra/tunnel/server/egress_policy.hpp"
#include "support/loopback.hpp"

namespace kovra::app {
namespace {

// 64 characters is the key length an entry needs to count as online; the tests use 63 for the near
// miss.
const std::string PUB64(64, 'a');

// LoopbackListener is a listening socket on 127.0.0.1 that nobody accepts on, so a test can
// count afterwards how many connections reached it.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 16) {
    // Non-blocking, because accepted() relies on accept failing at once when the queue is empty.
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then writes the chosen
    // port back into the same struct.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The calls run from left to right and stop at the first failure. A constructor cannot use the
    // ASSERT macros, so a failure ends the program.
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_.get(), backlog) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // accepted drains the queue and returns how many connections had arrived.
  int accepted() {
    int n = 0;
    // A connection that its client has already closed still waits in the queue and is counted.
    // Each is taken out here, so a second call counts only later arrivals.
    for (int fd; (fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) {
      ::close(fd);
    }
    return n;
  }

 private:
  UniqueFd fd_;
  uint16_t port_ = 0;
};

using test::closed_port;

// The values go in as they are, without escaping, so a quote in one of them would end its string
// early.
std::string server_object(const std::string& id, const std::string& host, const std::string& pub,
                          const std::string& status = "online") {
  return "{\"id\":\"" + id + "\",\"code\":\"DE\",\"country\":\"Germany\",\"city\":\"Berlin\",\"host\":\"" + host +
         "\",\"pub\":\"" + pub + "\",\"status\":\"" + status + "\"}";
}

// The objects are joined unchecked, which lets a test put a broken one between good ones.
std::string document(const std::vector<std::string>& objects) {
  std::string out = "{\"version\":1,\"servers\":[";
  for (size_t i = 0; i < objects.size(); ++i) {
    out += (i == 0 ? "" : ",") + objects[i];
  }
  return out + "]}";
}

// The object is given without its braces. The cases pin down a plain text scan: find the quoted
// key, go to the next colon, skip blanks, and take what stands between the next two quotes. A
// backslash does not protect a quote, so "Sa\"o Paulo" gives Sa and the backslash.
TEST(JsonStringField, Cases) {
  const struct {
    std::string object;
    std::string key;
    // No value means the key is absent, its value is not a string, or the closing quote is
    // missing. An empty string is a value of its own.
    std::optional<std::string> value;
  } kCases[] = {
      {R"("id":"de-1","country":"Germany")", "id", "de-1"},
      {R"("id":"de-1","country":"Germany")", "country", "Germany"},
      {R"("id" :  	"spaced")", "id", "spaced"},
      {"\"id\":\u3000\"wide blank\"", "id", "wide blank"},
      {R"("id":"")", "id", ""},
      {R"("city":"Sa\"o Paulo")", "city", "Sa\\"},
      // The first quoted "id" is a value; the colon after it belongs to "x".
      {R"("host":"id","x":"y","id":"real")", "id", "y"},
      {R"("id":7)", "id", std::nullopt},
      {R"("id":null)", "id", std::nullopt},
      {R"("id")", "id", std::nullopt},
      {R"("id":"open)", "id", std::nullopt},
      {R"(id:"bare key")", "id", std::nullopt},
      {R"("identity":"x")", "id", std::nullopt},
      {"", "id", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.object + " / " + c.key);
    std::optional<std::string_view> got = json_string_field(c.object, c.key);
    // Stops the test on a mismatch, since both sides are dereferenced below.
    ASSERT_EQ(got.has_value(), c.value.has_value());
    if (got) {
      EXPECT_EQ(std::string(*got), *c.value);
    }
  }
}

// Nine objects go in and six come out: an entry needs an id and a country that are both present
// and not empty. The rest keep their order, so "d" lands at index 2.
TEST(ParseDirectory, FieldsDefaultsAndOnlineRule) {
  std::string doc = document({
      R"({"id":"a","country":"Germany","code":"DE","city":"Berlin","host":"h:1","pub":")" + PUB64 +
          R"(","status":"online"})",
      R"({"id":"b","country":"Japan"})",
      R"({"id":"","country":"Empty id"})",
      R"({"country":"No id"})",
      R"({"id":"c","country":""})",
      R"({"id":"d","country":"Short key","host":"h:1","pub":")" + std::string(63, 'a') + R"(","status":"online"})",
      R"({"id":"e","country":"No host","pub":")" + PUB64 + R"(","status":"online"})",
      R"({"id":"f","country":"Busy","host":"h:1","pub":")" + PUB64 + R"(","status":"Online"})",
      R"({"id":"g","country":"Empty code","code":""})",
  });
  std::vector<ServerEntry> got = parse_directory(doc);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].id, "a");
  EXPECT_EQ(got[0].code, "DE");
  EXPECT_EQ(got[0].country, "Germany");
  EXPECT_EQ(got[0].city, "Berlin");
  EXPECT_EQ(got[0].host, "h:1");
  EXPECT_EQ(got[0].pub, PUB64);
  EXPECT_TRUE(got[0].online);
  EXPECT_FALSE(got[0].ping_ms.has_value());

  EXPECT_EQ(got[1].id, "b");
  // A missing code becomes "XX", while a code that is present but empty stays empty, as the last
  // check shows.
  EXPECT_EQ(got[1].code, "XX");
  EXPECT_EQ(got[1].city, "");
  EXPECT_EQ(got[1].host, "");
  EXPECT_EQ(got[1].pub, "");
  EXPECT_FALSE(got[1].online);

  // Each row lacks something that online needs: d has a key of 63 characters, e has no host, f
  // says "Online" with a capital, and g has none of the three fields.
  const struct {
    size_t index;
    std::string id;
    bool online;
  } kOnline[] = {{2, "d", false}, {3, "e", false}, {4, "f", false}, {5, "g", false}};
  for (const auto& c : kOnline) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(got[c.index].id, c.id);
    EXPECT_EQ(got[c.index].online, c.online);
  }
  EXPECT_EQ(got[5].code, "");
}

TEST(ParseDirectory, ScanBoundaries) {
  const struct {
    std::string name;
    std::string doc;
    // Ids in document order. In the nested case the first object ends at the brace after "lat",
    // which leaves an id but no country, so it is dropped and only b remains.
    std::vector<std::string> ids;
  } kCases[] = {
      {"no servers key", R"({"list":[{"id":"a","country":"X"}]})", {}},
      {"objects before the key are ignored",
       R"({"x":{"id":"early","country":"X"},"servers":[{"id":"a","country":"X"}]})",
       {"a"}},
      // An inner '}' ends the object; the remainder of the outer one is scanned as text.
      {"nested object", R"({"servers":[{"id":"a","geo":{"lat":"1"},"country":"X"},{"id":"b","country":"Y"}]})", {"b"}},
      {"unclosed object", R"({"servers":[{"id":"a","country":"X"},{"id":"b","country":"Y")", {"a"}},
      {"empty array", R"({"servers":[]})", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const ServerEntry& e : parse_directory(c.doc)) {
      ids.push_back(e.id);
    }
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(ParseDirectory, KeepsThirtyTwoAndSkippedObjectsDoNotCount) {
  std::vector<std::string> objects;
  for (int i = 0; i < 40; ++i) {
    objects.push_back(R"({"id":"s)" + std::to_string(i) + R"(","country":"C"})");
    // This object has no country, so it is skipped. If skipped ones counted towards the limit, the
    // scan would stop after 32 objects, with s15 as the last entry.
    objects.push_back(R"({"id":"skipped"})");
  }
  std::vector<ServerEntry> got = parse_directory(document(objects));
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got.front().id, "s0");
  EXPECT_EQ(got.back().id, "s31");
}

TEST(PingHost, UnusableHostsGiveNothing) {
  auto any = [](const IpAddress&) { return true; };
  LoopbackListener listener;
  // In turn: nothing at all, no port, an empty port, a port above 65535, a port that is not a
  // number, and a zero byte inside the address. The last needs its length of 12 spelled out, or
  // the string would end at the zero byte.
  for (const std::string& host : std::vector<std::string>{"", "127.0.0.1", "127.0.0.1:", "127.0.0.1:99999",
                                                          "127.0.0.1:x1", std::string("127.0.0.1\0:1", 12)}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(ping_host(host, any).has_value());
  }
  // A well-formed host whose port refuses the connection also gives no time.
  EXPECT_FALSE(ping_host("127.0.0.1:" + std::to_string(closed_port()), any).has_value());
  // Accepted forms reach the listener.
  EXPECT_TRUE(ping_host(listener.host(), any).has_value());
  // An IPv4 address written in its IPv6-mapped form, with the brackets that set the port apart.
  EXPECT_TRUE(ping_host("[::ffff:127.0.0.1]:" + std::to_string(listener.port()), any).has_value());
  EXPECT_EQ(listener.accepted(), 2);
}

TEST(PingHost, OnlyGlobalAddressesAreTried) {
  LoopbackListener listener;
  auto global = [](const IpAddress& ip) { return is_global_address(ip); };
  EXPECT_FALSE(ping_host(listener.host(), global).has_value());
  // The name shows that the predicate is applied to the addresses a name resolves to, not just to
  // literal ones.
  EXPECT_FALSE(ping_host("localhost:" + std::to_string(listener.port()), global).has_value());
  // A missing time could also come from a failed connect; only the empty queue shows that none was
  // tried.
  EXPECT_EQ(listener.accepted(), 0);
}

TEST(PingHost, GivesUpAtTheLimit) {
  // A listener whose accept queue is full drops further handshakes, so a connect hangs.
  LoopbackListener listener(0);
  // With a backlog of 0 Linux still queues one connection. This socket takes that place and stays
  // open to the end of the test, so the queue stays full.
  UniqueFd fill(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(listener.port());
  ASSERT_EQ(::connect(fill.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Lets the finished handshake settle in the accept queue before the timed attempt starts.
  usleep(20000);
  auto started = std::chrono::steady_clock::now();
  auto any = [](const IpAddress&) { return true; };
  EXPECT_FALSE(ping_host(listener.host(), any, std::chrono::milliseconds(200)));
  auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the call waited instead of being refused at once, with 10 ms to
  // spare for rounding. The upper one leaves a slow machine 800 ms beyond the limit.
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::milliseconds(1000));
}

class DirectoryJob : public ::testing::Test {
 protected:
  // The members are built before SetUp and destroyed after TearDown, so both counts are taken
  // while they are alive.
  void SetUp() override { fds_before_ = test::open_fd_count(); }
  // Downloads, pings and child processes leave no descriptor behind.
  void TearDown() override { EXPECT_EQ(test::open_fd_count(), fds_before_); }

  // run serves `body` as the directory and runs the job to its end over a list holding one
  // marker entry.
  std::vector<ServerEntry> run(const std::string& body) {
    server_.put("servers.json", body);
    uint16_t port = server_.start();
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value.
    EXPECT_NE(port, 0);
    return run_url("https://127.0.0.1:" + std::to_string(port) + "/servers.json");
  }
  std::vector<ServerEntry> run_url(const std::string& url) {
    // Taken here and cleared by the worker. A flag left set would make the next run in the same
    // test fail at this line.
    EXPECT_TRUE(busy_.try_start());
    directory_worker(url, list_, busy_);
    EXPECT_FALSE(busy_.is_set());
    return list_.snapshot();
  }
  // Both the size and the id are checked, so a list with entries added to the marker counts as
  // changed.
  static bool unchanged(const std::vector<ServerEntry>& got) { return got.size() == 1 && got[0].id == "marker"; }

  size_t fds_before_ = 0;
  test::HttpsServer server_;
  // A list that starts with an entry can tell "left alone" from "replaced by an empty list".
  ServerList list_{std::vector<ServerEntry>{ServerEntry{"marker", "XX", "Nowhere", "", "", "", std::nullopt, false}}};
  BusyFlag busy_;
};

TEST_F(DirectoryJob, ReplacesTheListAndNeverPingsLoopback) {
  LoopbackListener listener;
  std::vector<std::string> objects = {server_object("live", listener.host(), PUB64),
                                      server_object("short", listener.host(), std::string(63, 'b')),
                                      R"({"id":"quote","country":"Brazil","city":"Sa\"o Paulo"})"};
  std::vector<ServerEntry> got = run(document(objects));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "live");
  EXPECT_TRUE(got[0].online);
  // Online and with a listener behind its host, yet without a time: the worker does not dial
  // loopback addresses.
  EXPECT_FALSE(got[0].ping_ms.has_value());
  EXPECT_EQ(got[1].id, "short");
  EXPECT_FALSE(got[1].online);
  EXPECT_FALSE(got[1].ping_ms.has_value());
  EXPECT_EQ(got[2].city, "Sa\\");
  EXPECT_EQ(listener.accepted(), 0);
}

TEST_F(DirectoryJob, KeepsTheFirstThirtyTwo) {
  std::vector<std::string> objects;
  for (int i = 0; i < 40; ++i) {
    // The entries have no host and are not online, so the test is about the limit alone and no
    // ping delays it.
    objects.push_back(server_object("s" + std::to_string(i), "", PUB64, "offline"));
  }
  std::vector<ServerEntry> got = run(document(objects));
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[31].id, "s31");
}

TEST_F(DirectoryJob, KeepsTheListWhenNothingIsRead) {
  const struct {
    std::string name;
    // The last body holds the byte 0xff, which never occurs in UTF-8; the list is kept even though
    // the entry has both an id and a country.
    std::string body;
  } kCases[] = {
      {"no servers key", R"({"items":[{"id":"a","country":"X"}]})"},
      {"only skipped objects", document({R"({"id":"","country":"X"})"})},
      {"not UTF-8", document({std::string(R"({"id":"a","country":")") + "\xff" + "\"}"})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The list carries over from case to case, so a case that replaced it would make the ones
    // after it fail as well.
    EXPECT_TRUE(unchanged(run(c.body)));
    // run starts the server afresh for each body, so the old one has to end first.
    server_.stop();
  }
}

TEST_F(DirectoryJob, KeepsTheListWhenTheDownloadFails) {
  // The document is good, so a list that stays shows that the address or the transfer failed, not
  // the parsing.
  server_.put("servers.json", document({server_object("a", "", PUB64)}));
  uint16_t port = server_.start();
  ASSERT_NE(port, 0);
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  for (const std::string& url : std::vector<std::string>{
           base + "/missing.json",  // 404: curl -f fails
           "https://127.0.0.1:" + std::to_string(closed_port()) + "/servers.json",
           "http://127.0.0.1:" + std::to_string(port) + "/servers.json", base + "/servers.json?q=<x>"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(unchanged(run_url(url)));
  }
  // The same server and document do replace the list, with blanks around the address.
  EXPECT_EQ(run_url("  " + base + "/servers.json\n").size(), 1u);
}

// With loopback allowed, the job's pings can be watched: online entries in order, each once,
// closed ports giving no time, entries that are not online never dialled.
TEST(RefreshDirectory, PingsEachOnlineEntryOnce) {
  test::HttpsServer server;
  LoopbackListener up;
  LoopbackListener offline;
  // The second entry is online but its port is closed. The third has a live host and a full key,
  // so its status alone must keep it from being dialled.
  std::vector<std::string> objects = {server_object("up", up.host(), PUB64),
                                      server_object("down", "127.0.0.1:" + std::to_string(closed_port()), PUB64),
                                      server_object("off", offline.host(), PUB64, "maintenance")};
  server.put("servers.json", document(objects));
  uint16_t port = server.start();
  ASSERT_NE(port, 0);
  ServerList list;
  ASSERT_TRUE(refresh_directory("https://127.0.0.1:" + std::to_string(port) + "/servers.json", list,
                                [](const IpAddress&) { return true; }));
  std::vector<ServerEntry> got = list.snapshot();
  ASSERT_EQ(got.size(), 3u);
  // Checked first, because the next line dereferences the time.
  ASSERT_TRUE(got[0].ping_ms.has_value());
  EXPECT_LE(*got[0].ping_ms, MAX_PING_MS);
  EXPECT_FALSE(got[1].ping_ms.has_value());
  EXPECT_FALSE(got[2].ping_ms.has_value());
  // refresh_directory has returned, so its pings are over and the count is final; a second dial of
  // the same entry would make it 2.
  EXPECT_EQ(up.accepted(), 1);
  EXPECT_EQ(offline.accepted(), 0);
}

}  // namespace
}  // namespace kovra::app
