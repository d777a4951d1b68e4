#include "msg/msg.h"

#include <gtest/gtest.h>

namespace {

TEST(MsgTest, EncodesBothKindsAsTheChannelCarriesThem) {
  auto reg = msg::NewOauthRegisterUser("vantry-desktop://cb?code=<a>&state=b").value();
  EXPECT_EQ(msg::Encode(reg).value(),
            "{\"type\":\"oauth_register_user\",\"payload\":{\"url\":"
            "\"vantry-desktop://cb?code=\\u003ca\\u003e\\u0026state=b\"}}");
  auto show = msg::NewShowMainWindow().value();
  EXPECT_EQ(msg::Encode(show).value(), "{\"type\":\"show_main_window\",\"payload\":{}}");
}

TEST(MsgTest, RoundTrip) {
  const std::string url = "vantry-desktop://oauth2/callback?code=x&state=A%3D%3D&é=\"q\"";
  auto data = msg::Encode(msg::NewOauthRegisterUser(url).value()).value();
  auto m = msg::ParseMessage(data).value();
  EXPECT_EQ(m.Type, msg::TypeOAuthRegisterUser);
  EXPECT_EQ(m.ToOAuthRegisterUser().value().URL, url);
  auto other = m.ToShowMainWindow();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), msg::kNonMatchingType);
}

TEST(MsgTest, ReadersDecodeEscapesAndIgnoreUnknownMembers) {
  auto m = msg::ParseMessage(
               R"({"extra":1,"type":"oauth_register_user","payload":{"url":"a\u0026b","x":[1]}})")
               .value();
  EXPECT_EQ(m.ToOAuthRegisterUser().value().URL, "a&b");
  auto show = msg::ParseMessage(R"({"type":"show_main_window","payload":{}})").value();
  EXPECT_TRUE(show.ToShowMainWindow());
  EXPECT_FALSE(show.ToOAuthRegisterUser());
}

TEST(MsgTest, RefusesWhatIsNotAMessage) {
  const char* bad[] = {
      "",
      "not json",
      "[1,2]",
      "\"text\"",
      R"({"type":5,"payload":{}})",
      R"({"type":"show_main_window","payload":{})",  // cut short
      "{\"type\":\"x\",\"payload\":\"\xff\"}",       // not UTF-8
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(msg::ParseMessage(b));
  }
  std::string deep = R"({"type":"show_main_window","payload":)" + std::string(100, '[') +
                     std::string(100, ']') + "}";
  EXPECT_FALSE(msg::ParseMessage(deep));
}

TEST(MsgTest, PayloadsOfTheWrongShape) {
  struct Case {
    const char* json;
    bool ok;
    const char* url;
  };
  const Case cases[] = {
      {R"({"type":"oauth_register_user","payload":{"url":"u"}})", true, "u"},
      {R"({"type":"oauth_register_user","payload":{}})", true, ""},
      {R"({"type":"oauth_register_user","payload":null})", true, ""},
      {R"({"type":"oauth_register_user"})", false, ""},
      {R"({"type":"oauth_register_user","payload":{"url":3}})", false, ""},
      {R"({"type":"oauth_register_user","payload":"u"})", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = msg::ParseMessage(c.json).value();
    auto r = m.ToOAuthRegisterUser();
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->URL, c.url);
    }
  }
}

TEST(MsgTest, ControlRequestsRoundTripWithTheirArguments) {
  struct Case {
    const char* type;
    msg::Control args;
    const char* json;
  };
  const Case cases[] = {
      {msg::TypeStatus, {}, R"({"type":"status","payload":{}})"},
      {msg::TypeAddAccount, {"", "files.example.com", std::nullopt},
       R"({"type":"add_account","payload":{"domain":"files.example.com"}})"},
      {msg::TypeRemoveAccount, {"a@b.c", "", std::nullopt},
       R"({"type":"remove_account","payload":{"account":"a@b.c"}})"},
      {msg::TypeDownloadMyFolders, {"", "", false},
       R"({"type":"download_my_folders","payload":{"on":false}})"},
      {msg::TypeQuit, {}, R"({"type":"quit","payload":{}})"},
      {msg::TypePause, {"", "", std::nullopt, 1800000000}, R"({"type":"pause","payload":{"until":1800000000}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto data = msg::Encode(msg::NewControl(c.type, c.args).value()).value();
    EXPECT_EQ(data, c.json);
    auto back = msg::ParseMessage(data).value().ToControl().value();
    EXPECT_EQ(back.Account, c.args.Account);
    EXPECT_EQ(back.Domain, c.args.Domain);
    EXPECT_EQ(back.On, c.args.On);
    EXPECT_EQ(back.Until, c.args.Until);
  }
  EXPECT_FALSE(msg::NewControl(msg::TypeShowMainWindow));
  EXPECT_FALSE(msg::NewControl("reply"));
  auto show = msg::ParseMessage(R"({"type":"show_main_window","payload":{}})").value();
  EXPECT_EQ(show.ToControl().error().Text(), msg::kNonMatchingType);
  for (const char* bad : {R"({"type":"remove_account","payload":{"account":1}})",
                          R"({"type":"download_my_folders","payload":{"on":"yes"}})",
                          R"({"type":"pause","payload":{"until":"tomorrow"}})",
                          R"({"type":"pause","payload":{"until":1.5}})",
                          R"({"type":"status","payload":[]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(msg::ParseMessage(bad).value().ToControl());
  }
}

TEST(MsgTest, RepliesCarryAnErrorOrAnObject) {
  msg::Reply ok;
  ok.Data = R"({"accounts":[]})";
  auto okData = msg::Encode(msg::NewReply(ok).value()).value();
  EXPECT_EQ(okData, R"({"type":"reply","payload":{"data":{"accounts":[]}}})");
  auto back = msg::ParseMessage(okData).value().ToReply().value();
  EXPECT_EQ(back.Error, "");
  EXPECT_EQ(back.Data, R"({"accounts":[]})");

  msg::Reply fail;
  fail.Error = "no account matches \"x\"";
  auto failed = msg::ParseMessage(msg::Encode(msg::NewReply(fail).value()).value()).value();
  EXPECT_EQ(failed.ToReply().value().Error, fail.Error);

  msg::Reply notObject;
  notObject.Data = "[1]";
  EXPECT_FALSE(msg::NewReply(notObject));
  // An error member that says nothing still fails the request.
  auto empty = msg::ParseMessage(R"({"type":"reply","payload":{"error":""}})").value();
  EXPECT_FALSE(empty.ToReply().value().Error.empty());
  EXPECT_FALSE(msg::ParseMessage(R"({"type":"reply","payload":{"data":3}})").value().ToReply());
  EXPECT_FALSE(msg::ParseMessage(R"({"type":"status","payload":{}})").value().ToReply());
}

}  // namespace
