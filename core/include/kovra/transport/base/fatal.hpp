#pragma once
// fatal ends the process for a broken invariant: one line on standard error, then abort.

namespace kovra {

[[noreturn]] void fatal(const char* what);

}  // namespace kovra
