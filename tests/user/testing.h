// What the tests of the session's components share: a folder for the
// cloud-files stand-in, and an item store that forwards to the real one so a
// test can override one call.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "db/userdb/userdb.h"
#include "x/windowsx/cfapi/standin.h"

namespace usertest {

// A fresh folder named after the test on a file system the stand-in
// supports (VANTRY_CFAPI_TEST_DIR, else the test temporary folder); empty,
// with the reason in *why, when there is none.
inline std::string StandinDir(const std::string& name, std::string* why) {
  const char* base = std::getenv("VANTRY_CFAPI_TEST_DIR");
  std::string parent = base ? base : ::testing::TempDir();
  if (!cfapi::standin::Supported(parent, why)) return "";
  std::string dir = parent + "/" + name + "_" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

class ForwardingDB : public userdb::DB {
 public:
  explicit ForwardingDB(std::shared_ptr<userdb::DB> real) : real_(std::move(real)) {}
  errx::Result<userdb::FileSystemItem> GetFileSystemItem(const std::string& p) override {
    return real_->GetFileSystemItem(p);
  }
  errx::Error CreateFileSystemItem(const std::string& p, const userdb::FileSystemItem& i) override {
    return real_->CreateFileSystemItem(p, i);
  }
  errx::Result<userdb::FileSystemItem> UpdateFileSystemItem(const std::string& p,
                                                            const userdb::FileSystemItemUpdate& u) override {
    return real_->UpdateFileSystemItem(p, u);
  }
  errx::Error DeleteFileSystemItem(const std::string& p) override { return real_->DeleteFileSystemItem(p); }
  errx::Error ReplaceFileSystemItem(const std::string& p, const userdb::FileSystemItem& i) override {
    return real_->ReplaceFileSystemItem(p, i);
  }
  errx::Error MoveItem(const std::string& s, const std::string& d, userdb::MoveItemFlags f) override {
    return real_->MoveItem(s, d, f);
  }
  void Close() override { real_->Close(); }

 private:
  std::shared_ptr<userdb::DB> real_;
};

}  // namespace usertest
