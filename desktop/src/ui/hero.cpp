// [SECTION] State looks
// [SECTION] Power ring
// [SECTION] State texts
// [SECTION] connect_hero

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>

#include "app/connection.hpp"
#include "ui/format.hpp"
#include "ui/layout.hpp"
#include "ui/pages.hpp"
#include "ui/widgets.hpp"

namespace kovra::ui {
namespace {

constexpr float RING_SIZE = 142;
constexpr float PI = std::numbers::pi_v<float>;

enum class HeroState : uint8_t { Disconnected, Connecting, Connected, Disconnecting };

HeroState hero_state(const app::ClientApp& app) {
  if (app::connected_handle(app) != nullptr) {
    return HeroState::Connected;
  }
  if (app::is_connecting(app)) {
    return HeroState::Connecting;
  }
  if (app::is_disconnecting(app)) {
    return HeroState::Disconnecting;
  }
  return HeroState::Disconnected;
}

// -----------------------------------------------------------------------------------------------
// [SECTION] State looks
// -----------------------------------------------------------------------------------------------

struct PillLook {
  const char* word;
  Rgb colour;
  Rgb fill;
  bool pulse;
};

PillLook pill_look(HeroState state) {
  switch (state) {
    case HeroState::Connecting:
      return {"CONNECTING...", Palette::SKY, Palette::CONNECTING_FILL, true};
    case HeroState::Connected:
      return {"QUANTUM SHIELD ACTIVE", Palette::ACCENT, Palette::ACCENT_FILL, true};
    case HeroState::Disconnecting:
      return {"DISCONNECTING...", Palette::AMBER, Palette::CONNECTING_FILL, true};
    case HeroState::Disconnected:
      break;
  }
  return {"NOT PROTECTED", Palette::DANGER, Palette::DANGER_FILL, false};
}

// -----------------------------------------------------------------------------------------------
// [SECTION] Power ring
// -----------------------------------------------------------------------------------------------

ImVec2 on_circle(ImVec2 c, float radius, float angle) {
  return ImVec2(c.x + radius * std::cos(angle), c.y + radius * std::sin(angle));
}

template <size_t N>
void arc(ImDrawList* dl, ImVec2 c, float radius, float start, float step, uint32_t colour, float width) {
  std::array<ImVec2, N> points;
  for (size_t k = 0; k < N; ++k) {
    points[k] = on_circle(c, radius, start + step * static_cast<float>(k));
  }
  dl->AddPolyline(points.data(), static_cast<int>(N), colour, 0, width);
}

// The power symbol's arc: 33 points at radius 18 from −π/2 + 0.48 to 3π/2 − 0.48, a gap of
// 0.96 rad centred on the top. Fixed offsets from the centre, computed once.
struct PowerArc {
  std::array<ImVec2, 33> offsets;
  PowerArc() {
    const float from = -PI / 2 + 0.48f;
    const float to = 3 * PI / 2 - 0.48f;
    for (size_t k = 0; k < offsets.size(); ++k) {
      const float a = from + (to - from) * static_cast<float>(k) / 32.0f;
      offsets[k] = ImVec2(18 * std::cos(a), 18 * std::sin(a));
    }
  }
};
const PowerArc POWER_ARC;

void draw_ring(HeroState state, bool hovered, ImVec2 c, float t) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  switch (state) {
    case HeroState::Connected: {
      const float g = 0.5f + 0.5f * std::sin(2.2f * t);
      dl->AddCircleFilled(c, 69 + 3 * g, rgba(Palette::ACCENT, 16), 64);
      dl->AddCircleFilled(c, 58 + 2 * g, rgba(Palette::ACCENT, 30), 64);
      arc<21>(dl, c, 61, 1.4f * t, 0.085f, rgba(Palette::SKY), 2.2f);
      dl->AddCircleFilled(on_circle(c, 61, 1.4f * t + PI), 3.2f, rgba(Palette::ACCENT), 12);
      dl->AddCircleFilled(c, 49, rgba(Palette::ACCENT_FILL), 64);
      dl->AddCircle(c, 49, rgba(Palette::ACCENT), 64, 2.8f);
      break;
    }
    case HeroState::Disconnected:
      dl->AddCircleFilled(c, 62, rgba(Palette::SKY, hovered ? 36 : 14), 64);
      dl->AddCircleFilled(c, 49, rgba(hovered ? Palette::RING_HOVER_FILL : Palette::BUTTON_FILL), 64);
      dl->AddCircle(c, 49, rgba(hovered ? Palette::SKY : Palette::RING_IDLE_RIM), 64, 2.8f);
      break;
    case HeroState::Connecting:
    case HeroState::Disconnecting:
      dl->AddCircleFilled(c, 64, rgba(Palette::SKY, 22), 64);
      arc<17>(dl, c, 59, 0 + 4.2f * t, 0.0875f, rgba(Palette::SKY), 2.6f);
      arc<17>(dl, c, 59, PI + 4.2f * t, 0.0875f, rgba(Palette::SKY), 2.6f);
      dl->AddCircleFilled(c, 49, rgba(Palette::CONNECTING_FILL), 64);
      dl->AddCircle(c, 49, rgba(Palette::SKY), 64, 2.8f);
      break;
  }
  const bool connected = state == HeroState::Connected;
  dl->AddCircle(c, 42, rgba(Palette::WHITE, connected ? 40 : 18), 64, 1.0f);
  Rgb symbol = Palette::SKY;
  if (connected) {
    symbol = Palette::ACCENT;
  } else if (state == HeroState::Disconnected) {
    symbol = Palette::TEXT_PRIMARY;
  }
  std::array<ImVec2, 33> points;
  for (size_t k = 0; k < points.size(); ++k) {
    points[k] = ImVec2(c.x + POWER_ARC.offsets[k].x, c.y + POWER_ARC.offsets[k].y);
  }
  dl->AddPolyline(points.data(), static_cast<int>(points.size()), rgba(symbol), 0, 3.6f);
  dl->AddLine(ImVec2(c.x, c.y - 22), ImVec2(c.x, c.y - 3), rgba(symbol), 3.6f);
}

// -----------------------------------------------------------------------------------------------
// [SECTION] State texts
// -----------------------------------------------------------------------------------------------

// centred_label draws one line centred on `centre_x`, the middle of the column, shortened to the
// column's width.
void centred_label(const Theme& theme, float centre_x, std::string_view text, const Text& look) {
  const std::string fitted = fit_text(theme, text, look, available_width());
  const ImVec2 size = text_size(theme, fitted, look);
  ImGui::SetCursorScreenPos(ImVec2(std::floor(centre_x - size.x / 2), ImGui::GetCursorScreenPos().y));
  label(theme, fitted, look, false);
}

uint64_t whole_seconds_since(MonoTime start, MonoTime now) {
  if (now <= start) {
    return 0;
  }
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

void state_texts(app::ClientApp& app, const Theme& theme, HeroState state, float centre_x) {
  const Text secondary{TextSizes::SMALL, Palette::TEXT_MUTED};
  switch (state) {
    case HeroState::Disconnected:
      centred_label(theme, centre_x, "Tap to Connect", Text{TextSizes::HERO_IDLE, Palette::TEXT_PRIMARY, STRONG});
      centred_label(theme, centre_x, "ML-KEM-768 + X25519  |  Stealth TLS 1.3", secondary);
      return;
    case HeroState::Connecting: {
      const auto& connecting = std::get<app::Connecting>(app.connection);
      const float seconds = static_cast<float>(seconds_between(connecting.started, app.clock->now()));
      centred_label(theme, centre_x, "Establishing Post-Quantum Tunnel",
                    Text{TextSizes::HEADING, Palette::SKY, STRONG});
      centred_label(theme, centre_x, handshake_text(seconds), secondary);
      return;
    }
    case HeroState::Connected: {
      const app::ConnectionHandle& handle = *app::connected_handle(app);
      centred_label(theme, centre_x, timer_text(whole_seconds_since(handle.started, app.clock->now())),
                    Text{TextSizes::PAGE_TITLE, Palette::TEXT_PRIMARY, STRONG | MONO});
      centred_label(theme, centre_x, handle.label + "  |  127.0.0.1:" + std::to_string(handle.port), secondary);
      const std::optional<std::string> exit_ip = handle.exit_ip.peek();
      centred_label(theme, centre_x, "Exit: " + exit_ip.value_or("Verifying exit IP..."),
                    Text{TextSizes::SMALL, Palette::ACCENT, MONO});
      return;
    }
    case HeroState::Disconnecting:
      centred_label(theme, centre_x, "Closing Tunnel", Text{TextSizes::HEADING, Palette::AMBER, STRONG});
      centred_label(theme, centre_x, "Restoring the desktop proxy...", secondary);
      return;
  }
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// [SECTION] connect_hero
// -----------------------------------------------------------------------------------------------

void connect_hero(app::ClientApp& app, const Theme& theme) {
  const HeroState state = hero_state(app);
  const float left = ImGui::GetCursorScreenPos().x;
  const float centre_x = left + available_width() / 2;
  const float t = static_cast<float>(ImGui::GetTime());

  const PillLook pill = pill_look(state);
  const ImVec2 pill_size = status_pill_size(theme, pill.word);
  ImGui::SetCursorScreenPos(ImVec2(std::floor(centre_x - (pill_size.x + 24) / 2), ImGui::GetCursorScreenPos().y));
  {
    FrameLook look{rgba(pill.fill), Stroke{}, 20, Margin{12, 12, 4, 4}, false};
    Frame frame(look);
    status_pill(theme, pill.colour, pill.pulse, pill.word);
  }
  gap(5);

  // The ring takes clicks only where a click means something.
  const bool clickable = state == HeroState::Disconnected || state == HeroState::Connected;
  ImGui::SetCursorScreenPos(ImVec2(std::floor(centre_x - RING_SIZE / 2), ImGui::GetCursorScreenPos().y));
  ImGui::BeginDisabled(!clickable);
  const bool clicked = ImGui::InvisibleButton("##power_ring", ImVec2(RING_SIZE, RING_SIZE));
  ImGui::EndDisabled();
  note_item("power_ring");
  const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  const ImVec2 min = ImGui::GetItemRectMin();
  draw_ring(state, hovered, ImVec2(min.x + RING_SIZE / 2, min.y + RING_SIZE / 2), t);
  if (clicked && clickable) {
    if (state == HeroState::Connected) {
      app::disconnect(app);
    } else {
      app::connect(app);
    }
  }

  gap(4);
  // A click may have moved the state on; the texts already follow it.
  state_texts(app, theme, hero_state(app), centre_x);
}

}  // namespace kovra::ui
