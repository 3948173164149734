/*
 * Turns a store URL and a plan action into one link, checks the finished link, appended action
 * included, and only then hands it to xdg-open.
 */
#include "ui/store_link.hpp"

#include "app/child_process.hpp"
#include "app/settings.hpp"
#include "kovra/transport/base/text.hpp"

namespace kovra::ui {

std::string store_link(std::string_view store_url, std::string_view action) {
  std::string_view text = trim_white_space(store_url);
  // Every trailing slash goes, so "shop//" with the action "buy" gives "shop?start=buy".
  while (!text.empty() && text.back() == '/') {
    text.remove_suffix(1);
  }
  if (text.find('?') != std::string_view::npos) {
    return std::string(text);
  }
  std::string link(text);
  link += "?start=";
  link += action;
  return link;
}

bool open_store_link(std::string_view store_url, std::string_view action) {
  const std::string link = store_link(store_url, action);
  if (!app::is_valid_https_url(link)) {
    return false;
  }
  // The link is xdg-open's only argument; no shell ever sees it.
  return app::start_program({"xdg-open", std::string(trim_white_space(link))}).ok();
}

}  // namespace kovra::ui
