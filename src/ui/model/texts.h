// The interface's texts without a toolkit: the table generated from the
// translation files (i18n/vantry_<language>.ts stay the one source), the
// choice of the language at start, and the texts the model composes.
#pragma once

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "srv/notify/notify.h"
#include "x/errx/errx.h"

namespace uimodel {

struct TextRow {
  const char* language;
  const char* id;
  const char* text;  // UTF-8
};

// Every message of every language, as the translation files hold them.
const std::vector<TextRow>& TextTable();

// The text of a message id in a language: the language's, else English,
// else the id itself (as Qt shows a missing id-based message).
std::string Text(std::string_view language, std::string_view id);

// The languages with texts: "de", "en", "fr".
bool HasLanguage(std::string_view language);

// The language chosen at start and the country that picks the logo.
struct Language {
  std::string language;   // of the texts: "de", "en" or "fr"
  std::string country;    // lower case, "fr", "gb"...; any value
  std::string requested;  // the first tag's language ("it" for it-IT), or "en"
};

// Chooses from an answer of the platform's preferred-languages query;
// its messages go to out.
Language ChooseLanguage(const errx::Result<std::vector<std::string>>& preferred, std::ostream& out);
// The same from the platform's own answer (GetUserPreferredUILanguages on
// Windows, the locale variables elsewhere), messages to standard output.
Language ChooseLanguage();

// One language's texts.
class Texts {
 public:
  explicit Texts(std::string language = "en") : language_(std::move(language)) {}
  const std::string& Language() const { return language_; }
  std::string operator()(std::string_view id) const { return Text(language_, id); }

 private:
  std::string language_;
};

// Fills %s and %d in order with args ("%%" is a percent sign); a placeholder
// without an argument stays as it is. Translated texts are data, never a
// printf format.
std::string Sprintf(std::string_view format, std::initializer_list<std::string> args);

// The status line of an account ("Synchronized", "Syncing 3 items(s)"...).
std::string StatusText(const Texts& t, const notify::SyncStatus& s);
// Whether the status reads as synchronised.
bool Synchronised(const notify::SyncStatus& s);

// The main window's logo for a country code.
std::string LogoFor(const std::string& country);

}  // namespace uimodel
