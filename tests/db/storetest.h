// Helpers for item-store tests: a temporary account folder and raw access to
// the store file.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/dbtools/lmdbfile.h"
#include "db/model/model.h"

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vantry-db-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string account() const { return path_ + "/0f8fad5b-d9cb-469f-a165-70867728950e"; }

 private:
  std::string path_;
};

// Every key/value of bucket "fs" of a closed store file.
inline std::vector<std::pair<std::string, std::string>> RawRecords(const std::string& dbPath) {
  std::vector<std::pair<std::string, std::string>> out;
  auto f = dbtools::LMDBFile::Open(dbPath);
  if (!f) return out;
  auto dbi = (*f)->Bucket("fs", false);
  if (!dbi) return out;
  (void)(*f)->View([&](MDB_txn* txn) -> errx::Error {
    MDB_cursor* c = nullptr;
    mdb_cursor_open(txn, *dbi, &c);
    MDB_val k, v;
    for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT)) {
      out.emplace_back(std::string(static_cast<char*>(k.mv_data), k.mv_size),
                       std::string(static_cast<char*>(v.mv_data), v.mv_size));
    }
    mdb_cursor_close(c);
    return {};
  });
  return out;
}

// Runs fn in a write transaction on bucket "fs" of a closed store file.
inline errx::Error RawUpdate(const std::string& dbPath,
                             const std::function<errx::Error(MDB_txn*, MDB_dbi)>& fn) {
  auto f = dbtools::LMDBFile::Open(dbPath);
  if (!f) return f.error();
  auto dbi = (*f)->Bucket("fs", true);
  if (!dbi) return dbi.error();
  return (*f)->Update([&](MDB_txn* txn) { return fn(txn, *dbi); });
}
