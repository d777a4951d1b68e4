// A throwaway home folder for tests that touch the data locations.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

// Redirects HOME to a new mkdtemp directory for the object's lifetime. HOME is process-wide, so
// only one instance should be live at a time.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/vantry-home-XXXXXX";
    path_ = ::mkdtemp(tmpl);
    if (const char* h = std::getenv("HOME")) old_ = h;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    // An unset HOME is unset again rather than set to an empty value.
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string data() const { return path_ + "/Torvanel-Vantry"; }

 private:
  std::string path_;
  std::optional<std::string> old_;
};
