/*
 * Fills a Folder and its children directly from JSON parse events, with no document built in
 * between. A position state (Before, Folder, Children, Child) says which record a scalar belongs
 * to, and key_ holds the latest member name. A nonzero skip_ counts nesting inside an unknown
 * member's value, so all of its events are swallowed. Scalars pass through Scalar to FolderMember
 * or ChildMember, which pick a typed reader by key. The first failure is kept in err_, and every
 * refusal returns false so the parser stops.
 */
#include "api/folder_reader.h"

namespace api {

namespace {

// Names the folder record reads. A container arriving under one of these names is a type error
// rather than something to skip; the only exception is the children array, which start_array takes
// first.
bool IsFolderMember(const std::string& k) {
  static const char* names[] = {"name",    "owner",  "type",     "createdAt",        "modifiedAt", "deletedAt",
                                "oldPath", "shared", "readOnly", "syncLastModified", "children"};
  for (const char* n : names)
    if (k == n) return true;
  return false;
}

// Names read inside each entry of children, checked the same way for containers.
bool IsChildMember(const std::string& k) {
  static const char* names[] = {"name",   "type",   "createdAt", "modifiedAt", "deletedAt", "readOnly",
                                "shared", "oldPath", "size",     "etag",       "id"};
  for (const char* n : names)
    if (k == n) return true;
  return false;
}

}  // namespace

bool FolderReader::Fail(std::string why) {
  // Only the first reason is kept, so later refusals cannot hide the one that stopped the parse.
  // Returning false lets callers write return Fail(...).
  if (err_.empty()) err_ = std::move(why);
  return false;
}

bool FolderReader::key(string_t& k) {
  // Keys nested in a skipped value must not overwrite key_. The first key after the skipped value
  // closes replaces it.
  if (skip_ == 0) key_ = std::move(k);
  return true;
}

bool FolderReader::MemberContainer() {
  // Reached only when an object or array is a member's value. Under a known name that is refused;
  // under an unknown name skipping starts at depth 1, and the matching end event brings skip_ back
  // to 0.
  const bool known = where_ == Where::Folder ? IsFolderMember(key_) : IsChildMember(key_);
  if (known) return Fail("member \"" + key_ + "\" has the wrong type");
  skip_ = 1;  // a member nobody knows, skipped whatever it holds
  return true;
}

bool FolderReader::start_object(std::size_t) {
  if (skip_ > 0) {
    // Every opening inside a skipped value deepens the count, and each is matched by an end_object
    // or end_array.
    ++skip_;
    return true;
  }
  if (where_ == Where::Before) {
    where_ = Where::Folder;
    return true;
  }
  if (where_ == Where::Children) {
    // Reset for each entry so that no field carries over from the previous child.
    child_ = FolderChild{};
    where_ = Where::Child;
    return true;
  }
  return MemberContainer();
}

bool FolderReader::start_array(std::size_t) {
  if (skip_ > 0) {
    ++skip_;
    return true;
  }
  if (where_ == Where::Before) return Fail("not an object");
  if (where_ == Where::Children) return Fail("folder child is not an object");
  // Only the folder's children may be an array. An array directly inside the list is refused at
  // the line above.
  if (where_ == Where::Folder && key_ == "children") {
    where_ = Where::Children;
    return true;
  }
  return MemberContainer();
}

bool FolderReader::end_object() {
  if (skip_ > 0) {
    --skip_;
  } else if (where_ == Where::Child) {
    folder_.Children.push_back(std::move(child_));
    where_ = Where::Children;
  } else {
    // In a well-formed stream this is the folder's own closing brace: Children state is left by
    // end_array, and Before has no open object.
    done_ = true;
  }
  return true;
}

bool FolderReader::end_array() {
  // An array closing at skip_ 1 ends the unknown member's value and resumes normal reading.
  if (skip_ > 0)
    --skip_;
  else
    where_ = Where::Folder;  // the end of "children"
  return true;
}

bool FolderReader::Scalar(Kind k, void* v) {
  // Kind::Other covers negative integers, floats and binary. No field reader accepts it, but under
  // an unknown key it is dropped like any other value.
  if (skip_ > 0) return true;
  switch (where_) {
    case Where::Before:
      return Fail("not an object");
    case Where::Children:
      return Fail("folder child is not an object");
    case Where::Folder:
      return FolderMember(k, v);
    case Where::Child:
      return ChildMember(k, v);
  }
  return false;
}

// Member readers: null leaves the field as it is.
bool FolderReader::Text(Kind k, void* v, std::string& out) {
  // Null is accepted and leaves the field as it was. v points at the parser's string, which is
  // moved out rather than copied.
  if (k == Kind::Null) return true;
  if (k != Kind::Str) return Fail("member \"" + key_ + "\" is not a text");
  out = std::move(*static_cast<std::string*>(v));
  return true;
}

bool FolderReader::OptText(Kind k, void* v, std::optional<std::string>& out) {
  // Null keeps the optional empty instead of setting it to an empty text.
  if (k == Kind::Null) return true;
  std::string s;
  if (!Text(k, v, s)) return false;
  out = std::move(s);
  return true;
}

bool FolderReader::Flag(Kind k, void* v, bool& out) {
  if (k == Kind::Null) return true;
  if (k != Kind::Bool) return Fail("member \"" + key_ + "\" is not a boolean");
  out = *static_cast<bool*>(v);
  return true;
}

// Callers pass exactly one target: opt for optional time fields, plain for fields that are always
// present.
bool FolderReader::TimeOf(Kind k, void* v, std::optional<Time>* opt, Time* plain) {
  if (k == Kind::Null) return true;
  if (k != Kind::Str) return Fail("member \"" + key_ + "\" is not a time text");
  auto t = Time::Parse(*static_cast<std::string*>(v));
  // Time::Parse yields a result that tests false when the text is not a valid time.
  if (!t) return Fail("member \"" + key_ + "\" is not an RFC 3339 time");
  if (opt) *opt = *t;
  if (plain) *plain = *t;
  return true;
}

bool FolderReader::FolderMember(Kind k, void* v) {
  Folder& f = folder_;
  const std::string& key = key_;
  if (key == "name") return Text(k, v, f.Name);
  if (key == "owner") return Text(k, v, f.Owner);
  if (key == "type") {
    // Only a text counts; a null type leaves hasType_ false so that DecodeMetadata can refuse the
    // answer.
    hasType_ |= k == Kind::Str;
    return Text(k, v, f.Type);
  }
  if (key == "createdAt") return TimeOf(k, v, &f.CreatedAt, nullptr);
  if (key == "modifiedAt") return TimeOf(k, v, &f.ModifiedAt, nullptr);
  if (key == "deletedAt") return TimeOf(k, v, &f.DeletedAt, nullptr);
  if (key == "oldPath") return Text(k, v, f.OldPath);
  if (key == "shared") return Flag(k, v, f.Shared);
  if (key == "readOnly") return Flag(k, v, f.ReadOnly);
  if (key == "syncLastModified") return TimeOf(k, v, nullptr, &f.SyncLastModified);
  // A scalar other than null under children is refused. An array under children never reaches
  // here.
  if (key == "children" && k != Kind::Null) return Fail("member \"children\" is not a list");
  return true;
}

bool FolderReader::ChildMember(Kind k, void* v) {
  FolderChild& c = child_;
  const std::string& key = key_;
  if (key == "name") return Text(k, v, c.Name);
  if (key == "type") return Text(k, v, c.Type);
  if (key == "createdAt") return TimeOf(k, v, nullptr, &c.CreatedAt);
  if (key == "modifiedAt") return TimeOf(k, v, nullptr, &c.ModifiedAt);
  if (key == "deletedAt") return TimeOf(k, v, &c.DeletedAt, nullptr);
  if (key == "readOnly") return Flag(k, v, c.ReadOnly);
  if (key == "shared") return Flag(k, v, c.Shared);
  if (key == "oldPath") return Text(k, v, c.OldPath);
  if (key == "etag") return OptText(k, v, c.Etag);
  if (key == "id") return OptText(k, v, c.ID);
  if (key == "size") {
    if (k == Kind::Null) return true;
    // Negative integers and floats arrive as other kinds, so both fail here.
    if (k != Kind::Uint) return Fail("member \"size\" is not an unsigned integer");
    c.Size = *static_cast<uint64_t*>(v);
  }
  return true;
}

}  // namespace api
