// Whole frames without a window: every page in every connection state, and scripted clicks on
// the controls that change the record.

#include <gtest/gtest.h>
#include <imgui_internal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "headless.hpp"

namespace kovra::ui {
namespace {

using kovra::test::Headless;

enum class State { Disconnected, Connecting, Connected, Disconnecting };

// StateHolder puts the record into a state and keeps the worker ends a real job would hold.
struct StateHolder {
  app::OneShotSender<app::ConnectOutcome> connect_tx;
  app::OneShotSender<std::string> close_tx;

  void enter(app::ClientApp& app, State state) {
    switch (state) {
      case State::Disconnected:
        app.connection = app::Disconnected{};
        return;
      case State::Connecting: {
        auto [tx, rx] = app::make_oneshot<app::ConnectOutcome>();
        connect_tx = std::move(tx);
        app.connection = app::Connecting{std::move(rx), std::chrono::steady_clock::now()};
        return;
      }
      case State::Connected:
        app.connection = app::Connected{kovra::test::fake_handle()};
        return;
      case State::Disconnecting: {
        auto [tx, rx] = app::make_oneshot<std::string>();
        close_tx = std::move(tx);
        app.connection = app::Disconnecting{std::move(rx)};
        return;
      }
    }
  }
};

// The one control that marks each page body.
constexpr std::pair<app::Page, const char*> PAGE_MARKS[] = {
    {app::Page::Connect, "power_ring"},
    {app::Page::Servers, "Refresh & Ping"},
    {app::Page::Plans, "Claim 5 GB Trial"},
    {app::Page::Settings, "Copy Diagnostics"},
};

TEST(Frames, EveryPageInEveryStateAtBothSizes) {
  for (const ImVec2 size : {ImVec2(440, 725), ImVec2(400, 620)}) {
    Headless ui(size);
    for (const State state : {State::Disconnected, State::Connecting, State::Connected, State::Disconnecting}) {
      for (const auto& [page, mark] : PAGE_MARKS) {
        SCOPED_TRACE(testing::Message() << "size " << size.x << " state " << static_cast<int>(state) << " page "
                                        << static_cast<int>(page));
        app::ClientApp app;
        StateHolder holder;
        holder.enter(app, state);
        app.page = page;
        app.dns_preset = app::DnsPreset::Custom;  // the custom fields are drawn too
        ui.frame(app);
        ui.frame(app);
        EXPECT_GT(ui.last_vertices(), 0);
        // Exactly one page body is drawn.
        for (const auto& [other, other_mark] : PAGE_MARKS) {
          EXPECT_EQ(ui.find(other_mark).has_value(), other == page) << other_mark;
        }
        // The title bar and tabs are there on every page.
        EXPECT_TRUE(ui.find("close").has_value());
        EXPECT_TRUE(ui.find("Settings").has_value());
        // Busy states ask for frames three times faster than the idle one (the app's schedule);
        // the window drawing itself asks for nothing while nothing animates.
        EXPECT_FALSE(ui.host().repaint_after.has_value());
      }
    }
  }
}

// shortened_run is the glyphs of the drawn text that begins like `full` and ends in the mark
// in place of the rest of it; none when no such text was drawn.
std::vector<Headless::DrawnGlyph> shortened_run(const Headless& ui, const std::string& full) {
  const std::vector<Headless::DrawnGlyph> glyphs = ui.glyphs();
  const std::u16string expected = kovra::test::glyph_text(full);
  for (size_t start = 0; start < glyphs.size(); ++start) {
    size_t k = 0;
    while (start + k < glyphs.size() && k < expected.size() && glyphs[start + k].c == expected[k]) {
      ++k;
    }
    if (k >= 3 && k < expected.size() && start + k < glyphs.size() && glyphs[start + k].c == u'\u2026') {
      return {glyphs.begin() + static_cast<long>(start), glyphs.begin() + static_cast<long>(start + k + 1)};
    }
  }
  return {};
}

// Texts from outside (directory names, the connection's label, the exit address, job results)
// several times the window's width: each is shortened to end in the mark before whatever stands
// to its right, and no card grows past the page.
TEST(Frames, LongTextsEndInAnEllipsisInsideTheirPlace) {
  std::string name;
  for (int i = 0; i < 10; ++i) {
    name += "Соединённые Штаты Америки ";
  }
  const std::string code(40, 'W');
  // The narrow window is tall enough to show the whole Connect page: what scrolls out of sight
  // is not drawn.
  for (const ImVec2 size : {ImVec2(440, 725), ImVec2(400, 900)}) {
    SCOPED_TRACE(size.x);
    Headless ui(size);
    app::ClientApp app;
    app.server_list.replace(
        {app::ServerEntry{"long", code, name, name, "127.0.0.1:9", std::string(64, 'a'), 42, true}});
    const auto ends_before = [&](const std::string& full, float limit) {
      const std::vector<Headless::DrawnGlyph> run = shortened_run(ui, full);
      ASSERT_FALSE(run.empty()) << full.substr(0, 40);
      for (const Headless::DrawnGlyph& g : run) {
        EXPECT_LE(g.max.x, limit);
      }
    };
    const auto no_glyph_past = [&](float limit) {
      for (const Headless::DrawnGlyph& g : ui.glyphs()) {
        EXPECT_LE(g.max.x, limit) << static_cast<int>(g.c);
      }
    };

    app.page = app::Page::Servers;
    ui.frame(app);
    const DrawnItem select = *ui.find("Select");
    ends_before(code, select.min.x);
    ends_before(name + " — " + name, select.min.x);
    no_glyph_past(select.max.x + 12);  // the cards' right edge

    app.page = app::Page::Connect;
    app.server_id = "long";
    ui.frame(app);
    ends_before(code + " · " + name, ui.find("Change")->min.x);

    app::ConnectionHandle handle = kovra::test::fake_handle();
    handle.label = name;
    handle.exit_ip.store(name);
    app.connection = app::Connected{std::move(handle)};
    app.status_text = "FAIL: " + name;
    ui.frame(app);
    // The hero card and the status line end where the job button below them does.
    const float page_right = ui.find("Speed Test")->max.x;
    ends_before(name, page_right - 12);
    ends_before("Exit: " + name, page_right - 12);
    ends_before(app.status_text, page_right - 10);
    no_glyph_past(page_right);
  }
}

TEST(Frames, MinimisedWindowDrawsNothing) {
  Headless ui(ImVec2(0, 0));
  app::ClientApp app;
  ui.frame(app);
  ui.frame(app);
  EXPECT_EQ(ui.last_vertices(), 0);
  EXPECT_FALSE(ui.find("close").has_value());
}

TEST(Frames, DragZoneLeavesTheWindowButtonsOut) {
  Headless ui;
  app::ClientApp app;
  ui.frame(app);
  const shell::DragZone zone = ui.host().zone;
  EXPECT_FLOAT_EQ(zone.min_x, 12);
  EXPECT_FLOAT_EQ(zone.min_y, 7);
  EXPECT_FLOAT_EQ(zone.max_x, 440 - 12 - 76);
  EXPECT_FLOAT_EQ(zone.max_y, 7 + 24);
  const DrawnItem close = *ui.find("close");
  const DrawnItem minimize = *ui.find("minimize");
  EXPECT_GE(minimize.min.x, zone.max_x);
  EXPECT_FLOAT_EQ(close.max.x, 440 - 12);
  EXPECT_FLOAT_EQ(close.min.x - minimize.max.x, 4);
}

TEST(Frames, DraggingTheTitleMovesTheWindowOnce) {
  Headless ui;
  app::ClientApp app;
  const auto drag = [&](ImVec2 from) {
    ui.frame(app, from, false);
    ui.frame(app, from, true);
    for (int i = 1; i <= 5; ++i) {
      ui.frame(app, ImVec2(from.x + 4.0f * static_cast<float>(i), from.y + 1), true);
    }
    ui.frame(app, ImVec2(from.x + 20, from.y + 1), false);
  };
  drag(ImVec2(60, 19));  // on the product name
  EXPECT_EQ(ui.host().moves, 1);
  drag(ImVec2(20, 19));  // on the logo
  EXPECT_EQ(ui.host().moves, 2);
  drag(ImVec2(360, 19));  // inside the 76 points kept for the window buttons
  drag(ImVec2(379, 19));  // on the minimise button
  EXPECT_EQ(ui.host().moves, 2);
  EXPECT_EQ(ui.host().minimizes, 0);  // dragged off it: no click
  EXPECT_EQ(ui.host().closes, 0);
}

TEST(Frames, TabsSwitchThePage) {
  Headless ui;
  app::ClientApp app;
  for (const char* tab : {"Servers", "Plans", "Settings", "Settings", "Connect"}) {
    SCOPED_TRACE(tab);
    ASSERT_TRUE(ui.click(app, tab));
    const auto* mark =
        std::find_if(std::begin(PAGE_MARKS), std::end(PAGE_MARKS), [&](const auto& m) { return m.first == app.page; });
    EXPECT_EQ(std::string(tab), mark->first == app::Page::Connect   ? "Connect"
                                : mark->first == app::Page::Servers ? "Servers"
                                : mark->first == app::Page::Plans   ? "Plans"
                                                                    : "Settings");
  }
  EXPECT_EQ(app.page, app::Page::Connect);
}

TEST(Frames, PowerRingConnectsIgnoresClicksWhileConnectingThenDisconnects) {
  Headless ui;
  app::ClientApp app;
  app.uri = kovra::test::test_key();
  app.port = "0";
  app.sysproxy = false;
  app.exit_trace_url = "https://127.0.0.1:9/trace";
  ASSERT_TRUE(ui.click(app, "power_ring"));
  ASSERT_TRUE(app::is_connecting(app));
  EXPECT_EQ(app.status_text, "Connecting Post-Quantum Proxy tunnel...");
  const MonoTime started = std::get<app::Connecting>(app.connection).started;

  // A second click while connecting neither restarts nor cancels the attempt.
  ASSERT_TRUE(ui.click(app, "power_ring"));
  ASSERT_TRUE(app::is_connecting(app));
  EXPECT_EQ(std::get<app::Connecting>(app.connection).started, started);

  // The worker binds the local proxy; the frame update then moves to Connected, and the ring
  // now ends the connection.
  ASSERT_TRUE(kovra::test::wait_until([&] {
    (void)app::update_state(app);
    return app::connected_handle(app) != nullptr || app::is_disconnected(app);
  }));
  ASSERT_NE(app::connected_handle(app), nullptr) << app.status_text;
  EXPECT_EQ(app.status_text,
            "Protected · Local SOCKS5/HTTP proxy on 127.0.0.1:" + std::to_string(app::connected_handle(app)->port));
  ASSERT_TRUE(ui.click(app, "power_ring"));
  ASSERT_TRUE(app::is_disconnecting(app));
  ASSERT_TRUE(kovra::test::wait_until([&] {
    (void)app::update_state(app);
    return app::is_disconnected(app);
  }));
  app::on_exit(app);
}

TEST(Frames, PowerRingDisconnectsOnceWhenConnected) {
  Headless ui;
  app::ClientApp app;
  app.connection = app::Connected{kovra::test::fake_handle()};
  ASSERT_TRUE(ui.click(app, "power_ring"));
  ASSERT_TRUE(app::is_disconnecting(app));
  EXPECT_EQ(app.status_text, "Disconnecting cleanly...");
  // The disconnect worker's text brings the state back to Disconnected through the frame update.
  ASSERT_TRUE(kovra::test::wait_until([&] {
    (void)app::update_state(app);
    return app::is_disconnected(app);
  }));
  EXPECT_EQ(app.status_text, "Disconnected · System proxy restored cleanly.");
}

TEST(Frames, ChangeAndProPlanButtonsJumpPages) {
  Headless ui;
  app::ClientApp app;
  ASSERT_TRUE(ui.click(app, "Change"));
  EXPECT_EQ(app.page, app::Page::Servers);
  app.page = app::Page::Connect;
  ASSERT_TRUE(ui.click(app, "Get Pro Plan"));
  EXPECT_EQ(app.page, app::Page::Plans);
}

TEST(Frames, PasteKeepsTheLinkAndSaves) {
  Headless ui;
  app::ClientApp app;
  const std::string key = kovra::test::test_key();
  ui.host().clipboard = "Your key:\n" + key + "!!";
  ASSERT_TRUE(ui.click(app, "Paste"));
  EXPECT_EQ(app.uri, key);
  EXPECT_FALSE(app.status_is_error);
  EXPECT_EQ(app.status_text, "Key pasted from clipboard.");
  EXPECT_TRUE(std::filesystem::exists(ui.settings_file()));

  ui.host().clipboard.reset();
  ASSERT_TRUE(ui.click(app, "Paste"));
  EXPECT_EQ(app.uri, key);
  EXPECT_TRUE(app.status_is_error);
  EXPECT_EQ(app.status_text, "Clipboard is empty or unreadable.");
}

TEST(Frames, ShowFlipsAndProxySwitchSaves) {
  Headless ui;
  app::ClientApp app;
  ASSERT_TRUE(ui.click(app, "Show"));
  EXPECT_TRUE(app.show_key);
  ASSERT_TRUE(ui.click(app, "Hide"));
  EXPECT_FALSE(app.show_key);

  ASSERT_TRUE(ui.click(app, "##sysproxy"));
  EXPECT_FALSE(app.sysproxy);
  EXPECT_NE(kovra::test::read_file(ui.settings_file()).find("sysproxy=0"), std::string::npos);
  // The knob is still travelling: the window is asked for another frame soon, until it has
  // arrived about 1/12 s later.
  EXPECT_TRUE(ui.host().repaint_after.has_value());
  for (int i = 0; i < 6; ++i) {
    ui.frame(app);
  }
  ui.host().repaint_after.reset();
  ui.frame(app);
  EXPECT_FALSE(ui.host().repaint_after.has_value());
}

TEST(Frames, ProxySwitchWhileConnectedTurnsTheDesktopProxy) {
  Headless ui;
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  const std::filesystem::path keyfile = ui.home() / ".config" / "glib-2.0" / "settings" / "keyfile";
  app::ClientApp app;
  app.sysproxy = false;
  app.connection = app::Connected{kovra::test::fake_handle(2080)};

  // On: the desktop points at this connection's port and the handle remembers it did so.
  ASSERT_TRUE(ui.click(app, "##sysproxy"));
  EXPECT_TRUE(app.sysproxy);
  EXPECT_TRUE(app::connected_handle(app)->system_proxy_set);
  std::string text = kovra::test::read_file(keyfile);
  EXPECT_NE(text.find("mode='manual'"), std::string::npos) << text;
  EXPECT_NE(text.find("port=2080"), std::string::npos) << text;

  // Off: restored at once, because this connection had set it.
  ASSERT_TRUE(ui.click(app, "##sysproxy"));
  EXPECT_FALSE(app.sysproxy);
  EXPECT_FALSE(app::connected_handle(app)->system_proxy_set);
  text = kovra::test::read_file(keyfile);
  EXPECT_NE(text.find("mode='none'"), std::string::npos) << text;

  // A desktop proxy this connection did not set is left alone.
  std::filesystem::remove(keyfile);
  app.sysproxy = true;
  ASSERT_TRUE(ui.click(app, "##sysproxy"));
  EXPECT_FALSE(app.sysproxy);
  EXPECT_FALSE(std::filesystem::exists(keyfile));
  unsetenv("GSETTINGS_BACKEND");
}

TEST(Frames, JobButtonStartsTheSelfTestOnce) {
  Headless ui;
  app::ClientApp app;
  ASSERT_TRUE(app.selftest_busy.try_start());  // a run already under way
  ASSERT_TRUE(ui.click(app, "Verifying..."));
  EXPECT_EQ(app.status_text, app::READY_STATUS);
  app.selftest_busy.clear();
  ASSERT_TRUE(ui.click(app, "Verify PQ Crypto"));
  EXPECT_EQ(app.status_text, "Verifying TLS 1.3 + ML-KEM-768 + X25519 tunnel...");
}

// StandInOpener puts an xdg-open first on PATH that writes its argument to a file.
class StandInOpener {
 public:
  StandInOpener() : record_(dir_.path() / "opened") {
    const std::filesystem::path script = dir_.path() / "xdg-open";
    {
      std::ofstream out(script);
      out << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record_.string() << ".tmp'\nmv '" << record_.string() << ".tmp' '"
          << record_.string() << "'\n";
    }
    chmod(script.c_str(), 0755);
    old_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~StandInOpener() { setenv("PATH", old_path_.c_str(), 1); }

  // take waits for the recorded argument and removes it.
  std::optional<std::string> take() {
    if (!kovra::test::wait_until([&] { return std::filesystem::exists(record_); })) {
      return std::nullopt;
    }
    std::string text = kovra::test::read_file(record_);
    std::filesystem::remove(record_);
    return text;
  }
  bool opened_nothing() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return !std::filesystem::exists(record_);
  }

 private:
  kovra::test::TempDir dir_;
  std::filesystem::path record_;
  std::string old_path_;
};

TEST(Frames, PlanButtonsOpenTheStoreLink) {
  StandInOpener opener;
  Headless ui(ImVec2(440, 1200));
  app::ClientApp app;
  app.page = app::Page::Plans;
  app.store_url = "https://t.me/KovraStoreBot/";
  ASSERT_TRUE(ui.click(app, "Claim 5 GB Trial"));
  EXPECT_EQ(opener.take(), "https://t.me/KovraStoreBot?start=trial");
  ASSERT_TRUE(ui.click(app, "Buy 1 Year"));
  EXPECT_EQ(opener.take(), "https://t.me/KovraStoreBot?start=buy");

  app.store_url = "https://t.me/KovraStoreBot?start=gift";
  ASSERT_TRUE(ui.click(app, "Buy 1 Month"));
  EXPECT_EQ(opener.take(), "https://t.me/KovraStoreBot?start=gift");

  // Not an https link, or one with a blank inside: nothing opens and nothing is said.
  for (const char* bad : {"http://t.me/KovraStoreBot", "https://t.me/Kovra Store"}) {
    app.store_url = bad;
    ASSERT_TRUE(ui.click(app, "Buy 3 Months"));
    EXPECT_TRUE(opener.opened_nothing()) << bad;
  }
  EXPECT_EQ(app.status_text, app::READY_STATUS);
  EXPECT_EQ(app.page, app::Page::Plans);
}

TEST(Frames, ServerRowsSelectAndReturnToConnect) {
  Headless ui;
  app::ClientApp app;
  app.server_list.replace({
      app::ServerEntry{"nl", "NL", "Netherlands", "Dronten", "127.0.0.1:9", std::string(64, 'a'), 42, true},
      app::ServerEntry{"fi", "FI", "Finland", "Helsinki", "", "", std::nullopt, false},
  });
  app.page = app::Page::Servers;
  ui.frame(app);
  EXPECT_TRUE(ui.find("Selected").has_value());
  EXPECT_TRUE(ui.find("Select").has_value());
  EXPECT_TRUE(ui.find("Soon").has_value());

  ASSERT_TRUE(ui.click(app, "Select"));
  EXPECT_EQ(app.server_id, "nl");
  EXPECT_EQ(app.page, app::Page::Connect);
  EXPECT_TRUE(app::is_disconnected(app));  // not connected: the choice is only stored
  EXPECT_NE(kovra::test::read_file(ui.settings_file()).find("server_id=nl"), std::string::npos);

  // An offline entry's button is disabled.
  app.page = app::Page::Servers;
  ASSERT_TRUE(ui.click(app, "Soon"));
  EXPECT_EQ(app.server_id, "nl");
  EXPECT_EQ(app.page, app::Page::Servers);

  ASSERT_TRUE(ui.click(app, "Use"));
  EXPECT_FALSE(app.server_id.has_value());
  EXPECT_EQ(app.page, app::Page::Connect);

  // While a refresh runs its button says so and takes no clicks.
  app.page = app::Page::Servers;
  ASSERT_TRUE(app.directory_busy.try_start());
  ASSERT_TRUE(ui.click(app, "Refreshing..."));
  EXPECT_FALSE(ui.find("Refresh & Ping").has_value());
  EXPECT_TRUE(app.directory_busy.is_set());
  app.directory_busy.clear();
}

TEST(Frames, ChoosingAServerWhileConnectedReconnects) {
  Headless ui;
  app::ClientApp app;
  app.uri = kovra::test::test_key();
  app.port = "0";
  app.sysproxy = false;
  app.exit_trace_url = "https://127.0.0.1:9/trace";
  app.server_list.replace({
      app::ServerEntry{"nl", "NL", "Netherlands", "Dronten", "127.0.0.1:9", std::string(64, 'a'), 42, true},
  });
  app.connection = app::Connected{kovra::test::fake_handle()};
  app.page = app::Page::Servers;
  ASSERT_TRUE(ui.click(app, "Select"));
  EXPECT_EQ(app.server_id, "nl");
  EXPECT_EQ(app.page, app::Page::Connect);
  EXPECT_TRUE(app::is_connecting(app));
  ASSERT_TRUE(kovra::test::wait_until([&] {
    (void)app::update_state(app);
    return !app::is_connecting(app);
  }));
  ASSERT_NE(app::connected_handle(app), nullptr) << app.status_text;
  EXPECT_EQ(app::connected_handle(app)->label, "NL · Netherlands (Dronten)");
  app::on_exit(app);
}

TEST(Frames, CopyDiagnosticsPutsTheReportOnTheClipboard) {
  Headless ui(ImVec2(440, 1600));
  app::ClientApp app;
  app.page = app::Page::Settings;
  ASSERT_TRUE(ui.click(app, "Copy Diagnostics"));
  ASSERT_TRUE(ui.host().clipboard.has_value());
  const std::string& report = *ui.host().clipboard;
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 8);
  EXPECT_EQ(report.rfind("Kovra Diagnostics", 0), 0u);
  EXPECT_FALSE(app.status_is_error);
  EXPECT_EQ(app.status_text, "Zero-PII diagnostics copied to clipboard (PSK redacted).");

  ui.host().clipboard_writable = false;
  ASSERT_TRUE(ui.click(app, "Copy Diagnostics"));
  EXPECT_TRUE(app.status_is_error);
  EXPECT_EQ(app.status_text, "Could not copy diagnostics to clipboard.");
}

TEST(Frames, WipeSavedKeyDisconnectsAndForgetsTheKey) {
  Headless ui(ImVec2(440, 1600));
  app::ClientApp app;
  app.page = app::Page::Settings;
  app.uri = kovra::test::test_key();
  app.server_id = "nl";
  app.connection = app::Connected{kovra::test::fake_handle()};
  ASSERT_TRUE(ui.click(app, "Wipe Saved Key"));
  EXPECT_TRUE(app.uri.empty());
  EXPECT_FALSE(app.server_id.has_value());
  EXPECT_TRUE(app::is_disconnecting(app));
  EXPECT_EQ(app.status_text, "Saved key wiped & zeroized.");
  ASSERT_TRUE(kovra::test::wait_until([&] {
    (void)app::update_state(app);
    return app::is_disconnected(app);
  }));
}

TEST(Frames, SettingsEditsSave) {
  Headless ui(ImVec2(440, 1600));
  app::ClientApp app;
  app.page = app::Page::Settings;
  ASSERT_TRUE(ui.click(app, "Custom IPv4"));
  EXPECT_EQ(app.dns_preset, app::DnsPreset::Custom);
  EXPECT_NE(kovra::test::read_file(ui.settings_file()).find("dns_preset=custom"), std::string::npos);
  ASSERT_TRUE(ui.click(app, "Auto-Connect on Launch"));
  EXPECT_TRUE(app.auto_connect);
  EXPECT_NE(kovra::test::read_file(ui.settings_file()).find("auto_connect=1"), std::string::npos);
}

TEST(Frames, TypingIntoAFieldSavesInTheSameFrame) {
  Headless ui(ImVec2(440, 1600));
  app::ClientApp app;
  app.page = app::Page::Settings;
  ASSERT_TRUE(ui.click(app, "##mtu"));
  ImGui::GetIO().AddInputCharacter('5');
  ui.frame(app);
  EXPECT_EQ(app.mtu, "13805");
  EXPECT_NE(kovra::test::read_file(ui.settings_file()).find("mtu=13805\n"), std::string::npos);
  // Nothing is checked while typing: a letter is kept as typed.
  ImGui::GetIO().AddInputCharacter('x');
  ui.frame(app);
  EXPECT_EQ(app.mtu, "13805x");
}

TEST(Frames, TypingAKeyNeverMovesItsBuffer) {
  Headless ui;
  app::ClientApp app;
  ASSERT_TRUE(ui.click(app, "##uri"));
  const char* buffer = app.uri.data();
  for (char c : kovra::test::test_key()) {
    ImGui::GetIO().AddInputCharacter(static_cast<unsigned char>(c));
    ui.frame(app);
  }
  EXPECT_EQ(app.uri, kovra::test::test_key());
  EXPECT_EQ(app.uri.data(), buffer);

  // While the field is being edited the editor holds the key too; once another control takes
  // the focus, none of its copies is left.
  const ImGuiInputTextState& state = ImGui::GetCurrentContext()->InputTextState;
  EXPECT_GT(state.TextW.Size, 0);
  ASSERT_TRUE(ui.click(app, "Show"));
  ui.frame(app);
  EXPECT_EQ(state.TextW.Data, nullptr);
  EXPECT_EQ(state.TextA.Data, nullptr);
  EXPECT_EQ(state.InitialTextA.Data, nullptr);
  EXPECT_EQ(state.Stb.undostate.undo_point, 0);
  EXPECT_EQ(app.uri, kovra::test::test_key());
}

TEST(Frames, CloseClosesTheWindowAndTheExitTearsTheConnectionDown) {
  Headless ui;
  app::ClientApp app;
  app::ConnectionHandle handle = kovra::test::fake_handle();
  const app::StopFlag stop = handle.stop;
  app.connection = app::Connected{std::move(handle)};
  // The close button only closes the window; the connection ends in the exit callback, which
  // the shell runs once the window is off screen.
  ASSERT_TRUE(ui.click(app, "close"));
  EXPECT_EQ(ui.host().closes, 1);
  app::on_exit(app);
  EXPECT_TRUE(app::is_disconnected(app));
  EXPECT_TRUE(app::stop_raised(stop));
  ASSERT_TRUE(ui.click(app, "minimize"));
  EXPECT_EQ(ui.host().minimizes, 1);

  // While connecting the window closes at once too; the worker's later result is lost with its
  // channel.
  StateHolder holder;
  holder.enter(app, State::Connecting);
  ASSERT_TRUE(ui.click(app, "close"));
  EXPECT_EQ(ui.host().closes, 2);
  app::on_exit(app);
  EXPECT_TRUE(app::is_disconnected(app));
}

}  // namespace
}  // namespace kovra::ui
