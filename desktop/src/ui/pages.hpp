#pragma once
// The window's frame and its pages. Pages are functions of the application record: they read it,
// change it and call the app operations; nothing is kept between frames.

#include "app/client_app.hpp"
#include "shell/window_host.hpp"
#include "ui/theme.hpp"
#include "ui/widgets.hpp"

namespace kovra::ui {

// draw_window lays out a whole frame: the theme, the title bar, the tabs, the central panel with
// its glow and the scrolling page, and the window border. When `drawn_items` is given, it
// receives where every interactive item was drawn.
void draw_window(app::ClientApp& app, const Theme& theme, shell::WindowHost& host,
                 std::vector<DrawnItem>* drawn_items = nullptr);

// draw_page draws the body of the current page, exactly one of the four below.
void draw_page(app::ClientApp& app, const Theme& theme, shell::WindowHost& host);

// title_bar draws the logo, name, badge and window buttons, and names the drag zone.
void title_bar(app::ClientApp& app, const Theme& theme, shell::WindowHost& host);

// nav_bar draws the four tabs; a click sets `page`.
void nav_bar(app::Page& page, const Theme& theme);

void draw_connect_page(app::ClientApp& app, const Theme& theme, shell::WindowHost& host);
void draw_servers_page(app::ClientApp& app, const Theme& theme);
void draw_plans_page(app::ClientApp& app, const Theme& theme);
void draw_settings_page(app::ClientApp& app, const Theme& theme, shell::WindowHost& host);

// connect_hero draws the hero card's body: the state pill, the power ring and the state texts.
void connect_hero(app::ClientApp& app, const Theme& theme);

}  // namespace kovra::ui
