// [SECTION] Location card
// [SECTION] Traffic stats and sparkline strip
// [SECTION] Access Key card
// [SECTION] Actions and status line
// [SECTION] draw_connect_page

#include <cmath>

#include "app/client_app.hpp"
#include "app/jobs.hpp"
#include "app/settings.hpp"
#include "app/system_proxy.hpp"
#include "kovra/crypto/secret.hpp"
#include "ui/format.hpp"
#include "ui/layout.hpp"
#include "ui/location.hpp"
#include "ui/pages.hpp"
#include "ui/widgets.hpp"

namespace kovra::ui {
namespace {

constexpr const char* KEY_HINT = "kovra://server:443?pub=...&psk=...";

// -----------------------------------------------------------------------------------------------
// [SECTION] Location card
// -----------------------------------------------------------------------------------------------

void location_card(app::ClientApp& app, const Theme& theme) {
  const Text caption{TextSizes::SMALL, Palette::TEXT_MUTED};
  const Text place{TextSizes::LABEL, Palette::TEXT_PRIMARY, STRONG};
  ButtonLook change;
  change.text = Text{TextSizes::SMALL, Palette::ACCENT, STRONG};
  change.fill = rgba(Palette::ACCENT_FILL);
  change.radius = 7;
  const ImVec2 caption_size = text_size(theme, "Location", caption);
  const ImVec2 change_size = button_size(theme, "Change", change);
  // The location gets what the caption and the button leave of the row.
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const std::string where =
      fit_text(theme, location_text(app), place, available_width() - caption_size.x - change_size.x - 2 * spacing);
  const ImVec2 place_size = text_size(theme, where, place);

  Row row(std::max({caption_size.y, place_size.y, change_size.y}));
  row.next(caption_size);
  label(theme, "Location", caption, false);
  row.next(place_size);
  label(theme, where, place, false);
  row.next_right(change_size);
  if (button(theme, "Change", change)) {
    app.page = app::Page::Servers;
  }
}

// -----------------------------------------------------------------------------------------------
// [SECTION] Traffic stats and sparkline strip
// -----------------------------------------------------------------------------------------------

void traffic_stats(app::ClientApp& app, const Theme& theme) {
  const app::ConnectionHandle* handle = app::connected_handle(app);
  uint64_t up = 0;
  uint64_t down = 0;
  uint64_t active = 0;
  uint64_t total = 0;
  if (handle != nullptr && handle->counters) {
    up = handle->counters->bytes_up.load(std::memory_order_relaxed);
    down = handle->counters->bytes_down.load(std::memory_order_relaxed);
    active = handle->counters->active_connections.load(std::memory_order_relaxed);
    total = handle->counters->total_connections.load(std::memory_order_relaxed);
  }
  const bool live = handle != nullptr && active > 0;
  columns(3, [&](int i) {
    if (i == 0) {
      stat_card(theme, Palette::SKY, "UPLOAD", rate_text(app.upload_rate), "Total " + format_bytes(up));
    } else if (i == 1) {
      stat_card(theme, Palette::ACCENT, "DOWNLOAD", rate_text(app.download_rate), "Total " + format_bytes(down));
    } else {
      const std::string value = live ? std::string("LIVE") : std::to_string(active) + " / " + std::to_string(total);
      const char* sub = handle == nullptr ? "Idle" : dns_preset_display_name(app.dns_preset);
      stat_card(theme, live ? Palette::ACCENT : Palette::AMBER, "TUNNEL", value, sub);
    }
  });
}

void sparkline_strip(app::ClientApp& app) {
  ImGui::Dummy(ImVec2(available_width(), 32));
  // On whole pixels, where the outline (which the draw list strokes half a pixel inside the
  // corners) covers exactly the outermost pixels.
  const ImVec2 min(std::round(ImGui::GetItemRectMin().x), std::round(ImGui::GetItemRectMin().y));
  const ImVec2 max(std::round(ImGui::GetItemRectMax().x), std::round(ImGui::GetItemRectMax().y));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(min, max, rgba(Palette::STRIP_FILL), 9);
  dl->AddRect(min, max, rgba(Palette::STRIP_STROKE), 9, 0, 1.0f);

  const std::vector<float> up = app.upload_history.values();
  const std::vector<float> down = app.download_history.values();
  // A quiet link still draws against 4 KiB/s, so noise stays flat.
  float max_value = 4096.0f;
  for (const std::vector<float>* history : {&up, &down}) {
    for (float v : *history) {
      if (!std::isnan(v)) {
        max_value = std::max(max_value, v);
      }
    }
  }
  const ImVec2 inner_min(min.x + 6, min.y + 5);
  const ImVec2 inner_max(max.x - 6, max.y - 5);
  sparkline(dl, inner_min, inner_max, max_value, up, Palette::SKY);
  sparkline(dl, inner_min, inner_max, max_value, down, Palette::ACCENT);
}

// -----------------------------------------------------------------------------------------------
// [SECTION] Access Key card
// -----------------------------------------------------------------------------------------------

void access_key_header(app::ClientApp& app, const Theme& theme, shell::WindowHost& host) {
  const Text heading{TextSizes::ACTION, Palette::TEXT_PRIMARY, STRONG};
  ButtonLook show;
  show.text = Text{TextSizes::CAPTION, Palette::TEXT_MUTED};
  show.fill = rgba(Palette::BUTTON_FILL);
  show.radius = 6;
  ButtonLook paste;
  paste.text = Text{TextSizes::CAPTION, Palette::ACCENT, STRONG};
  paste.fill = rgba(Palette::ACCENT_FILL);
  paste.radius = 6;
  const char* show_text = app.show_key ? "Hide" : "Show";
  const ImVec2 heading_size = text_size(theme, "Access Key", heading);
  const ImVec2 show_size = button_size(theme, show_text, show);
  const ImVec2 paste_size = button_size(theme, "Paste", paste);

  Row row(std::max({heading_size.y, show_size.y, paste_size.y}));
  row.next(heading_size);
  label(theme, "Access Key", heading, false);
  row.next_right(show_size);
  if (button(theme, show_text, show)) {
    app.show_key = !app.show_key;
  }
  row.next_right(paste_size);
  if (button(theme, "Paste", paste)) {
    app::paste_key(app, host.clipboard_text());
  }
}

void system_proxy_row(app::ClientApp& app, const Theme& theme) {
  const Text caption{TextSizes::SUB_HEADING, Palette::TEXT_MUTED};
  const char* text = "Browser System Proxy (no Admin needed)";
  const ImVec2 caption_size = text_size(theme, text, caption);
  Row row(std::max(caption_size.y, 22.0f));
  row.next(caption_size);
  label(theme, text, caption, false);
  row.next_right(ImVec2(40, 22));
  if (toggle_switch("##sysproxy", app.sysproxy)) {
    app::sysproxy_switched(app);
  }
}

void access_key_card(app::ClientApp& app, const Theme& theme, shell::WindowHost& host) {
  FrameLook look;
  look.margin = Margin::all(11);
  Frame frame(look);
  access_key_header(app, theme, host);
  gap(5);
  if (secret_text_field(theme, "##uri", app.uri, KEY_HINT, 10, 6, app.show_key)) {
    app::key_edited(app);
  }
  gap(7);
  gap(4);
  system_proxy_row(app, theme);
}

// -----------------------------------------------------------------------------------------------
// [SECTION] Actions and status line
// -----------------------------------------------------------------------------------------------

void job_button(app::ClientApp& app, const Theme& theme) {
  const bool connected = app::connected_handle(app) != nullptr;
  app::BusyFlag& busy = connected ? app.speedtest_busy : app.selftest_busy;
  const bool running = busy.is_set();
  const char* text =
      connected ? (running ? "Testing Speed..." : "Speed Test") : (running ? "Verifying..." : "Verify PQ Crypto");
  ButtonLook look;
  look.text = Text{TextSizes::ACTION, Palette::TEXT_PRIMARY};
  look.fill = rgba(Palette::BUTTON_FILL);
  look.outline = Stroke{1.0f, rgba(Palette::CARD_STROKE)};
  look.radius = 10;
  look.min_size = ImVec2(available_width(), 36);
  look.enabled = !running;
  if (!button(theme, text, look)) {
    return;
  }
  if (connected) {
    app::start_speed_test(app);
  } else {
    app::start_self_test(app);
  }
}

void connect_actions(app::ClientApp& app, const Theme& theme) {
  columns(2, [&](int i) {
    if (i == 0) {
      ButtonLook look;
      look.text = Text{TextSizes::ACTION, Palette::TEXT_ON_ACCENT, STRONG};
      look.fill = rgba(Palette::ACCENT);
      look.radius = 10;
      look.min_size = ImVec2(available_width(), 36);
      if (button(theme, "Get Pro Plan", look)) {
        app.page = app::Page::Plans;
      }
    } else {
      job_button(app, theme);
    }
  });
}

void status_line(app::ClientApp& app, const Theme& theme) {
  FrameLook look;
  look.fill = rgba(Palette::STATUS_FILL);
  look.outline = Stroke{};
  look.radius = 9;
  look.margin = Margin{10, 10, 6, 6};
  Frame frame(look);
  Rgb colour = Palette::TEXT_MUTED;
  if (app.status_is_error) {
    colour = Palette::DANGER;
  } else if (app::connected_handle(app) != nullptr) {
    colour = Palette::ACCENT;
  }
  const Text text{TextSizes::SMALL, colour};
  label(theme, fit_text(theme, app.status_text, text, available_width()), text, false);
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// [SECTION] draw_connect_page
// -----------------------------------------------------------------------------------------------

void draw_connect_page(app::ClientApp& app, const Theme& theme, shell::WindowHost& host) {
  {
    FrameLook look;
    look.radius = 13;
    look.margin = Margin{12, 12, 8, 8};
    Frame frame(look);
    location_card(app, theme);
  }
  gap(8);
  {
    FrameLook look;
    if (app::connected_handle(app) != nullptr) {
      look.outline = Stroke{1.3f, rgba(Palette::ACCENT, 135)};
    } else if (app::is_connecting(app) || app::is_disconnecting(app)) {
      look.outline = Stroke{1.3f, rgba(Palette::SKY, 135)};
    }
    Frame frame(look);
    connect_hero(app, theme);
  }
  gap(8);
  traffic_stats(app, theme);
  gap(6);
  sparkline_strip(app);
  gap(8);
  access_key_card(app, theme, host);
  gap(8);
  connect_actions(app, theme);
  gap(6);
  status_line(app, theme);
}

}  // namespace kovra::ui
