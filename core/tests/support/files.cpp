/*
 * Makes and removes real folders and files for tests, and swaps the HOME variable of the whole
 * process. TempHome owns a TempDir member, so its destructor puts HOME back first and the folder
 * goes afterwards. TempDir::write goes through write_file, so a name with subfolders works too.
 */
#include "support/files.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace kovra::test {

TempDir::TempDir(const std::filesystem::path& under) {
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards.
  std::string pattern = (under / "kovra-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror(("cannot make a temporary folder in " + under.string()).c_str());
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports file system errors without throwing, which would end
  // the program from a destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, std::span<const uint8_t> bytes) const {
  const std::filesystem::path file = path_ / name;
  write_file(file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return file.string();
}

TempHome::TempHome(const std::filesystem::path& under) : dir_(under) {
  if (const char* old = std::getenv("HOME")) {
    // Copied before setenv, which may invalidate the pointer from getenv.
    old_home_ = old;
  }
  setenv("HOME", dir_.path().c_str(), 1);
}

TempHome::~TempHome() {
  if (old_home_) {
    setenv("HOME", old_home_->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry means the current folder.
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace kovra::test
