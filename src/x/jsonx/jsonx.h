// Reading JSON that comes from outside the process (answers, files, records,
// messages) with a bound on its nesting depth. A deep document is refused
// before anything walks it recursively (copies, comparisons, writers), and
// no error text quotes the document: only where it broke and how, since the
// bytes may be a token or a credential.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "x/errx/errx.h"

namespace jsonx {

// Deeper than any document the program reads; records, answers, settings
// and messages nest a few levels.
inline constexpr size_t kMaxDepth = 64;

// The error texts: "malformed JSON at byte N: <what is wrong>" and
// "JSON nested deeper than N levels".
inline constexpr std::string_view kMalformed = "malformed JSON";
inline constexpr std::string_view kTooDeep = "JSON nested deeper than";

// Whether s is UTF-8 that a JSON string may hold (no overlong forms,
// surrogates or values past U+10FFFF): JSON writers refuse anything else.
bool IsValidUTF8(std::string_view s);

namespace detail {

errx::Error SyntaxError(size_t pos, const nlohmann::detail::exception& ex);
errx::Error DepthError(size_t maxDepth);

// Forwards every event to `inner`, counting the open objects and arrays; one
// level too many stops the parse. Syntax errors are kept, not forwarded.
template <class J, class Inner>
class Bounded {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  Bounded(Inner& inner, size_t maxDepth) : inner_(inner), max_(maxDepth) {}

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return inner_.number_float(v, s); }
  bool string(string_t& v) { return inner_.string(v); }
  bool binary(binary_t& v) { return inner_.binary(v); }
  bool key(string_t& k) { return inner_.key(k); }
  bool start_object(std::size_t n) { return Open() && inner_.start_object(n); }
  bool start_array(std::size_t n) { return Open() && inner_.start_array(n); }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    if (!err) err = SyntaxError(pos, ex);
    return false;
  }

  errx::Error err;

 private:
  bool Open() {
    if (++depth_ <= max_) return true;
    if (!err) err = DepthError(max_);
    return false;
  }
  Inner& inner_;
  size_t max_;
  size_t depth_ = 0;
};

}  // namespace detail

// Streams the events of text to a SAX handler (the nlohmann::json_sax
// member functions; its parse_error is never called). Returns null when the
// whole text was read; the syntax or depth error; or, when the handler
// stopped the parse by returning false, an error saying so (the handler
// keeps its own reason). strict = false reads the first JSON value and
// ignores what follows it.
template <class J = nlohmann::json, class Sax>
errx::Error SaxParse(std::string_view text, Sax& handler, size_t maxDepth = kMaxDepth,
                     bool strict = true) {
  detail::Bounded<J, Sax> b(handler, maxDepth);
  bool ok = J::sax_parse(text, &b, nlohmann::json::input_format_t::json, strict);
  if (b.err) return b.err;
  if (!ok) return errx::Error::New("JSON reading stopped");
  return {};
}

// The document of text (nlohmann::json or nlohmann::ordered_json).
template <class J = nlohmann::json>
errx::Result<J> Parse(std::string_view text, size_t maxDepth = kMaxDepth, bool strict = true) {
  J out;
  nlohmann::detail::json_sax_dom_parser<J> dom(out, false);
  if (auto err = SaxParse<J>(text, dom, maxDepth, strict)) return err;
  return out;
}

}  // namespace jsonx
