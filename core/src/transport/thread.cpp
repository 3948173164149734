#include "kovra/thread.hpp"

#include <memory>
#include <utility>

#include "kovra/fatal.hpp"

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

JoinableThread::JoinableThread(JoinableThread&& o) noexcept : thread_(o.thread_), started_(std::exchange(o.started_, false)) {}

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

}  // namespace kovra
