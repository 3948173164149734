// [SECTION] Switch rows
// [SECTION] DNS presets and fields
// [SECTION] Actions: diagnostics and key wipe
// [SECTION] draw_settings_page

#include "app/settings.hpp"
#include "app/status_texts.hpp"
#include "ui/diagnostics.hpp"
#include "ui/layout.hpp"
#include "ui/pages.hpp"
#include "ui/widgets.hpp"

namespace kovra::ui {
namespace {

// Shared by the captions above the fields and the explanatory lines, so a change here restyles
// them together.
constexpr Text FIELD_LABEL{TextSizes::CAPTION, Palette::TEXT_MUTED};
// The text starts with a line break because draw_settings_page appends it to ENGINE_BANNER, which
// thus keeps a line to itself.
constexpr const char* CRYPTO_LINES =
    "\n- KEM: NIST FIPS 203 ML-KEM-768 + X25519 Hybrid\n- Cipher: ChaCha20-Poly1305 + BLAKE3 KDF\n"
    "- Strict Server Pubkey Pinning: ENFORCED\n- Zero-Log RAM-Only Session Telemetry";
constexpr const char* FOOTER = "Kovra v1.0.0 · © 2026 Kovra. All rights reserved.";

// The result of save_settings is dropped here, so no row or field on this page reacts to how the
// save went.
void save(app::ClientApp& app) { (void)app::save_settings(app); }

// -----------------------------------------------------------------------------------------------
// [SECTION] Switch rows
// -----------------------------------------------------------------------------------------------

struct SwitchRow {
  const char* label;
  const char* description;
  // A pointer to member lets the constant table name a flag without having a ClientApp;
  // setting_row binds it to the live one with app.*field.
  bool app::ClientApp::*field;
};

// A further switch needs only an entry here, because draw_settings_page loops over the table's
// size. The label doubles as the switch's ImGui id, so no two rows may share one.
constexpr SwitchRow SWITCH_ROWS[] = {
    {"IPv6 Leak Protection", "Blocks dual-stack IPv6 bypass while TUN is active", &app::ClientApp::ipv6_shield},
    {"Auto-Reconnect on Drop", "Automatically restores TUN after Wi-Fi / ISP blips", &app::ClientApp::auto_reconnect},
    {"Auto-Connect on Launch", "Connects automatically when Kovra starts", &app::ClientApp::auto_connect},
};

// Both texts are measured before anything is drawn, since the row needs its height and the cell
// its size up front.
void setting_row(app::ClientApp& app, const Theme& theme, const SwitchRow& row_spec) {
  const Text label_look{TextSizes::LABEL, Palette::TEXT_PRIMARY};
  const Text description_look{TextSizes::NOTE, Palette::TEXT_MUTED};
  const ImVec2 label_size = text_size(theme, row_spec.label, label_look);
  const ImVec2 description_size = text_size(theme, row_spec.description, description_look);
  // ImGui puts ItemSpacing.y between the two labels of the group, so it has to be counted here:
  // texts 13 and 11 high with a spacing of 3 make a column of 27.
  const float column_height = label_size.y + ImGui::GetStyle().ItemSpacing.y + description_size.y;

  // 22 is the height of the switch, which keeps its full room even if the texts are lower.
  Row row(std::max(column_height, 22.0f));
  row.next(ImVec2(std::max(label_size.x, description_size.x), column_height));
  // The group makes the second label start at the same x as the first and turns the pair into one
  // item of the row.
  ImGui::BeginGroup();
  label(theme, row_spec.label, label_look, false);
  label(theme, row_spec.description, description_look, false);
  ImGui::EndGroup();
  row.next_right(ImVec2(40, 22));
  // toggle_switch has already flipped the flag when it returns true, so save sees the new value.
  if (toggle_switch(row_spec.label, app.*row_spec.field)) {
    save(app);
  }
}

// -----------------------------------------------------------------------------------------------
// [SECTION] DNS presets and fields
// -----------------------------------------------------------------------------------------------

struct PresetButton {
  app::DnsPreset value;
  const char* text;
};

constexpr PresetButton PRESET_BUTTONS[] = {
    {app::DnsPreset::Cloudflare, "Cloudflare 1.1.1.1"},
    {app::DnsPreset::AdGuard, "AdGuard Ad-Block"},
    {app::DnsPreset::Quad9, "Quad9 Malware"},
    {app::DnsPreset::Google, "Google 8.8.8.8"},
    {app::DnsPreset::Custom, "Custom IPv4"},
};

// Buttons are placed by hand: x, y and line_height describe the line being filled. In a card 300
// wide, buttons of 130, 110 and 100 start at 0 and 136, and the third, which would run from 252 to
// 352, opens the next line.
void dns_preset_buttons(app::ClientApp& app, const Theme& theme) {
  constexpr float SPACING = 6;
  const float left = ImGui::GetCursorScreenPos().x;
  const float right = left + available_width();
  float x = left;
  float y = ImGui::GetCursorScreenPos().y;
  float line_height = 0;
  for (const PresetButton& preset : PRESET_BUTTONS) {
    const bool selected = app.dns_preset == preset.value;
    ButtonLook look;
    look.text = Text{TextSizes::SMALL, selected ? Palette::TEXT_ON_ACCENT : Palette::TEXT_PRIMARY, STRONG};
    look.fill = rgba(selected ? Palette::ACCENT : Palette::BUTTON_FILL);
    look.radius = 8;
    const ImVec2 size = button_size(theme, preset.text, look);
    // The row wraps when the card is too narrow for the next button.
    if (x > left && x + size.x > right) {
      // The test for x > left skips the wrap for the first button of a line, so one wider than the
      // card does not leave an empty line above itself.
      x = left;
      y += line_height + SPACING;
      line_height = 0;
    }
    ImGui::SetCursorScreenPos(ImVec2(x, y));
    if (button(theme, preset.text, look)) {
      app::select_dns_preset(app, preset.value);
    }
    x += size.x + SPACING;
    line_height = std::max(line_height, size.y);
  }
  // The empty item claims the height of the last line from the left edge, so what follows starts
  // below its tallest button, not just below the one drawn last.
  ImGui::SetCursorScreenPos(ImVec2(left, y));
  ImGui::Dummy(ImVec2(0, line_height));
}

// text_field reports each edit, so settings are saved while the user types, not when the field is
// left; a half-typed address is saved too. The id starts with "##", which ImGui does not display,
// and must be unique on the page.
void column_field(app::ClientApp& app, const Theme& theme, const char* caption, const char* id, std::string& text) {
  label(theme, caption, FIELD_LABEL, false);
  if (text_field(theme, id, text, nullptr, 4, 2)) {
    save(app);
  }
}

// The caption is left to the caller here. A null hint leaves an empty field blank.
void wide_field(app::ClientApp& app, const Theme& theme, const char* id, std::string& text, const char* hint) {
  if (text_field(theme, id, text, hint, 8, 5)) {
    save(app);
  }
}

// -----------------------------------------------------------------------------------------------
// [SECTION] Actions: diagnostics and key wipe
// -----------------------------------------------------------------------------------------------

void copy_diagnostics(app::ClientApp& app, shell::WindowHost& host) {
  // One result picks the text and sets the last argument, which is true only when the copy failed.
  const bool copied = host.set_clipboard_text(diagnostics_report(app));
  app::set_status(app, copied ? app::DIAGNOSTICS_COPIED_STATUS : app::DIAGNOSTICS_NOT_COPIED_STATUS, !copied);
}

void settings_actions(app::ClientApp& app, const Theme& theme, shell::WindowHost& host) {
  columns(2, [&](int i) {
    ButtonLook look;
    look.radius = 9;
    // Inside the callback available_width is that of the current column, so each button fills its
    // half.
    look.min_size = ImVec2(available_width(), 34);
    if (i == 0) {
      look.text = Text{TextSizes::BODY, Palette::TEXT_PRIMARY, STRONG};
      look.fill = rgba(Palette::BUTTON_FILL);
      // An outline set here stays the same in every state. The wipe button below sets none and
      // therefore gets theme_stroke, which reacts to hover and press.
      look.outline = Stroke{1.0f, rgba(Palette::CARD_STROKE)};
      if (button(theme, "Copy Diagnostics", look)) {
        copy_diagnostics(app, host);
      }
    } else {
      look.text = Text{TextSizes::BODY, Palette::DANGER, STRONG};
      look.fill = rgba(Palette::DANGER_FILL);
      if (button(theme, "Wipe Saved Key", look)) {
        app::wipe_saved_key(app);
      }
    }
  });
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// [SECTION] draw_settings_page
// -----------------------------------------------------------------------------------------------

void draw_settings_page(app::ClientApp& app, const Theme& theme, shell::WindowHost& host) {
  const Text heading{TextSizes::CARD_HEADING, Palette::TEXT_PRIMARY, STRONG};
  {
    // A card lasts as long as its Frame, hence the braces: the gap after the closing brace falls
    // between two cards and not inside the first.
    Frame frame(card());
    label(theme, "Security & Privacy", Text{TextSizes::CARD_HEADING, Palette::ACCENT, STRONG});
    gap(7);
    for (size_t i = 0; i < std::size(SWITCH_ROWS); ++i) {
      if (i > 0) {
        gap(6);
      }
      setting_row(app, theme, SWITCH_ROWS[i]);
    }
  }
  gap(8);
  {
    Frame frame(card());
    label(theme, "TUN DNS Protection", heading);
    label(theme, "Applied to the virtual Kovra adapter on connect.", FIELD_LABEL);
    gap(7);
    dns_preset_buttons(app, theme);
    // The address fields are drawn only for the Custom preset. Under another preset this page
    // leaves their texts in app as they are.
    if (app.dns_preset == app::DnsPreset::Custom) {
      gap(6);
      columns(2, [&](int i) {
        if (i == 0) {
          column_field(app, theme, "Primary DNS:", "##custom_dns1", app.custom_dns1);
        } else {
          column_field(app, theme, "Secondary DNS:", "##custom_dns2", app.custom_dns2);
        }
      });
    }
  }
  gap(8);
  {
    Frame frame(card());
    label(theme, "Advanced Network Tuning", heading);
    gap(7);
    columns(3, [&](int i) {
      if (i == 0) {
        // MTU, keepalive and port are strings edited as free text; this page does not parse them
        // into numbers.
        column_field(app, theme, "TUN MTU", "##mtu", app.mtu);
      } else if (i == 1) {
        column_field(app, theme, "Keepalive (s)", "##keepalive", app.keepalive);
      } else {
        column_field(app, theme, "Proxy Port", "##port", app.port);
      }
    });
    gap(7);
    label(theme, "Split-Tunnel Bypass IPs / CIDRs (comma-separated, direct route):", FIELD_LABEL);
    wide_field(app, theme, "##bypass", app.bypass, "e.g. 192.168.1.0/24, 1.2.3.4/32");
    gap(6);
    label(theme, "Telegram Store Bot URL:", FIELD_LABEL);
    wide_field(app, theme, "##store_url", app.store_url, nullptr);
    gap(6);
    label(theme, "Server Directory API (pinned HTTPS):", FIELD_LABEL);
    label(theme, app::DIRECTORY_URL, Text{TextSizes::CAPTION, Palette::TEXT_MUTED, MONO});
  }
  gap(8);
  {
    Frame frame(card());
    label(theme, "Post-Quantum Cryptography", Text{TextSizes::HEADING, Palette::ACCENT, STRONG});
    gap(4);
    // The joined string is a temporary that lives until label returns, long enough for the view
    // passed in.
    label(theme, std::string(ENGINE_BANNER) + CRYPTO_LINES, FIELD_LABEL);
  }
  gap(8);
  settings_actions(app, theme, host);
  gap(10);
  const ImVec2 footer_size = text_size(theme, FOOTER, Text{TextSizes::NOTE, Palette::TEXT_MUTED});
  // Centres the footer: with 400 available and a footer of 260 it moves right by 70. The max keeps
  // a footer wider than the page at the left edge. Measuring and drawing must use the same text
  // and look, or the centring is off.
  ImGui::SetCursorScreenPos(
      ImVec2(ImGui::GetCursorScreenPos().x + std::max(0.0f, (available_width() - footer_size.x) / 2),
             ImGui::GetCursorScreenPos().y));
  label(theme, FOOTER, Text{TextSizes::NOTE, Palette::TEXT_MUTED}, false);
}

}  // namespace kovra::ui
