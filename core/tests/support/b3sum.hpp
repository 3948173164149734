#pragma once
// The b3sum program as an outside BLAKE3: tests write the inputs to files in a temporary folder
// and compare the project's derivations with what b3sum prints.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/files.hpp"

namespace kovra::test {

// run_b3sum runs b3sum with the given arguments and returns its first output line.
inline std::string run_b3sum(const std::string& program, const std::string& args) {
  const std::string command = "'" + program + "' --no-names " + args;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return "";
  }
  char line[256] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  const int status = pclose(pipe);
  EXPECT_TRUE(got) << command;
  EXPECT_EQ(status, 0) << command;
  std::string out(line);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

}  // namespace kovra::test
