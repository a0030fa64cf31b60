#pragma once
// Files of a test: a private temporary folder, and whole-file reads and writes.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace qz::testing {

// A fresh folder in the temporary directory ($TMPDIR, else /tmp), removed with everything it
// holds when the object goes: also after a failed assertion, and also where a test made parts of
// it unwritable. Only the process that made it removes it, so a forked child that exits normally
// leaves it to the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string operator/(std::string_view name) const;
  // The names directly in the folder, sorted.
  std::vector<std::string> Names() const;

 private:
  std::string path_;
  pid_t owner_;
};

// The bytes of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the content of a file (making it when needed).
void WriteFile(const std::string& path, std::string_view content);

}  // namespace qz::testing
