#include "db/olddb/olddb.h"

#include <nlohmann/json.hpp>

#include "x/jsonx/jsonx.h"

namespace olddb {

namespace {
constexpr const char* kBucket = "fs";

std::string Parent(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}
}  // namespace

errx::Result<FileSystemItem> JSONToFileSystemItem(std::string_view text) {
  auto doc = jsonx::Parse(text);
  if (!doc) return errx::Error::Wrap(doc.error(), "decoding legacy FileSystemItem");
  try {
    const auto& j = *doc;
    if (!j.is_object()) return errx::Error::New("legacy FileSystemItem is not a JSON object");
    FileSystemItem it;
    if (auto v = j.find("dir"); v != j.end() && !v->is_null()) it.Dir = v->get<bool>();
    if (auto v = j.find("path"); v != j.end() && !v->is_null()) it.Path = v->get<std::string>();
    if (auto v = j.find("modifiedAt"); v != j.end() && !v->is_null()) {
      auto t = dbtools::ParseRFC3339(v->get<std::string>());
      if (!t) return t.error();
      it.ModifiedAt = *t;
    }
    if (auto v = j.find("size"); v != j.end() && !v->is_null()) {
      if (!v->is_number_unsigned()) return errx::Error::New("FileSystemItem size is not an unsigned integer");
      it.Size = v->get<uint64_t>();
    }
    if (auto v = j.find("etag"); v != j.end() && !v->is_null()) it.Etag = v->get<std::string>();
    if (auto v = j.find("commited"); v != j.end() && !v->is_null()) {
      auto c = model::CommitedFromJSON(*v);
      if (!c) return c.error();
      it.Commited = *c;
    }
    if (auto v = j.find("children"); v != j.end() && !v->is_null()) {
      if (!v->is_object()) return errx::Error::New("legacy FileSystemItem children is not an object");
      for (auto& [k, _] : v->items()) it.Children.push_back(k);
    }
    return it;
  } catch (const nlohmann::json::exception& e) {
    return errx::Error::New(std::string("decoding legacy FileSystemItem: ") + e.what());
  }
}

namespace {

class oldDB final : public DB {
 public:
  oldDB(std::unique_ptr<dbtools::LMDBFile> f, MDB_dbi dbi) : f_(std::move(f)), dbi_(dbi) {}

  errx::Result<FileSystemItem> GetFileSystemItem(const std::string& rPath) override {
    std::string raw;
    bool found = false;
    errx::Error err = f_->View([&](MDB_txn* txn) -> errx::Error {
      std::string_view v;
      auto r = dbtools::TxnGet(txn, dbi_, rPath, v);
      if (!r) return r.error();
      found = *r;
      raw.assign(v);
      return {};
    });
    if (err) return err;
    if (found) return JSONToFileSystemItem(raw);
    if (rPath != "/") {
      if (auto e = RemoveFromParent(rPath)) return e;
    }
    return dbtools::ErrNotFound();
  }

  errx::Error Close() override { return f_->Close(); }

 private:
  errx::Error RemoveFromParent(const std::string& rPath) {
    return f_->Update([&](MDB_txn* txn) -> errx::Error {
      std::string parent = Parent(rPath);
      std::string_view v;
      auto r = dbtools::TxnGet(txn, dbi_, parent, v);
      if (!r) return r.error();
      if (!*r) return {};
      auto doc = jsonx::Parse(v);
      if (!doc) return errx::Error::Wrap(doc.error(), "decoding legacy FileSystemItem");
      try {
        auto& j = *doc;
        auto ch = j.find("children");
        if (ch == j.end() || !ch->is_object() || !ch->contains(rPath)) return {};
        ch->erase(rPath);
        return dbtools::TxnPut(txn, dbi_, parent, j.dump());
      } catch (const nlohmann::json::exception& e) {
        return errx::Error::New(std::string("decoding legacy FileSystemItem: ") + e.what());
      }
    });
  }

  std::unique_ptr<dbtools::LMDBFile> f_;
  MDB_dbi dbi_;
};

}  // namespace

errx::Result<std::unique_ptr<DB>> NewUserDB(const std::string& sub, const std::string& accountPath,
                                            const dbtools::LMDBOptions& opts) {
  auto f = dbtools::LMDBFile::Open(accountPath + ".db", opts);
  if (!f) return f.error();
  auto dbi = (*f)->Bucket(kBucket, true);
  if (!dbi) return dbi.error();
  errx::Error err = (*f)->Update([&](MDB_txn* txn) -> errx::Error {
    std::string_view v;
    auto r = dbtools::TxnGet(txn, *dbi, "/", v);
    if (!r) return r.error();
    if (*r) return {};
    nlohmann::ordered_json root;
    root["dir"] = true;
    root["path"] = "/";
    root["modifiedAt"] = dbtools::FormatRFC3339(dbtools::kZeroTime);
    root["size"] = 0;
    root["etag"] = "";
    root["commited"] = static_cast<int>(model::CommitedYes);
    root["children"] = nlohmann::ordered_json::object();
    return dbtools::TxnPut(txn, *dbi, "/", root.dump());
  });
  if (err) return err;
  return std::unique_ptr<DB>(new oldDB(std::move(*f), *dbi));
}

}  // namespace olddb
