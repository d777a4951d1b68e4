// The item store's record: one local entry, keyed by a random identifier,
// with its children listed by name.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "db/dbtools/dbtools.h"
#include "fsync/definitions.h"
#include "x/errx/errx.h"

namespace model {

using CommitedFlag = vantry::fsync::CommitedFlag;
using vantry::fsync::CommitedAwaitingRemoteDeletion;
using vantry::fsync::CommitedNo;
using vantry::fsync::CommitedYes;
using WallTime = dbtools::WallTime;

// A UUID as its 16 raw bytes (the store key).
struct UUID {
  std::array<uint8_t, 16> b{};

  // Lower-case 8-4-4-4-12 text.
  std::string String() const;
  static errx::Result<UUID> Parse(std::string_view text);
  // From a 16-byte key.
  static errx::Result<UUID> FromBytes(std::string_view raw);
  static errx::Result<UUID> NewRandom();  // version 4
  std::string_view Bytes() const {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }
  bool IsZero() const { return *this == UUID{}; }
  auto operator<=>(const UUID&) const = default;
};

struct UUIDHash {
  size_t operator()(const UUID& u) const noexcept;
};

// The root's identifier: all zero.
inline constexpr UUID rootUUID{};

struct FileSystemItemChild {
  UUID ID;
  bool operator==(const FileSystemItemChild&) const = default;
};

struct FileSystemItem {
  UUID ID;
  bool Dir = false;
  std::string Name;
  WallTime ModifiedAt{};  // ms precision; zero for directories
  uint64_t Size = 0;
  std::string Etag;
  CommitedFlag Commited = CommitedYes;
  std::map<std::string, FileSystemItemChild> Children;

  // Stores t truncated to whole milliseconds.
  void SetModifiedAt(WallTime t);
  // Equal at millisecond precision.
  bool IsSameModifiedAt(WallTime t) const;
  // A deep copy (the children map included).
  FileSystemItem Clone() const { return *this; }

  // Compact JSON: {"id","dir","name","modifiedAt","size","etag","commited","children"}.
  // Texts must be valid UTF-8 (IsValidUTF8Text).
  std::string ToJSON() const;
  // Name, tag and child names are valid UTF-8, so the record can be stored.
  bool IsValidUTF8Text() const;

  bool operator==(const FileSystemItem&) const = default;
};

bool IsValidUTF8(std::string_view s);

// Decodes a record; a decoding error says what is wrong.
errx::Result<FileSystemItem> JSONToFileSystemItem(std::string_view text);
// A record's commit state: a JSON integer that an int holds. A fraction or
// anything larger marks a damaged record (for this and the legacy layout).
errx::Result<CommitedFlag> CommitedFromJSON(const nlohmann::json& v);

// A partial update: an absent field leaves the record's value unchanged.
struct FileSystemItemUpdate {
  std::optional<bool> Dir;
  std::optional<WallTime> ModifiedAt;
  std::optional<uint64_t> Size;
  std::optional<std::string> Etag;
  std::optional<CommitedFlag> Commited;
};

enum MoveItemFlags : int {
  MoveItemNone = 0,        // move the record
  MoveItemCommitedNo = 1,  // leave it; mark the source awaiting remote deletion
};

}  // namespace model
