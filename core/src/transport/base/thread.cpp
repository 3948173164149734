#include "kovra/transport/base/thread.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "kovra/transport/base/fatal.hpp"

namespace kovra {
namespace {

std::atomic<size_t> g_live_detached{0};

void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

pthread_t start(std::function<void()> body, bool detached) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, THREAD_STACK_LEN) != 0 ||
      (detached && pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)) {
    fatal("failed to spawn thread");
  }
  auto* heap_body = new std::function<void()>(std::move(body));
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, run_body, heap_body);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete heap_body;
    fatal("failed to spawn thread");
  }
  return thread;
}

}  // namespace

JoinableThread::JoinableThread(std::function<void()> body) : thread_(start(std::move(body), false)), started_(true) {}

JoinableThread::JoinableThread(JoinableThread&& o) noexcept
    : thread_(o.thread_), started_(std::exchange(o.started_, false)) {}

JoinableThread& JoinableThread::operator=(JoinableThread&& o) noexcept {
  if (this != &o) {
    join();
    thread_ = o.thread_;
    started_ = std::exchange(o.started_, false);
  }
  return *this;
}

JoinableThread::~JoinableThread() { join(); }

void JoinableThread::join() {
  if (started_) {
    pthread_join(thread_, nullptr);
    started_ = false;
  }
}

void JoinableThread::detach() {
  if (started_) {
    pthread_detach(thread_);
    started_ = false;
  }
}

void spawn_detached(std::function<void()> body) {
  g_live_detached.fetch_add(1);
  start(
      [body = std::move(body)]() mutable {
        body();
        // Release what the body captured before the count says this thread is done.
        body = nullptr;
        g_live_detached.fetch_sub(1);
      },
      true);
}

size_t live_detached_threads() { return g_live_detached.load(); }

struct StandbyLauncher::Slot {
  std::mutex mutex;
  std::condition_variable wake;
  std::function<void()> body;  // empty when the launcher let go without work
  bool released = false;
};

namespace {

void wait_parked(std::shared_ptr<StandbyLauncher::Slot> slot) {
  std::function<void()> body;
  {
    std::unique_lock lock(slot->mutex);
    slot->wake.wait(lock, [&] { return slot->released; });
    body = std::move(slot->body);
  }
  slot.reset();
  if (body) {
    body();
  }
}

void release(StandbyLauncher::Slot& slot, std::function<void()> body) {
  {
    std::lock_guard lock(slot.mutex);
    slot.body = std::move(body);
    slot.released = true;
  }
  slot.wake.notify_one();
}

}  // namespace

StandbyLauncher::StandbyLauncher() { start_standby(); }

StandbyLauncher::~StandbyLauncher() {
  if (parked_) {
    release(*parked_, nullptr);
  }
}

void StandbyLauncher::start_standby() {
  parked_ = std::make_shared<Slot>();
  // A parked thread holds nothing but its slot, so it counts as live only once it has work:
  // a launcher that lives as long as a server does not keep the count up.
  start([slot = parked_]() mutable { wait_parked(std::move(slot)); }, true);
}

void StandbyLauncher::launch(std::function<void()> body) {
  g_live_detached.fetch_add(1);
  release(*parked_, [body = std::move(body)]() mutable {
    body();
    body = nullptr;
    g_live_detached.fetch_sub(1);
  });
  start_standby();
}

}  // namespace kovra
