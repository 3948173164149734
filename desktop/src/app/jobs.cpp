#include "app/jobs.hpp"

#include "app/self_test.hpp"
#include "app/speed_test.hpp"
#include "app/status_texts.hpp"
#include "kovra/transport/base/thread.hpp"

namespace kovra::app {

void start_self_test(ClientApp& app) {
  if (!app.selftest_busy.try_start()) {
    return;
  }
  set_status(app, SELF_TEST_RUNNING_STATUS, false);
  spawn_detached([result = app.selftest_result, busy = app.selftest_busy]() mutable {
    self_test_worker(std::move(result), std::move(busy));
  });
}

void start_speed_test(ClientApp& app) {
  if (!app.speedtest_busy.try_start()) {
    return;
  }
  set_status(app, SPEED_TEST_RUNNING_STATUS, false);
  std::optional<uint16_t> port;
  if (const ConnectionHandle* handle = connected_handle(app)) {
    port = handle->port;
  }
  spawn_detached([result = app.speedtest_result, busy = app.speedtest_busy, port, url = app.speed_test_url]() mutable {
    speed_test_worker(std::move(result), std::move(busy), port, std::move(url));
  });
}

}  // namespace kovra::app
