// The interface's texts and rules that have a result apart from pixels.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "app/paste_rule.hpp"
#include "headless.hpp"
#include "ui/diagnostics.hpp"
#include "ui/format.hpp"
#include "ui/location.hpp"
#include "ui/store_link.hpp"
#include "ui/widgets.hpp"

namespace kovra::ui {
namespace {

// Each range divides by 1024 more than the one before. KB is printed with one decimal, MB and GB
// with two. GB is the last range, so the largest 64-bit count, about 2^64 / 2^30 = 2^34, comes out
// as 17179869184.00 GB and not in a bigger unit.
TEST(FormatBytes, RangeBoundaries) {
  const struct {
    uint64_t bytes;
    const char* text;
  } kCases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // still the KB range, though it rounds up
      {1048576, "1.00 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {std::numeric_limits<uint64_t>::max(), "17179869184.00 GB"},
  };
  for (const auto& c : kCases) {
    // The trace names the row by its input, since a failure inside the loop would otherwise point
    // at the same line for every case.
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_bytes(c.bytes), c.text);
  }
}

// A rate is a double, so it can hold values a byte count cannot: below zero and NaN both read as 0
// B/s. Plain bytes are printed without decimals, unlike the larger ranges.
TEST(RateText, RangeBoundaries) {
  const struct {
    double rate;
    const char* text;
  } kCases[] = {
      {0.0, "0 B/s"},       {1023.6, "1024 B/s"},  // the range is chosen before rounding
      {1024.0, "1.0 KB/s"}, {1048575.0, "1024.0 KB/s"}, {1048576.0, "1.00 MB/s"}, {5.0 * 1048576.0, "5.00 MB/s"},
      {-3.0, "0 B/s"},      {std::nan(""), "0 B/s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(rate_text(c.rate), c.text);
  }
}

// Hours are padded to two digits but may grow past them: 3725 s is 1 h + 2 min + 5 s, and 360000 s
// is 100 full hours, shown with three digits.
TEST(TimerText, HoursAreNotWrapped) {
  const struct {
    uint64_t seconds;
    const char* text;
  } kCases[] = {
      {0, "00:00:00"}, {59, "00:00:59"}, {3725, "01:02:05"}, {86400, "24:00:00"}, {360000, "100:00:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(timer_text(c.seconds), c.text);
  }
  // The elapsed seconds are rounded to one decimal, so 2.34 reads as 2.3, and a zero still shows
  // its decimal.
  EXPECT_EQ(handshake_text(0.0f), "ML-KEM-768 + X25519 handshake (0.0s)");
  EXPECT_EQ(handshake_text(2.34f), "ML-KEM-768 + X25519 handshake (2.3s)");
}

// When the clipboard holds a link, the text before it is dropped, the link ends at the first
// blank, and closing punctuation is stripped from its end. Without a link the text is trimmed and
// every line-break character inside becomes one space, which is why "\r\n" leaves two. Blanks
// alone give an empty key.
TEST(PastedKey, KeepsOnlyTheLink) {
  const std::string link = "kovra://h.example:443?pub=ab&psk=cd";
  const struct {
    std::string clipboard;
    std::string key;
  } kCases[] = {
      {"Here is your key:\r\n" + link + "!!", link},
      {"(" + link + ").", link},
      {link + ",)!.", link},
      {"see " + link + " and more text", link},
      {link + "\xC2\xA0tail", link},                   // no-break space ends the link
      {"\xE3\x80\x80" + link + "\xE3\x80\x80", link},  // ideographic spaces are trimmed
      {"  plain-text-key \n", "plain-text-key"},
      {"two\nlines", "two lines"},
      {"a\r\nb", "a  b"},
      {" \t\n ", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.clipboard);
    EXPECT_EQ(app::pasted_key(c.clipboard), c.key);
  }
}

// Surrounding blanks and trailing slashes go before "?start=" and the action are added. An address
// that already has a query is returned as it is, so its own parameters win and the action is
// ignored, and the slash before its "?" stays. An empty address still yields the bare query.
TEST(StoreLink, QueryAndSlashes) {
  const struct {
    const char* store_url;
    const char* action;
    const char* link;
  } kCases[] = {
      {"https://t.me/KovraStoreBot", "trial", "https://t.me/KovraStoreBot?start=trial"},
      {"https://t.me/KovraStoreBot///", "buy", "https://t.me/KovraStoreBot?start=buy"},
      {"  https://t.me/KovraStoreBot/ \n", "buy", "https://t.me/KovraStoreBot?start=buy"},
      {"https://t.me/KovraStoreBot?start=promo", "trial", "https://t.me/KovraStoreBot?start=promo"},
      {"https://shop.example/?ref=1", "buy", "https://shop.example/?ref=1"},
      {"", "trial", "?start=trial"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.store_url);
    EXPECT_EQ(store_link(c.store_url, c.action), c.link);
  }
}

// One app is changed step by step, so the order of the checks matters: the key set early on is
// what later steps fall back to.
TEST(LocationText, SelectionThenKeyThenPrompt) {
  app::ClientApp app;
  EXPECT_EQ(location_text(app), "Select Location or Paste Key");
  app.uri = kovra::test::test_key();
  EXPECT_EQ(location_text(app), "Direct · 127.0.0.1:9");
  app.server_list.replace({
      app::ServerEntry{"nl", "NL", "Netherlands", "Dronten", "nl.example:443", "", 42, true},
      app::ServerEntry{"nl", "XX", "Duplicate", "Later", "", "", std::nullopt, true},
      app::ServerEntry{"de", "DE", "Germany", "Frankfurt", "", "", std::nullopt, false},
  });
  // Two entries share this id and the first in the list wins. Its 42 is appended as the latency;
  // an entry without a latency, like the next one, ends after the city.
  app.server_id = "nl";
  EXPECT_EQ(location_text(app), "NL · Netherlands (Dronten) · 42 ms");
  app.server_id = "de";
  EXPECT_EQ(location_text(app), "DE · Germany (Frankfurt)");
  // An id absent from the list counts as no selection, so the text comes from the key again.
  app.server_id = "gone";
  EXPECT_EQ(location_text(app), "Direct · 127.0.0.1:9");
  // A key that does not parse names no target, which leaves only the prompt.
  app.uri = "kovra://broken";
  EXPECT_EQ(location_text(app), "Select Location or Paste Key");
}

TEST(DiagnosticsReport, DefaultRecord) {
  app::ClientApp app;
  EXPECT_EQ(diagnostics_report(app),
            "Kovra Diagnostics (v1.0.0 \xE2\x80\x94 zero keys included)\n"
            "OS: linux | Elevated: false\n"
            "State: Disconnected\n"
            "Location: Select Location or Paste Key\n"
            "Key Target: none\n"
            "Mode: Browser Proxy | DNS: Cloudflare | MTU: 1380 | Keepalive: 20s\n"
            "IPv6 Shield: true | Auto-Reconnect: true | Tray: false\n"
            "Bypass: none\n");
}

TEST(DiagnosticsReport, ConnectedWithKeyNamesNoSecret) {
  app::ClientApp app;
  // 8 + 56 characters make the 64 hex digits of a public key. The upper-case start shows that the
  // report prints the first eight digits in lower case.
  app.uri = kovra::test::test_key("0123ABCD" + std::string(56, 'e'));
  app.connection = app::Connected{kovra::test::fake_handle(2080)};
  app.dns_preset = app::DnsPreset::Quad9;
  app.tun_mode = true;
  app.tray = true;
  app.ipv6_shield = false;
  app.mtu = "1400";
  app.bypass = "  10.0.0.0/8, 1.2.3.4/32 \n";
  const std::string report = diagnostics_report(app);
  EXPECT_EQ(report,
            "Kovra Diagnostics (v1.0.0 \xE2\x80\x94 zero keys included)\n"
            "OS: linux | Elevated: false\n"
            "State: Connected (Proxy 127.0.0.1:2080)\n"
            "Location: Direct · 127.0.0.1:9\n"
            "Key Target: 127.0.0.1:9 (pub=0123abcd...)\n"
            "Mode: Full-Device TUN | DNS: Quad9 (Security) | MTU: 1400 | Keepalive: 20s\n"
            "IPv6 Shield: false | Auto-Reconnect: true | Tray: true\n"
            "Bypass: 10.0.0.0/8, 1.2.3.4/32\n");
  EXPECT_EQ(report.find(std::string(64, '2')), std::string::npos);
  // Nothing else in this record contains four twos in a row, so a match could only come from the
  // key's psk part.
  EXPECT_EQ(report.find("2222"), std::string::npos);  // no part of the pre-shared key

  // Blank text and keys whose hex does not parse have no target. An IPv6 host keeps its brackets,
  // so the port stays distinct from the address.
  const struct {
    std::string uri;
    const char* target;
  } kTargets[] = {
      {"", "none"},
      {"   ", "none"},
      {"kovra://h.example:443?pub=zz&psk=zz", "none"},
      {"kovra://[::1]:443?pub=" + std::string(64, 'f') + "&psk=" + std::string(64, '0'), "[::1]:443 (pub=ffffffff...)"},
  };
  for (const auto& c : kTargets) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(key_target_text(c.uri), c.target);
  }
}

TEST(DiagnosticsReport, EveryStateAndPreset) {
  app::ClientApp app;
  // The states are set by hand and nothing is sent through the channels; each receiver is there
  // only because its state has to own one.
  auto [connect_tx, connect_rx] = app::make_oneshot<app::ConnectOutcome>();
  app.connection = app::Connecting{std::move(connect_rx), std::chrono::steady_clock::now()};
  EXPECT_EQ(connection_state_text(app), "Connecting");
  auto [close_tx, close_rx] = app::make_oneshot<std::string>();
  app.connection = app::Disconnecting{std::move(close_rx)};
  EXPECT_EQ(connection_state_text(app), "Disconnecting");

  const struct {
    app::DnsPreset preset;
    const char* name;
  } kPresets[] = {
      {app::DnsPreset::Cloudflare, "Cloudflare"},  {app::DnsPreset::AdGuard, "AdGuard (Ad-Block)"},
      {app::DnsPreset::Quad9, "Quad9 (Security)"}, {app::DnsPreset::Google, "Google"},
      {app::DnsPreset::Custom, "Custom"},
  };
  for (const auto& c : kPresets) {
    // The names are C strings, so their characters are compared and not their pointers.
    EXPECT_STREQ(dns_preset_display_name(c.preset), c.name);
  }
  // Eight lines whatever the record says.
  app.bypass = "\n\n";
  // Two line breaks in the bypass field would raise the count to ten if they were copied in
  // untrimmed.
  const std::string report = diagnostics_report(app);
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 8);
  EXPECT_EQ(report.back(), '\n');
}

TEST(FitText, WholeWhenItFitsElseItsBeginningAndTheMark) {
  // Measuring text needs loaded fonts, which this context provides; no frame has to be run.
  kovra::test::Headless ui;
  const Theme& theme = ui.theme();
  const Text look{TextSizes::ROW_TITLE, Palette::TEXT_PRIMARY, STRONG};
  const std::string name = "Россия — Москва";
  // Widths are measured and not written as numbers, so the cases follow the font's metrics.
  // Everything is measured with the same look, since size and weight change the width.
  const float whole = text_size(theme, name, look).x;
  const float mark = text_size(theme, ELLIPSIS, look).x;
  // Room for a beginning and the mark, and half a point more.
  const auto room_for = [&](const char* beginning) { return text_size(theme, beginning, look).x + mark + 0.5f; };
  // Both limits are inclusive: exactly the whole width keeps the text, and exactly the mark's
  // width keeps the mark. Below that not even the mark fits and the result is empty.
  const struct {
    float width;
    std::string text;
  } kCases[] = {
      {whole, name},
      {whole - 0.5f, "Россия — Моск\u2026"},  // a character less: the mark is wider than "а"
      {room_for("Россия — Моск"), "Россия — Моск\u2026"},
      {room_for("Россия — "), "Россия —\u2026"},  // no blank before the mark
      {mark, "\u2026"},
      {mark - 1, ""},
      {-5, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.width);
    const std::string fitted = fit_text(theme, name, look, c.width);
    EXPECT_EQ(fitted, c.text);
    // An empty result measures 0, which would exceed the negative width, hence the floor at zero.
    EXPECT_LE(text_size(theme, fitted, look).x, std::max(c.width, 0.0f));
  }
  EXPECT_EQ(fit_text(theme, "", look, 0), "");
}

// Both directions share their end points, so the knob rests at the same places. The halfway values
// are those of cubic curves: 1 - 0.5^3 = 0.875 and 0.5^3 = 0.125.
TEST(Widgets, KnobEasing) {
  EXPECT_FLOAT_EQ(toggle_knob_progress(0.0f, true), 0.0f);
  EXPECT_FLOAT_EQ(toggle_knob_progress(1.0f, true), 1.0f);
  EXPECT_FLOAT_EQ(toggle_knob_progress(0.5f, true), 0.875f);   // ease-out towards on
  EXPECT_FLOAT_EQ(toggle_knob_progress(0.5f, false), 0.125f);  // ease-in towards off
  EXPECT_FLOAT_EQ(toggle_knob_progress(1.0f, false), 1.0f);
}

TEST(Widgets, SparklinePointsClampToTheRectangle) {
  const ImVec2 min(10, 0);
  const ImVec2 max(110, 30);
  // A single sample gives no points either: a line needs two, and the spacing is the width divided
  // by the count less one.
  const float none[] = {1.0f};
  EXPECT_TRUE(sparkline_points(min, max, 4096, {}).empty());
  EXPECT_TRUE(sparkline_points(min, max, 4096, none).empty());
  const float samples[] = {0.0f, 8192.0f, -5.0f, 2048.0f, std::nanf("")};
  const std::vector<ImVec2> points = sparkline_points(min, max, 4096, samples);
  // This stops the test on a wrong count, because the loop below indexes arrays of five.
  ASSERT_EQ(points.size(), 5u);
  // Five samples over a width of 100 are 100 / 4 = 25 apart, starting at the left edge.
  const float xs[] = {10, 35, 60, 85, 110};
  // Heights are measured against 4096 and y grows downwards: 2048 is half, so 30 - 15 = 15. 8192
  // is held at the top edge, while -5 and NaN lie on the bottom one.
  const float ys[] = {30, 0, 30, 15, 30};
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(points[i].x, xs[i]);
    EXPECT_FLOAT_EQ(points[i].y, ys[i]);
  }
}

// The values fit 45 * (1 + sin(3t)): 45 at the start, 90 where 3t = π/2, and 0 where 3t = 3π/2.
TEST(Widgets, PulseAlphaRunsBetweenZeroAndNinety) {
  const float pi = std::numbers::pi_v<float>;
  EXPECT_EQ(pulse_alpha(0.0f), 45);
  EXPECT_EQ(pulse_alpha(pi / 6), 90);
  EXPECT_EQ(pulse_alpha(pi / 2), 0);
  // Period 2π/3 s.
  EXPECT_EQ(pulse_alpha(1.0f), pulse_alpha(1.0f + 2 * pi / 3));
}

}  // namespace
}  // namespace kovra::ui
