// The instance channel's messages: {"type": kind, "payload": the kind's own
// record}, one message per write, at most MaxMessageSize bytes.
#pragma once

#include <string>
#include <string_view>

#include "x/errx/errx.h"

namespace msg {

inline constexpr char TypeOAuthRegisterUser[] = "oauth_register_user";
inline constexpr char TypeShowMainWindow[] = "show_main_window";
inline constexpr char kNonMatchingType[] = "Non matching type request";

// Complete the sign-in whose callback address this is: {"url": ...}.
struct OAuthRegisterUser {
  std::string URL;
};

// Bring the main window to the front: {}.
struct ShowMainWindow {};

struct Item {
  std::string Type;     // "type"
  std::string Payload;  // "payload": raw JSON text, embedded as is

  errx::Result<OAuthRegisterUser> ToOAuthRegisterUser() const;
  errx::Result<ShowMainWindow> ToShowMainWindow() const;
};

errx::Result<Item> NewOauthRegisterUser(const std::string& url);
errx::Result<Item> NewShowMainWindow();

// The JSON of a message as one write carries it. "&", "<" and ">" are
// written as escapes, as the instance channel has always had them.
errx::Result<std::string> Encode(const Item& it);

// Decodes one message. Input that is not a JSON object with a text "type"
// fails; so does nesting deeper than a message ever needs.
errx::Result<Item> ParseMessage(std::string_view data);

}  // namespace msg
