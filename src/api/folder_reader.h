// Decoding folder metadata from a stream of JSON events, without building a
// document: a listing of a million entries costs about its own size in
// memory instead of ten times that. Used for metadata answers and for the
// folders of the remote tree cache's file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/api.h"

namespace api {

// Reads one folder object: feed it every event from the object's
// start_object to its end_object (jsonx::SaxParse, or a handler that hands
// over a member's value). Members are type-checked as the service writes
// them; a missing or null one leaves its field unset; members nobody knows
// are skipped, whatever they hold. It never calls parse_error.
class FolderReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Scalar(Kind::Null, nullptr); }
  bool boolean(bool v) override { return Scalar(Kind::Bool, &v); }
  // Non-negative integers arrive as unsigned: this one is negative.
  bool number_integer(number_integer_t) override { return Scalar(Kind::Other, nullptr); }
  bool number_unsigned(number_unsigned_t v) override { return Scalar(Kind::Uint, &v); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(Kind::Other, nullptr); }
  bool string(string_t& v) override { return Scalar(Kind::Str, &v); }
  bool binary(binary_t&) override { return Scalar(Kind::Other, nullptr); }
  bool key(string_t& k) override;
  bool start_object(std::size_t) override;
  bool end_object() override;
  bool start_array(std::size_t) override;
  bool end_array() override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  // The folder object has ended.
  bool Done() const { return done_; }
  // Whether "type" was a text (a metadata answer must have one).
  bool HasType() const { return hasType_; }
  Folder& Result() { return folder_; }
  // What is wrong, when an event was refused.
  const std::string& Err() const { return err_; }

 private:
  enum class Kind { Null, Bool, Uint, Str, Other };
  enum class Where { Before, Folder, Children, Child };

  bool Scalar(Kind k, void* v);
  bool FolderMember(Kind k, void* v);
  bool ChildMember(Kind k, void* v);
  bool Fail(std::string why);
  bool MemberContainer();
  bool Text(Kind k, void* v, std::string& out);
  bool OptText(Kind k, void* v, std::optional<std::string>& out);
  bool Flag(Kind k, void* v, bool& out);
  bool TimeOf(Kind k, void* v, std::optional<Time>* opt, Time* plain);

  Where where_ = Where::Before;
  size_t skip_ = 0;  // depth inside a value being skipped
  std::string key_;  // the member being read, of the folder or of a child
  Folder folder_;
  FolderChild child_;
  bool hasType_ = false;
  bool done_ = false;
  std::string err_;
};

}  // namespace api
