#pragma once
// Real files for tests: fresh folders that go away with everything in them, a temporary HOME,
// whole-file reads and writes, and programs found on the search path.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovra::test {

// TempDir is a fresh folder under `under` (the system's temporary folder unless told),
// removed with everything in it when the TempDir goes. A folder that cannot be made ends the
// program with a message: no test can go on without it.
class TempDir {
 public:
  explicit TempDir(const std::filesystem::path& under = std::filesystem::temp_directory_path());
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // write puts `bytes` into the file `name` inside the folder and returns the file's path.
  std::string write(const std::string& name, std::span<const uint8_t> bytes) const;

 private:
  std::filesystem::path path_;
};

// TempHome points HOME at a fresh folder for its lifetime, then puts the old HOME (or its
// absence) back and removes the folder.
class TempHome {
 public:
  explicit TempHome(const std::filesystem::path& under = std::filesystem::temp_directory_path());
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  ~TempHome();
  const std::filesystem::path& path() const { return dir_.path(); }
  // settings_file is where the desktop program keeps its settings under this HOME.
  std::filesystem::path settings_file() const { return path() / ".config" / "Kovra" / "config.ini"; }

 private:
  TempDir dir_;
  std::optional<std::string> old_home_;
};

// read_file returns a file's whole contents; a missing file reads as empty.
std::string read_file(const std::filesystem::path& path);

// write_file replaces a file's contents with `text`, making the folders above it first.
void write_file(const std::filesystem::path& path, std::string_view text);

// find_program is the first executable `name` on PATH, or nothing.
std::optional<std::string> find_program(const std::string& name);

}  // namespace kovra::test
