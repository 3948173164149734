#pragma once
// What a test program holds and how long it waits: its open descriptors and threads, counted
// before and after a test so nothing leaks, and bounded waits, so a fault fails its test within
// seconds instead of hanging it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace kovra::test {

// open_fds lists this process's open descriptors in increasing order (the listing's own left out).
std::vector<int> open_fds();
size_t open_fd_count();

// socket_count counts the open sockets alone. Tests whose process also runs libraries with
// descriptors of their own (GLib's wake-ups, a sanitizer's pipe to its symbolizer) compare it
// instead of every descriptor.
size_t socket_count();

// fd_listing names every open descriptor and what it refers to, one a line, for failure messages.
std::string fd_listing();

// thread_count counts this process's threads.
size_t thread_count();

// wait_until asks `done` every `every` until it holds or `limit` has passed; it returns whether
// it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds every = std::chrono::milliseconds(2));

// wait_for_detached waits until no more detached threads run than `baseline`.
bool wait_for_detached(size_t baseline, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace kovra::test
