// [SECTION] Header
// [SECTION] Direct row
// [SECTION] Server rows
// [SECTION] draw_servers_page

#include "app/connection.hpp"
#include "app/directory.hpp"
#include "ui/layout.hpp"
#include "ui/pages.hpp"
#include "ui/widgets.hpp"

namespace kovra::ui {
namespace {

constexpr Text ROW_TITLE_LOOK{TextSizes::ROW_TITLE, Palette::TEXT_PRIMARY, STRONG};
constexpr Text ROW_SUB_LOOK{TextSizes::SMALL, Palette::TEXT_MUTED};

FrameLook row_card(bool selected) {
  FrameLook look = card(selected);
  look.margin = Margin{12, 12, 10, 10};
  return look;
}

ButtonLook row_button_look(bool selected, bool enabled) {
  ButtonLook look;
  look.text = Text{TextSizes::SMALL, selected ? Palette::TEXT_ON_ACCENT : Palette::TEXT_PRIMARY, STRONG};
  look.fill = rgba(selected ? Palette::ACCENT : Palette::BUTTON_FILL);
  look.radius = 8;
  look.enabled = enabled;
  return look;
}

// -----------------------------------------------------------------------------------------------
// [SECTION] Header
// -----------------------------------------------------------------------------------------------

void servers_header(app::ClientApp& app, const Theme& theme) {
  const Text title{TextSizes::SERVERS_TITLE, Palette::TEXT_PRIMARY, STRONG};
  const bool busy = app.directory_busy.is_set();
  const char* text = busy ? "Refreshing..." : "Refresh & Ping";
  ButtonLook look;
  look.text = Text{TextSizes::SMALL, Palette::ACCENT, STRONG};
  look.fill = rgba(Palette::ACCENT_FILL);
  look.radius = 8;
  look.enabled = !busy;
  const ImVec2 title_size = text_size(theme, "Server Locations", title);
  const ImVec2 refresh_size = button_size(theme, text, look);
  Row row(std::max(title_size.y, refresh_size.y));
  row.next(title_size);
  label(theme, "Server Locations", title, false);
  row.next_right(refresh_size);
  if (button(theme, text, look)) {
    app::start_directory_refresh(app);
  }
}

// -----------------------------------------------------------------------------------------------
// [SECTION] Direct row
// -----------------------------------------------------------------------------------------------

void direct_row(app::ClientApp& app, const Theme& theme, bool selected) {
  Text title_look = ROW_TITLE_LOOK;
  title_look.colour = selected ? Palette::ACCENT : Palette::TEXT_PRIMARY;
  const char* button_text = selected ? "Selected" : "Use";
  const ButtonLook look = row_button_look(selected, true);
  const ImVec2 btn = button_size(theme, button_text, look);
  // The texts get what the button leaves of the row.
  const float text_width = std::max(0.0f, available_width() - btn.x - ImGui::GetStyle().ItemSpacing.x);
  const std::string title = fit_text(theme, "DIRECT · Server from Access Key", title_look, text_width);
  const std::string sub =
      fit_text(theme, "Connects to the exact host embedded in your kovra:// URI", ROW_SUB_LOOK, text_width);
  const ImVec2 title_size = text_size(theme, title, title_look);
  const ImVec2 sub_size = text_size(theme, sub, ROW_SUB_LOOK);
  const float column_height = title_size.y + ImGui::GetStyle().ItemSpacing.y + sub_size.y;

  Row row(std::max(column_height, btn.y));
  row.next(ImVec2(std::max(title_size.x, sub_size.x), column_height));
  ImGui::BeginGroup();
  label(theme, title, title_look, false);
  label(theme, sub, ROW_SUB_LOOK, false);
  ImGui::EndGroup();
  row.next_right(btn);
  if (button(theme, button_text, look)) {
    app::choose_server(app, std::nullopt);
  }
}

// -----------------------------------------------------------------------------------------------
// [SECTION] Server rows
// -----------------------------------------------------------------------------------------------

std::string server_status_text(const app::ServerEntry& entry) {
  if (!entry.online) {
    return "Provisioning soon";
  }
  if (entry.ping_ms.has_value()) {
    return "Online · " + std::to_string(*entry.ping_ms) + " ms";
  }
  return "Online";
}

void server_row(app::ClientApp& app, const Theme& theme, const app::ServerEntry& entry, bool selected) {
  constexpr float BADGE_GAP = 6;
  constexpr float STATUS_DOT = 10;
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const float row_width = available_width();
  const char* button_text = selected ? "Active" : (entry.online ? "Select" : "Soon");
  const ButtonLook look = row_button_look(selected, entry.online);
  const ImVec2 btn = button_size(theme, button_text, look);

  // A directory's texts may be of any length: the code takes at most a quarter of the row, the
  // title column what the badge and the button leave.
  const Text code_look{TextSizes::ACTION, entry.online ? Palette::ACCENT : Palette::TEXT_MUTED, STRONG};
  const std::string code = fit_text(theme, entry.code, code_look, row_width / 4 - 16);
  const ImVec2 code_size = text_size(theme, code, code_look);
  const ImVec2 badge_size(code_size.x + 16, code_size.y + 12);
  const float column_width = std::max(0.0f, row_width - badge_size.x - BADGE_GAP - spacing - btn.x);

  const std::string title = fit_text(theme, entry.country + " — " + entry.city, ROW_TITLE_LOOK, column_width);
  const ImVec2 title_size = text_size(theme, title, ROW_TITLE_LOOK);
  const Rgb status_colour = entry.online ? Palette::ACCENT : Palette::TEXT_MUTED;
  const Text status_look{TextSizes::SMALL, status_colour};
  const std::string status =
      fit_text(theme, server_status_text(entry), status_look, std::max(0.0f, column_width - STATUS_DOT - spacing));
  const ImVec2 status_size = text_size(theme, status, status_look);
  const float status_height = std::max(STATUS_DOT, status_size.y);
  const float column_height = title_size.y + ImGui::GetStyle().ItemSpacing.y + status_height;

  Row row(std::max({badge_size.y, column_height, btn.y}));
  row.next(badge_size);
  {
    FrameLook badge{rgba(entry.online ? Palette::ACCENT_FILL : Palette::BUTTON_FILL), Stroke{}, 8, Margin{8, 8, 6, 6},
                    false};
    Frame frame(badge);
    label(theme, code, code_look, false);
  }
  row.set_spacing(BADGE_GAP);
  row.next(ImVec2(std::max(title_size.x, STATUS_DOT + spacing + status_size.x), column_height));
  row.set_spacing(spacing);
  ImGui::BeginGroup();
  label(theme, title, ROW_TITLE_LOOK, false);
  {
    Row status_row(status_height);
    status_row.next(ImVec2(STATUS_DOT, STATUS_DOT));
    ImGui::Dummy(ImVec2(STATUS_DOT, STATUS_DOT));
    const ImVec2 cell = ImGui::GetItemRectMin();
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(cell.x + 5, cell.y + 5), 3.3f, rgba(status_colour), 12);
    status_row.next(status_size);
    label(theme, status, status_look, false);
  }
  ImGui::EndGroup();
  row.next_right(btn);
  if (button(theme, button_text, look)) {
    app::choose_server(app, entry.id);
  }
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// [SECTION] draw_servers_page
// -----------------------------------------------------------------------------------------------

void draw_servers_page(app::ClientApp& app, const Theme& theme) {
  servers_header(app, theme);
  label(theme, "Your access key works across all online Post-Quantum nodes.",
        Text{TextSizes::SUB_HEADING, Palette::TEXT_MUTED});
  gap(10);
  {
    const bool selected = !app.server_id.has_value();
    Frame frame(row_card(selected));
    direct_row(app, theme, selected);
  }
  gap(8);
  // Drawn from a copy: the directory job may replace the list meanwhile.
  const std::vector<app::ServerEntry> entries = app.server_list.snapshot();
  for (size_t i = 0; i < entries.size(); ++i) {
    const app::ServerEntry& entry = entries[i];
    const bool selected = app.server_id.has_value() && *app.server_id == entry.id;
    ImGui::PushID(static_cast<int>(i));
    {
      Frame frame(row_card(selected));
      server_row(app, theme, entry, selected);
    }
    ImGui::PopID();
    gap(7);
  }
}

}  // namespace kovra::ui
