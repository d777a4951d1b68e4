// One account's file tree as the service keeps it: folders and files in
// memory, file contents in numbered blob files (never named after anything a
// client sent, so no client name can reach outside the data folder).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testserver {

// An HTTP-flavoured outcome: code 0 is success.
struct Status {
  int code = 0;
  std::string message;
  bool ok() const { return code == 0; }
};

// A finished upload waiting to be attached to a file: a blob file (id), or
// small contents kept in memory (data), which seeding many files needs.
struct Blob {
  uint64_t id = 0;
  std::shared_ptr<const std::string> data;
  uint64_t size = 0;
  std::string etag;
};

// An open file content.
class Content {
 public:
  Content(int fd, std::shared_ptr<const std::string> data, uint64_t size)
      : fd_(fd), data_(std::move(data)), size_(size) {}
  ~Content();
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;
  uint64_t Size() const { return size_; }
  // Reads up to n bytes at off; 0 at the end, -1 on an error.
  long ReadAt(char* buf, size_t n, uint64_t off) const;

 private:
  int fd_;
  std::shared_ptr<const std::string> data_;
  uint64_t size_;
};

// A snapshot of one entry, for tests and tools.
struct Entry {
  std::string path;  // address path ("/shares/<id>/..." inside shares)
  std::string name;
  bool folder = false;
  std::string id;  // share entries only
  bool shared = false;
  bool read_only = false;
  std::string owner;
  int64_t created_ns = 0, modified_ns = 0, sync_ns = 0;
  std::optional<int64_t> deleted_ns;
  std::string old_path;
  uint64_t size = 0;
  std::string etag;
};

// Splits "/a/b" into elements; rejects ".", ".." and unsafe names.
std::optional<std::vector<std::string>> SplitPath(const std::string& path);
// A single safe path element: not empty, not "." or "..", no "/", "\\", NUL or control bytes.
bool SafeName(const std::string& name);
std::string FormatTime(int64_t ns);                      // RFC 3339, UTC, trimmed fraction
std::optional<int64_t> ParseTime(const std::string& t);  // RFC 3339 with any offset
int64_t NowNs();

class Tree {
 public:
  Tree(std::string blob_dir, std::string owner, std::shared_ptr<std::atomic<uint64_t>> blob_seq);
  ~Tree();

  // Files API. Paths are element lists as decoded from the request.
  Status Metadata(const std::vector<std::string>& path, nlohmann::ordered_json& out);
  // Opens a file's content for reading.
  Status OpenFile(const std::vector<std::string>& path, std::shared_ptr<Content>& out);
  // Checks that a file may be written at path (create: must not exist).
  Status CheckWrite(const std::vector<std::string>& path, bool create);
  Status PutFile(const std::vector<std::string>& path, const Blob& blob,
                 std::optional<int64_t> modified_ns, bool create);
  Status MakeFolder(const std::vector<std::string>& path);
  Status Move(const std::vector<std::string>& path, const std::string& new_parent,
              const std::string& new_name);
  Status Delete(const std::vector<std::string>& path);

  // Direct access for tests and tools.
  std::optional<Entry> Stat(const std::vector<std::string>& path);
  std::vector<Entry> List(const std::vector<std::string>& path);
  Status Remove(const std::vector<std::string>& path);  // anywhere, for good
  std::string AddShare(const std::string& name, bool folder, bool read_only,
                       const std::string& owner, const Blob* content);
  Status SetModified(const std::vector<std::string>& path, int64_t modified_ns);

  // Blobs: written by the caller to BlobPath(id) and then attached.
  uint64_t NewBlobId();
  std::string BlobPath(uint64_t id) const;

  nlohmann::json Save();
  bool Load(const nlohmann::json& j);

  struct Node;

 private:
  Node* Find(const std::vector<std::string>& path, size_t n);
  Node* Find(const std::vector<std::string>& path) { return Find(path, path.size()); }
  Status WritableParent(const std::vector<std::string>& path, Node*& parent);
  void Touch(Node* n);
  int64_t Tick();
  void DropBlobs(Node* n);
  std::string PathOf(const Node* n) const;
  Entry ToEntry(const Node* n) const;
  void ChildJson(const Node* c, nlohmann::ordered_json& out) const;

  std::mutex mu_;
  std::string blob_dir_;
  std::string owner_;
  std::shared_ptr<std::atomic<uint64_t>> blob_seq_;
  std::unique_ptr<Node> root_;
  int64_t last_tick_ = 0;
};

}  // namespace testserver
