/*
 * Prints a message to stderr, then aborts without running exit-time destructors.
 */
#include "kovra/transport/base/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace kovra {

void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace kovra
