// The instance channel's messages: {"type": kind, "payload": the kind's own
// record}, one message per write, at most MaxMessageSize bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "x/errx/errx.h"

namespace msg {

inline constexpr char TypeOAuthRegisterUser[] = "oauth_register_user";
inline constexpr char TypeShowMainWindow[] = "show_main_window";
inline constexpr char kNonMatchingType[] = "Non matching type request";

// Requests of the command-line companion (vantryctl). Each is answered with
// one TypeReply message on the same connection; so is a kind the instance
// does not know, which lets a newer companion tell an older instance apart.
inline constexpr char TypeStatus[] = "status";
inline constexpr char TypeAddAccount[] = "add_account";
inline constexpr char TypePause[] = "pause";
inline constexpr char TypeResume[] = "resume";
inline constexpr char TypeRemoveAccount[] = "remove_account";
inline constexpr char TypeDownloadMyFolders[] = "download_my_folders";
inline constexpr char TypeOpenAccount[] = "open_account";
inline constexpr char TypeQuit[] = "quit";
inline constexpr char TypeReply[] = "reply";

// True for the companion's request kinds above (not TypeReply).
bool IsControl(std::string_view type);

// Complete the sign-in whose callback address this is: {"url": ...}.
struct OAuthRegisterUser {
  std::string URL;
};

// Bring the main window to the front: {}.
struct ShowMainWindow {};

// The arguments of a companion request: {"account", "domain", "on", "until"}, each
// left out when not given.
struct Control {
  std::string Account;      // a subject or an e-mail address
  std::string Domain;       // empty: the shared instance
  std::optional<bool> On;
  std::optional<int64_t> Until;  // "until": the end of a timed pause (seconds since 1970)
};

// The answer to a companion request: {"error": text} or {"data": object}.
struct Reply {
  std::string Error;        // empty on success
  std::string Data = "{}";  // raw JSON object text
};

struct Item {
  std::string Type;     // "type"
  std::string Payload;  // "payload": raw JSON text, embedded as is

  errx::Result<OAuthRegisterUser> ToOAuthRegisterUser() const;
  errx::Result<ShowMainWindow> ToShowMainWindow() const;
  // Any companion request kind (IsControl); others fail as non-matching.
  errx::Result<Control> ToControl() const;
  errx::Result<Reply> ToReply() const;
};

errx::Result<Item> NewOauthRegisterUser(const std::string& url);
errx::Result<Item> NewShowMainWindow();
errx::Result<Item> NewControl(const std::string& type, const Control& c = {});
// Fails when Data is not a JSON object.
errx::Result<Item> NewReply(const Reply& r);

// The JSON of a message as one write carries it. "&", "<" and ">" are
// written as escapes, as the instance channel has always had them.
errx::Result<std::string> Encode(const Item& it);

// Decodes one message. Input that is not a JSON object with a text "type"
// fails; so does nesting deeper than a message ever needs.
errx::Result<Item> ParseMessage(std::string_view data);

}  // namespace msg
