// [SECTION] PLANS
// [SECTION] plan_card_header
// [SECTION] draw_plans_page

#include "app/defaults.hpp"
#include "ui/layout.hpp"
#include "ui/pages.hpp"
#include "ui/store_link.hpp"
#include "ui/widgets.hpp"

namespace kovra::ui {
namespace {

// -----------------------------------------------------------------------------------------------
// [SECTION] PLANS
// -----------------------------------------------------------------------------------------------

struct PlanCard {
  const char* name;
  const char* price;
  const char* badge;
  const char* description;
  const char* button;
  const char* action;
  bool highlighted;
};

constexpr PlanCard PLANS[] = {
    {"Free Trial", "FREE", "3 DAYS", "5 GB PQ traffic · Full ML-KEM-768 encryption · All apps", "Claim 5 GB Trial",
     "trial", false},
    {"Pro Monthly", "199 RUB / 150*", "POPULAR", "Unlimited traffic · Full-Device TUN · IPv6 Shield", "Buy 1 Month",
     "buy", true},
    {"Pro Quarterly", "499 RUB / 390*", "SAVE 16%", "Unlimited traffic · 90 days · Seamless renewal", "Buy 3 Months",
     "buy", false},
    {"Pro Annual", "1499 RUB / 1290*", "SAVE 37%", "Unlimited traffic · 365 days · Best value", "Buy 1 Year", "buy",
     false},
};

// -----------------------------------------------------------------------------------------------
// [SECTION] plan_card_header
// -----------------------------------------------------------------------------------------------

void plan_card_header(const Theme& theme, const PlanCard& plan) {
  const Text name_look{TextSizes::CARD_HEADING, plan.highlighted ? Palette::ACCENT : Palette::TEXT_PRIMARY, STRONG};
  const Text badge_look{TextSizes::BADGE, plan.highlighted ? Palette::ACCENT : Palette::SKY, STRONG};
  const Text price_look{TextSizes::ACTION, Palette::TEXT_PRIMARY, STRONG};
  const ImVec2 name_size = text_size(theme, plan.name, name_look);
  const ImVec2 badge_text = text_size(theme, plan.badge, badge_look);
  const ImVec2 badge_size(badge_text.x + 12, badge_text.y + 4);
  const ImVec2 price_size = text_size(theme, plan.price, price_look);

  Row row(std::max({name_size.y, badge_size.y, price_size.y}));
  row.next(name_size);
  label(theme, plan.name, name_look, false);
  row.next(badge_size);
  {
    FrameLook badge{rgba(plan.highlighted ? Palette::ACCENT_FILL : Palette::BUTTON_FILL), Stroke{}, 6,
                    Margin{6, 6, 2, 2}, false};
    Frame frame(badge);
    label(theme, plan.badge, badge_look, false);
  }
  row.next_right(price_size);
  label(theme, plan.price, price_look, false);
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// [SECTION] draw_plans_page
// -----------------------------------------------------------------------------------------------

void draw_plans_page(app::ClientApp& app, const Theme& theme) {
  label(theme, "Choose Your Plan", Text{TextSizes::PAGE_TITLE, Palette::TEXT_PRIMARY, STRONG});
  label(theme, "Pay with RUB (SBP / Card) or Telegram Stars · 5 devices included.",
        Text{TextSizes::SUB_HEADING, Palette::TEXT_MUTED});
  gap(10);
  for (size_t i = 0; i < std::size(PLANS); ++i) {
    const PlanCard& plan = PLANS[i];
    ImGui::PushID(static_cast<int>(i));
    {
      Frame frame(card(plan.highlighted));
      plan_card_header(theme, plan);
      gap(4);
      label(theme, plan.description, Text{TextSizes::SMALL, Palette::TEXT_MUTED});
      gap(7);
      ButtonLook look;
      look.text = Text{TextSizes::LABEL, plan.highlighted ? Palette::TEXT_ON_ACCENT : Palette::TEXT_PRIMARY, STRONG};
      look.fill = rgba(plan.highlighted ? Palette::ACCENT : Palette::BUTTON_FILL);
      look.outline = Stroke{1.0f, rgba(plan.highlighted ? Palette::ACCENT : Palette::CARD_STROKE)};
      look.radius = 9;
      look.min_size = ImVec2(available_width(), 33);
      if (button(theme, plan.button, look)) {
        // Whatever happens (a bad link, no xdg-open) shows nothing: the store is a convenience.
        (void)open_store_link(app.store_url, plan.action);
      }
    }
    ImGui::PopID();
    gap(8);
  }
  label(theme, std::string("* Telegram Stars price. Instant activation via @") + app::STORE_HANDLE + ".",
        Text{TextSizes::NOTE, Palette::TEXT_MUTED});
}

}  // namespace kovra::ui
