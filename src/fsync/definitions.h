// Vocabulary of the sync decision engine: the items it compares, the decisions it emits and
// the interfaces it needs. Standard library only, so the engine stays free of I/O, JSON and
// the rest of the program.
#pragma once

#include <any>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Not a top-level namespace: POSIX declares a global function fsync(int) in <unistd.h>,
// which a namespace of the same name at global scope collides with.
namespace vantry::fsync {

// An error as a value. A default-constructed Error means "no error". The cause keeps the
// caller's original error object (for example a context's cancellation error) so that it can
// be recovered intact after travelling through the engine.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::any cause = {})
      : failed_(true), message_(std::move(message)), cause_(std::move(cause)) {}

  explicit operator bool() const { return failed_; }
  const std::string& Message() const { return message_; }
  const std::any& Cause() const { return cause_; }

 private:
  bool failed_ = false;
  std::string message_;
  std::any cause_;
};

// Cancellation as the engine sees it: Err() is falsy while the check may go on, and once
// cancelled it returns the error the check must return. The session adapts its own context
// type to this (see FuncCanceller).
class Canceller {
 public:
  virtual ~Canceller() = default;
  virtual Error Err() const = 0;
};

class NeverCancelled final : public Canceller {
 public:
  Error Err() const override { return {}; }
};

class FuncCanceller final : public Canceller {
 public:
  explicit FuncCanceller(std::function<Error()> err) : err_(std::move(err)) {}
  Error Err() const override { return err_ ? err_() : Error(); }

 private:
  std::function<Error()> err_;
};

enum CommitedFlag : int {
  CommitedYes = 0,
  CommitedNo = 1,
  CommitedAwaitingRemoteDeletion = 2,
};

enum DecisionFlag : int {
  DecisionUploadLocal = 0,
  DecisionCreateDirLocal = 1,
  DecisionCreateDirRemote = 2,
  DecisionDownloadRemote = 3,
  DecisionDeleteLocal = 4,
  DecisionDeleteRemote = 5,
  DecisionConflict = 6,
  DecisionDeleteLocalAndCreateDirLocal = 7,
  DecisionDeleteLocalAndDownloadRemote = 8,
};

// Values outside the enumerations give the empty text.
std::string ToString(CommitedFlag f);
std::string ToString(DecisionFlag f);

struct LocalItem {
  std::string RelativePath;
  bool Dir = false;
  std::string Etag;
  CommitedFlag Commited = CommitedYes;
};

struct RemoteItem {
  std::string RelativePath;
  bool Dir = false;
  std::string Etag;
};

using LocalItems = std::vector<LocalItem>;
using RemoteItems = std::vector<RemoteItem>;

struct Conflict {
  LocalItem li;
  RemoteItem ri;
};
using Conflicts = std::vector<Conflict>;

struct DecisionWhy {
  bool LocalItemPresent = false;
  bool LocalItemDir = false;
  std::string LocalItemEtag;
  std::string LocalItemCommited;
  bool RemoteItemPresent = false;
  bool RemoteItemDir = false;
  std::string RemoteItemEtag;

  // One compact JSON object, members in field order.
  std::string ToJSONString() const;

  bool operator==(const DecisionWhy&) const = default;
};

// Either side may be absent (nullptr).
DecisionWhy newDecisionWhy(const LocalItem* li, const RemoteItem* ri);

struct Decision {
  std::string RelativePath;
  DecisionFlag Flag = DecisionUploadLocal;
  std::string RemoteValidEtag;
  bool RemoteIsDir = false;
  DecisionWhy Why;

  // The same unit of work: Why is deliberately left out.
  bool Same(const Decision& o) const {
    return RelativePath == o.RelativePath && Flag == o.Flag &&
           RemoteValidEtag == o.RemoteValidEtag && RemoteIsDir == o.RemoteIsDir;
  }
};

struct Options {
  bool RemoteFSDeleteNonEmptyFolder = false;
  bool LocalFSDeleteNonEmptyFolder = false;
};

// Listers return the direct children of relativePath, each with its full path, appended to
// `out` (which the engine passes empty). An unknown path, or one that is not a directory on
// that side, gives an empty list, not an error. Any error aborts the whole check.
//
// GetChild appends the one child of relativePath whose full path is childPath, if there is
// one: what GetChildren would list for it, errors included. A decision's re-check looks at
// one entry, and listing a folder of thousands for each decision made uploads quadratic;
// a lister that can look one entry up directly overrides it.
// Moves the entries of a listing that stand at childPath to out.
template <class Items>
void TakeChild(Items& listing, const std::string& childPath, Items& out) {
  for (auto& i : listing) {
    if (i.RelativePath == childPath) out.push_back(std::move(i));
  }
}

class LocalFS {
 public:
  virtual ~LocalFS() = default;
  virtual Error GetChildren(const std::string& relativePath, LocalItems& out) = 0;
  virtual Error GetChild(const std::string& relativePath, const std::string& childPath, LocalItems& out) {
    LocalItems all;
    if (Error e = GetChildren(relativePath, all)) return e;
    TakeChild(all, childPath, out);
    return {};
  }
};

class RemoteFS {
 public:
  virtual ~RemoteFS() = default;
  virtual Error GetChildren(const std::string& relativePath, RemoteItems& out) = 0;
  virtual Error GetChild(const std::string& relativePath, const std::string& childPath, RemoteItems& out) {
    RemoteItems all;
    if (Error e = GetChildren(relativePath, all)) return e;
    TakeChild(all, childPath, out);
    return {};
  }
};

// Called once per decision, in emission order, on the checking thread. An error stops the
// check and is returned to the engine's caller.
using DecisionCallback = std::function<Error(const Canceller& ctx, const Decision& d)>;

}  // namespace vantry::fsync
