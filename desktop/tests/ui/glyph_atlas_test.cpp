// The glyph atlas on whole frames: names in four scripts drawn with glyphs of their own wherever
// the window shows them, typed text, a character no font has, and what a rebuild bakes.

#include <gtest/gtest.h>

#include "headless.hpp"
#include "ui/glyph_atlas.hpp"

namespace kovra::ui {
namespace {

using kovra::test::glyph_text;
using kovra::test::Headless;

// Online entries whose names need Latin Extended, Cyrillic, Greek and CJK glyphs; the last comes
// from a font fontconfig finds, since DejaVu has none.
std::vector<app::ServerEntry> scripts_directory() {
  const std::string pub(64, 'a');
  return {
      app::ServerEntry{"pl", "PL", "Polska", "Łódź — Źdźbło, gęślą jaźń", "127.0.0.1:9", pub, 12, true},
      app::ServerEntry{"ru", "RU", "Россия", "Москва — Щёлково", "127.0.0.1:9", pub, 40, true},
      app::ServerEntry{"gr", "GR", "Ελλάδα", "Αθήνα — Θεσσαλονίκη", "127.0.0.1:9", pub, 30, true},
      app::ServerEntry{"jp", "JP", "日本", "東京 — 大阪", "127.0.0.1:9", pub, std::nullopt, true},
  };
}

bool contains(const std::u16string& drawn, const std::string& text) {
  return drawn.find(glyph_text(text)) != std::u16string::npos;
}

TEST(GlyphAtlas, NamesInFourScriptsAreDrawnWithTheirOwnGlyphsWhereverShown) {
  Headless ui;
  app::ClientApp app;
  app.server_list.replace(scripts_directory());
  for (const app::ServerEntry& entry : scripts_directory()) {
    SCOPED_TRACE(entry.id);
    const std::string title = entry.country + " — " + entry.city;
    const std::string place = entry.code + " · " + entry.country + " (" + entry.city + ")";

    app.page = app::Page::Servers;
    app.server_id.reset();
    ui.frame(app);
    std::u16string drawn = ui.drawn_text();
    EXPECT_TRUE(contains(drawn, title));

    // The location line, and the hero's label once connected there.
    app.page = app::Page::Connect;
    app.server_id = entry.id;
    ui.frame(app);
    drawn = ui.drawn_text();
    EXPECT_TRUE(contains(drawn, place));
    app::ConnectionHandle handle = kovra::test::fake_handle();
    handle.label = place;
    app.connection = app::Connected{std::move(handle)};
    ui.frame(app);
    drawn = ui.drawn_text();
    EXPECT_TRUE(contains(drawn, place + "  |  127.0.0.1:1080"));
    EXPECT_EQ(drawn.find(REPLACEMENT_GLYPH), std::u16string::npos);
    app.connection = app::Disconnected{};
  }

  // Every character is in the fonts that drew it, and not in one that drew none: the atlas holds
  // characters, not the blocks they come from.
  const ImFont* row_title = ui.theme().font(TextSizes::ROW_TITLE, STRONG);
  const ImFont* timer = ui.theme().font(TextSizes::PAGE_TITLE, STRONG | MONO);
  for (const char16_t c : glyph_text("ŁźęЩёΘή東京")) {
    SCOPED_TRACE(static_cast<int>(c));
    EXPECT_NE(row_title->FindGlyphNoFallback(c), nullptr);
    EXPECT_EQ(timer->FindGlyphNoFallback(c), nullptr);
  }
  // Once baked, the same texts ask for nothing more.
  app.page = app::Page::Servers;
  app.server_id.reset();
  ui.frame(app);
  EXPECT_EQ(ui.rebuilds(), 0);
}

TEST(GlyphAtlas, TypedTextIsDrawnWithItsGlyphs) {
  Headless ui(ImVec2(440, 1600));
  app::ClientApp app;
  app.page = app::Page::Settings;
  ASSERT_TRUE(ui.click(app, "##bypass"));
  const std::u16string typed = u"Жук·λ日";
  for (const char16_t c : typed) {
    ImGui::GetIO().AddInputCharacterUTF16(c);
    ui.frame(app);
  }
  EXPECT_EQ(app.bypass, "Жук·λ日");
  ui.frame(app);
  EXPECT_NE(ui.drawn_text().find(typed), std::u16string::npos);
}

TEST(GlyphAtlas, ACharacterNoFontHasIsOneReplacementMark) {
  Headless ui;
  app::ClientApp app;
  app.page = app::Page::Servers;
  // U+0378 is unassigned: no font draws it.
  app.server_list.replace(
      {app::ServerEntry{"xx", "XX", "Nowhere", "\xCD\xB8", "127.0.0.1:9", std::string(64, 'a'), 5, true}});
  ui.frame(app);
  const std::u16string drawn = ui.drawn_text();
  EXPECT_NE(drawn.find(u"Nowhere—\uFFFD"), std::u16string::npos);
  EXPECT_EQ(drawn.find(u'?'), std::u16string::npos);
  // It is asked for once: the next frames rebuild nothing.
  ui.frame(app);
  EXPECT_EQ(ui.rebuilds(), 0);
}

}  // namespace
}  // namespace kovra::ui
