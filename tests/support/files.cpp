#include "support/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qz::testing {

namespace fs = std::filesystem;

namespace {

// The name prefix of the folders that death-test children of process `pid` make.
std::string childPrefix(pid_t pid) { return "qz-test.child-" + std::to_string(pid) + "."; }

// Removes the folders of this process's death-test children: such a child re-runs the test up to
// the statement expected to end it, and that ends the process without unwinding the stack.
void removeChildFolders() {
  std::error_code ec;
  const std::string prefix = childPrefix(::getpid());
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path(ec), ec))
    if (e.path().filename().string().rfind(prefix, 0) == 0) fs::remove_all(e.path(), ec);
}

}  // namespace

TempDir::TempDir() : owner_(::getpid()) {
  std::string name = "qz-test.";
  // A re-run child carries the flag from its start; the death-test style may be set only later,
  // by the test body.
  if (::testing::internal::InDeathTestChild() || !GTEST_FLAG_GET(internal_run_death_test).empty()) {
    name = childPrefix(::getppid());
  } else {
    static const bool sweeps = std::atexit(removeChildFolders) == 0;
    (void)sweeps;
  }
  std::string tmpl = (fs::temp_directory_path() / (name + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + tmpl);
  path_ = tmpl;
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), owner_(other.owner_) {
  other.path_.clear();
}

TempDir::~TempDir() {
  if (path_.empty() || ::getpid() != owner_) return;
  std::error_code ec;
  if (fs::remove_all(path_, ec) != static_cast<std::uintmax_t>(-1) && !ec) return;
  // A folder the test made read-only (or not searchable) keeps its entries: open them all up and
  // try again.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

std::vector<std::string> TempDir::Names() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(path_)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace qz::testing
