// The files API client: the one component that talks to an account's file
// service. Six operations on account paths ("/"-separated, leading "/"),
// each sent with the account's bearer token and sent again with a refreshed
// token while the service answers 401, at most three times a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/users.h"
#include "x/contextx/context.h"
#include "x/errx/errx.h"
#include "x/httpx/httpx.h"

namespace api {

// An instant with the zone offset it was written with (RFC 3339 keeps both;
// IsChanged compares both).
struct Time {
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec = kZeroSec;  // seconds since 1970-01-01 UTC
  int32_t nsec = 0;
  int32_t offset = 0;  // seconds east of UTC

  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  int64_t UnixMilli() const { return sec * 1000 + nsec / 1000000; }
  bool SameInstant(const Time& o) const { return sec == o.sec && nsec == o.nsec; }
  bool operator==(const Time&) const = default;  // same instant and offset

  // RFC 3339, with "Z" or a numeric offset; fraction digits past the ninth
  // (nanoseconds) are ignored.
  static errx::Result<Time> Parse(std::string_view text);
  static Time FromUnixNanos(int64_t ns, int32_t offset = 0);
  // RFC 3339 with the fraction's trailing zeros removed ("Z" for offset 0).
  std::string Format() const;
};

// "file" marks a file; every other value is a folder.
using FileSystemItemType = std::string;
inline constexpr std::string_view kFile = "file";
inline constexpr std::string_view kFolder = "folder";

class IFileSystemItem {
 public:
  virtual ~IFileSystemItem() = default;
  virtual const FileSystemItemType& GetType() const = 0;
  virtual const Time& GetSyncLastModified() const = 0;
};

struct FileSystemItem : IFileSystemItem {
  std::string Name;
  std::string Owner;
  FileSystemItemType Type;
  std::optional<Time> CreatedAt;
  std::optional<Time> ModifiedAt;
  std::optional<Time> DeletedAt;
  std::string OldPath;
  bool Shared = false;
  bool ReadOnly = false;
  Time SyncLastModified;

  const FileSystemItemType& GetType() const override { return Type; }
  const Time& GetSyncLastModified() const override { return SyncLastModified; }
};

struct FolderChild {
  std::string Name;
  FileSystemItemType Type;
  Time CreatedAt;
  Time ModifiedAt;
  std::optional<Time> DeletedAt;
  bool ReadOnly = false;
  bool Shared = false;
  std::string OldPath;
  std::optional<uint64_t> Size;
  std::optional<std::string> Etag;
  std::optional<std::string> ID;

  // The name under which the entry is stored locally: its ID followed by the
  // extension of Name when it has an ID, else Name.
  std::string GetLocalName() const;
};

struct Folder : FileSystemItem {
  std::vector<FolderChild> Children;

  // Whether `n` (a newer listing of this folder) differs in anything the
  // sync cares about; SyncLastModified and the children's times are ignored.
  bool IsChanged(const Folder& n) const;
};

// A metadata answer larger than this is refused (a folder of a million
// entries stays below it).
inline constexpr size_t kMaxMetadataBytes = 256u << 20;
// A metadata answer during which the service sends nothing for this long
// fails: one stalled answer would hold up the remote tree cache's check.
inline constexpr std::chrono::seconds kMetadataStall{30};

// The fixed error texts callers compare by value.
inline constexpr std::string_view kFileNotFound = "File not found";
inline constexpr std::string_view kFileAlreadyExist = "File already exist";
const errx::Error& ErrFileNotFound();
const errx::Error& ErrFileAlreadyExist();
bool IsFileNotFound(const errx::Error& e);

// JSON as the service writes it (members in the documented order; absent
// optional values as null).
nlohmann::ordered_json ToJSON(const FileSystemItem& i);
nlohmann::ordered_json ToJSON(const FolderChild& c);
nlohmann::ordered_json ToJSON(const Folder& f);
// A metadata answer: a FileSystemItem when "type" is "file", a Folder
// otherwise; a missing or non-text "type" is an error, as is a member of
// another type than the service writes, or nesting deeper than
// jsonx::kMaxDepth (see FolderReader).
errx::Result<std::shared_ptr<IFileSystemItem>> DecodeMetadata(std::string_view body);

// Lexical cleaning of an account path; the third element of a path under
// "/shares" loses its extension (a local share name back to its id).
std::string CleanPath(std::string_view p);
// Every element percent-encoded as a URL path segment.
std::string EncodePath(std::string_view cleaned);

// Progress of an upload: file bytes read so far. Called on a task of its own.
using ProgressCallback = std::function<void(uint64_t)>;

// The access token source: force asks for a refreshed token.
using TokenSource =
    std::function<errx::Result<config::Token>(const contextx::Context& ctx, bool force)>;

// An open local file to upload.
class File {
 public:
  virtual ~File() = default;
  struct Info {
    uint64_t size = 0;
    std::string name;  // base name
    Time modTime;      // with the local zone offset
  };
  virtual errx::Result<Info> Stat() = 0;
  virtual errx::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual errx::Error Rewind() = 0;
};
errx::Result<std::unique_ptr<File>> OpenFile(const std::string& path);
// The entity tag UploadFile would give the file's current content: the
// lower-case hex MD5 of its bytes.
errx::Result<std::string> FileETag(const std::string& path);

// What DownloadFile hands over: the answer body, read to its end and closed
// by the caller.
using ReadCloser = httpx::Response;

class Handle {
 public:
  virtual ~Handle() = default;
  virtual errx::Result<std::shared_ptr<IFileSystemItem>> GetMetadata(const contextx::Context& ctx,
                                                                     std::string_view path) = 0;
  // Range "bytes=offset-(offset+length)". The stream starts at offset: a
  // 206 is taken only with that range in its Content-Range, and a 200 (the
  // whole file) has the bytes before offset skipped.
  virtual errx::Result<std::unique_ptr<ReadCloser>> DownloadFile(const contextx::Context& ctx,
                                                                 std::string_view path,
                                                                 int64_t offset,
                                                                 int64_t length) = 0;
  // Creates the file, or updates it when that fails; returns the MD5 entity
  // tag of the bytes sent (32 lower-case hex digits).
  virtual errx::Result<std::string> UploadFile(const contextx::Context& ctx, std::string_view path,
                                               File& file, ProgressCallback cb = nullptr) = 0;
  virtual errx::Error CreateDirectory(const contextx::Context& ctx, std::string_view path) = 0;
  // Empty newParent keeps the parent; empty newName keeps the name.
  virtual errx::Error MoveRenameTo(const contextx::Context& ctx, std::string_view path,
                                   std::string_view newParent, std::string_view newName) = 0;
  // Inside "/trash": deleted for good; elsewhere: moved to the trash.
  virtual errx::Error DeleteItem(const contextx::Context& ctx, std::string_view path) = 0;
};

// client: the HTTP client to use; none makes one with the pool limits of
// the files API (100 connections and 100 idle connections per host).
std::shared_ptr<Handle> New(TokenSource tokens, std::shared_ptr<httpx::Client> client = nullptr);

// The User-Agent value: "Vantry-Desktop/" followed by the version text.
const std::string& UserAgent();

// Upload body plumbing, exposed for tests.
namespace detail {

// A rewindable byte source; Seek takes io.Seeker-like whence values
// (0 start, 1 current, 2 end) and rewinds only.
class ReadSeeker : public httpx::BodySource {
 public:
  virtual errx::Result<int64_t> Seek(int64_t offset, int whence);
  errx::Error Rewind() override = 0;
};

class BytesReader : public ReadSeeker {
 public:
  explicit BytesReader(std::string b) : b_(std::move(b)) {}
  errx::Result<size_t> Read(char* buf, size_t n) override;
  errx::Error Rewind() override {
    pos_ = 0;
    return {};
  }
  errx::Result<int64_t> Seek(int64_t offset, int whence) override;
  void Close() {}

 private:
  std::string b_;
  size_t pos_ = 0;
};

// Adds every byte read to a running MD5. The digest runs on a task of its
// own, fed with copies of what was read, so that hashing overlaps sending.
class EtagUploader : public ReadSeeker {
 public:
  explicit EtagUploader(httpx::BodySource& src);
  ~EtagUploader() override;
  errx::Result<size_t> Read(char* buf, size_t n) override;
  errx::Error Rewind() override;
  std::string ETag() const;  // of the bytes read since the last rewind

 private:
  struct Digest;
  httpx::BodySource& src_;
  std::unique_ptr<Digest> d_;
};

// Counts the bytes read and reports the total to a callback task.
class ProgressUploader : public ReadSeeker {
 public:
  ProgressUploader(httpx::BodySource& src, ProgressCallback cb);
  ~ProgressUploader() override;  // waits for the last report
  errx::Result<size_t> Read(char* buf, size_t n) override;
  errx::Error Rewind() override;
  uint64_t Uploaded() const { return uploaded_; }

 private:
  struct Reporter;
  httpx::BodySource& src_;
  uint64_t uploaded_ = 0;
  std::shared_ptr<Reporter> rep_;
};

struct MultipartPart {
  std::string header;  // header lines without their final line break
  ReadSeeker* body;    // not owned
  std::optional<uint64_t> size;
};
MultipartPart NewMultipartReader(ReadSeeker& body, std::string_view partName);
MultipartPart NewMultipartReader2(ReadSeeker& body, std::string_view partName,
                                  std::string_view fileName, uint64_t size);

class MultipartUploader : public ReadSeeker {
 public:
  // Draws a random boundary and measures the body.
  static errx::Result<std::unique_ptr<MultipartUploader>> New(std::vector<MultipartPart> parts);
  // With a given boundary (tests).
  static errx::Result<std::unique_ptr<MultipartUploader>> WithBoundary(std::string boundary,
                                                                       std::vector<MultipartPart> parts);
  errx::Result<size_t> Read(char* buf, size_t n) override;
  errx::Error Rewind() override;
  const std::string& Boundary() const { return boundary_; }
  uint64_t ContentLength() const { return contentLength_; }
  std::string ContentType() const;
  void Close() {}

 private:
  errx::Error Setup();
  std::string boundary_;
  std::vector<MultipartPart> parts_;
  uint64_t contentLength_ = 0;
  // Reading state: segment 2k is part k's prefix, 2k+1 its body, the last
  // one the closing text.
  size_t seg_ = 0;
  size_t segPos_ = 0;
  std::vector<std::string> prefixes_;
  std::string closing_;
};

// The JSON of createFilePayload, without spaces.
std::string CreateFilePayloadJSON(std::optional<std::string_view> type, uint64_t size,
                                  const Time& modifiedAt);
std::string DeletePayloadJSON(std::string_view path, std::string_view name);
errx::Result<std::string> RandomBoundary();

}  // namespace detail

}  // namespace api
