// The reference service over real TLS, spoken to by our own HTTP layer.
#include "testserver/testserver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "config/users.h"
#include "testserver/jwt.h"
#include "x/httpx/httpx.h"

namespace testserver {
namespace {

using json = nlohmann::json;

// Holds what one exchange produced. status stays 0 and err is set when the request fails before
// any answer.
struct Answer {
  long status = 0;
  std::string body;
  httpx::Headers headers;
  errx::Error err;
  // Header names are compared case-insensitively and the first match wins. An absent header yields
  // "", which tests use to mean "no such header".
  std::string Header(const std::string& name) const {
    for (auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
  }
};

class TestServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process must trust the server's CA before the client is built, or TLS verification
    // fails.
    ASSERT_FALSE(TrustProcessCa());
    auto s = Server::Start();
    ASSERT_TRUE(s) << s.error().Text();
    srv = std::move(s.value());
    httpx::Options o;
    // Redirects are not followed, so the 302 from /oauth2/auth and its Location header can be
    // seen.
    o.followRedirects = false;
    http = httpx::NewClient(o);
    token = srv->IssueTokens("").access_token;
  }

  Answer Do(const std::string& method, const std::string& url, httpx::Headers headers = {},
            const std::string* body = nullptr) {
    httpx::Request req;
    req.method = method;
    req.url = url;
    req.headers = std::move(headers);
    // The StringBody lives until Do returns. It is attached only when a body is given, so GET
    // requests send none.
    httpx::StringBody b(body ? *body : "");
    if (body) {
      req.body = &b;
      req.contentLength = body->size();
    }
    Answer a;
    auto res = http->Do(contextx::Background(), req);
    if (!res) {
      a.err = res.error();
      return a;
    }
    a.status = res.value()->Status();
    a.headers = res.value()->AllHeaders();
    // The body is read up to 1 << 26 bytes (64 MiB). A read failure is stored in err while status
    // and headers are kept.
    auto text = res.value()->ReadAll(1 << 26);
    if (!text)
      a.err = text.error();
    else
      a.body = *text;
    res.value()->Close();
    return a;
  }
  Answer Api(const std::string& method, const std::string& encoded_path,
             httpx::Headers headers = {}, const std::string* body = nullptr) {
    // Adds the bearer for the current token. encoded_path must already be percent-encoded.
    headers.push_back({"Authorization", "Bearer " + token});
    return Do(method, srv->ApiBase() + encoded_path, std::move(headers), body);
  }
  json Meta(const std::string& encoded_path) {
    auto a = Api("GET", encoded_path);
    EXPECT_EQ(a.status, 200) << encoded_path << " " << a.body;
    // Parsing with exceptions off returns a discarded value for a body that is not JSON, instead
    // of throwing.
    return json::parse(a.body, nullptr, false);
  }
  // Without a file only the json part is written, which is the shape of a folder creation. For
  // example, Multipart("b0b0", "{}", nullptr) gives "--b0b0\r\n...\r\n\r\n{}\r\n--b0b0--\r\n".
  static std::string Multipart(const std::string& boundary, const std::string& json_part,
                               const std::string* file, const std::string& filename = "f.bin") {
    std::string b = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n" +
                    json_part;
    if (file)
      b += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
           filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + *file;
    return b + "\r\n--" + boundary + "--\r\n";
  }
  Answer Upload(const std::string& method, const std::string& path, const std::string& content,
                bool with_type = true) {
    // For "abc" this gives {"type":"file","size":3,"modifiedAt":"2026-03-04T05:06:07.5+02:00"}.
    // with_type false leaves out the type, as PUT requires.
    std::string j = std::string("{") + (with_type ? "\"type\":\"file\"," : "") +
                    "\"size\":" + std::to_string(content.size()) +
                    ",\"modifiedAt\":\"2026-03-04T05:06:07.5+02:00\"}";
    std::string body = Multipart("0123abcd", j, &content);
    return Api(method, path, {{"Content-Type", "multipart/form-data; boundary=0123abcd"}}, &body);
  }
  Answer MakeDir(const std::string& path) {
    std::string body = Multipart("b0b0", "{\"type\": \"folder\"}", nullptr);
    return Api("POST", path, {{"Content-Type", "multipart/form-data; boundary=b0b0"}}, &body);
  }
  Answer Patch(const std::string& path, const std::string& parent, const std::string& name) {
    std::string body = json{{"path", parent}, {"name", name}}.dump();
    return Api("PATCH", path, {}, &body);
  }
  // Returns a pointer into folder, or nullptr when no child has that name.
  static const json* Child(const json& folder, const std::string& name) {
    for (auto& c : folder["children"])
      if (c["name"] == name) return &c;
    return nullptr;
  }

  std::unique_ptr<Server> srv;
  std::shared_ptr<httpx::Client> http;
  std::string token;
};

// Splits the query after the first '?' on '&' and decodes %XX escapes and '+'. For example,
// "?code=a%2Bb&state=x+y" gives code "a+b" and state "x y". A '%' in one of the last two positions
// of a value is kept as is.
std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.substr(url.find('?') + 1);
  size_t i = 0;
  while (i < q.size()) {
    size_t j = q.find('&', i);
    if (j == std::string::npos) j = q.size();
    auto kv = q.substr(i, j - i);
    auto eq = kv.find('=');
    std::string v = kv.substr(eq + 1), dec;
    for (size_t k = 0; k < v.size(); k++) {
      if (v[k] == '%' && k + 2 < v.size()) {
        dec += static_cast<char>(std::stoi(v.substr(k + 1, 2), nullptr, 16));
        k += 2;
      } else {
        dec += v[k] == '+' ? ' ' : v[k];
      }
    }
    out[kv.substr(0, eq)] = dec;
    i = j + 1;
  }
  return out;
}

TEST_F(TestServer, AnswersOnlyForItsTwoHostNamesOverVerifiedTls) {
  EXPECT_EQ(Api("GET", "/").status, 200);
  // The same port reached under plain localhost answers 404, because the service answers only on
  // its own host names.
  auto wrong = Do("GET", "https://localhost:" + std::to_string(srv->Port()) + "/vantry/v1/files/",
                  {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(wrong.status, 404);
  // The token endpoint accepts only POST, so GET answers 405.
  EXPECT_EQ(Do("GET", srv->OAuthBase() + "/oauth2/token").status, 405);
  EXPECT_EQ(srv->Domain(), "localhost:" + std::to_string(srv->Port()));
  EXPECT_NE(srv->CaCertPem().find("BEGIN CERTIFICATE"), std::string::npos);
}

TEST_F(TestServer, SignInRedirectsWithCodeAndStateAndTheCodeBuysTokens) {
  std::string state = "AAECAwQFBgcICQoLDA0ODw==";
  auto auth = Do("GET", srv->OAuthBase() + "/oauth2/auth?client_id=cid&response_type=code&scope=" +
                            httpx::EscapeQuery("offline openid email") +
                            "&state=" + httpx::EscapeQuery(state));
  // The redirect goes to the desktop callback scheme, with the code and the unchanged state in its
  // query.
  ASSERT_EQ(auth.status, 302) << auth.body;
  std::string loc = auth.Header("Location");
  ASSERT_EQ(loc.rfind("vantry-desktop://oauth2/callback?", 0), 0u) << loc;
  auto q = QueryOf(loc);
  EXPECT_EQ(q["state"], state);
  ASSERT_FALSE(q["code"].empty());

  std::string form = "grant_type=authorization_code&code=" + httpx::EscapeQuery(q["code"]) +
                     "&client_id=cid";
  httpx::Headers h = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto tok = Do("POST", srv->OAuthBase() + "/oauth2/token", h, &form);
  ASSERT_EQ(tok.status, 200) << tok.body;
  auto j = json::parse(tok.body);
  EXPECT_EQ(j["token_type"], "bearer");
  EXPECT_GT(j["expires_in"].get<int>(), 0);
  EXPECT_FALSE(j["refresh_token"].get<std::string>().empty());
  auto sub = config::SubjectFromJWT(j["access_token"].get<std::string>());
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_EQ(*sub, srv->DefaultSub());
  EXPECT_TRUE(config::IsGUID(*sub));
  auto idt = j["id_token"].get<std::string>();
  // Decodes the middle segment of the id token, between its first and last dot, to read the
  // claims.
  auto claims = json::parse(*Base64UrlDecode(idt.substr(idt.find('.') + 1, idt.rfind('.') - idt.find('.') - 1)));
  EXPECT_EQ(claims["iss"], "https://oauth." + srv->Domain());
  EXPECT_EQ(claims["email"], "user@example.com");
  EXPECT_EQ(claims["sub"], *sub);

  // The access token opens the files API; the code works only once.
  token = j["access_token"];
  EXPECT_EQ(Api("GET", "/").status, 200);
  // The same form sent again is refused: the code can be exchanged once only.
  auto again = Do("POST", srv->OAuthBase() + "/oauth2/token", h, &form);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(json::parse(again.body)["error"], "invalid_grant");
}

TEST_F(TestServer, AuthorizationRequestsItRefuses) {
  struct Case {
    const char* query;
  } cases[] = {
      {"response_type=code&scope=x&state=AAAAAAAAAA"},            // no client
      {"client_id=c&response_type=token&scope=x&state=AAAAAAAA"},  // implicit flow
      {"client_id=c&response_type=code&scope=x&state=short"},      // state too short
  };
  // Each malformed authorization request is refused with 400.
  for (auto& c : cases)
    EXPECT_EQ(Do("GET", srv->OAuthBase() + "/oauth2/auth?" + c.query).status, 400) << c.query;
}

TEST_F(TestServer, RefreshRotatesAndRefusalsAnswer400) {
  Tokens t = srv->IssueTokens("");
  httpx::Headers h = {{"Content-Type", "application/x-www-form-urlencoded"}};
  auto refresh = [&](const std::string& rt, bool basic = false) {
    std::string form = "grant_type=refresh_token&refresh_token=" + httpx::EscapeQuery(rt);
    httpx::Headers hh = h;
    if (basic)
      hh.push_back({"Authorization", "Basic " + Base64Url("vantry-test-client:")});
    else
      form += "&client_id=vantry-test-client";
    return Do("POST", srv->OAuthBase() + "/oauth2/token", hh, &form);
  };
  auto r1 = refresh(t.refresh_token, true);
  ASSERT_EQ(r1.status, 200) << r1.body;
  auto j = json::parse(r1.body);
  EXPECT_TRUE(j.contains("id_token"));
  // Refreshing rotates the refresh token, and the spent one is then refused.
  EXPECT_NE(j["refresh_token"], t.refresh_token);
  // The old refresh token is spent.
  EXPECT_EQ(refresh(t.refresh_token).status, 400);

  // These switches change only later refreshes.
  srv->SetOmitIdTokenOnRefresh(true);
  auto r2 = refresh(j["refresh_token"]);
  ASSERT_EQ(r2.status, 200);
  EXPECT_FALSE(json::parse(r2.body).contains("id_token"));

  srv->SetRefuseRefresh(true);
  EXPECT_EQ(refresh(json::parse(r2.body)["refresh_token"]).status, 400);
  srv->SetRefuseRefresh(false);
  auto t2 = srv->IssueTokens("");
  // Revoking invalidates refresh tokens issued before it, including t2's.
  srv->RevokeRefreshTokens();
  EXPECT_EQ(refresh(t2.refresh_token).status, 400);
}

TEST_F(TestServer, BadOrExpiredTokensGet401) {
  auto bad = [&](const std::string& tok) {
    return Do("GET", srv->ApiBase() + "/", {{"Authorization", "Bearer " + tok}}).status;
  };
  EXPECT_EQ(bad("not-a-jwt"), 401);
  // An extra character at the end spoils the signature.
  EXPECT_EQ(bad(token + "x"), 401);
  // No Authorization header at all.
  EXPECT_EQ(Do("GET", srv->ApiBase() + "/").status, 401);
  // Signed by another key.
  EXPECT_EQ(bad(SignJwt({{"sub", srv->DefaultSub()}, {"exp", 9999999999}, {"gen", 99},
                         {"typ", "access"}},
                        "other key")),
            401);
  srv->InvalidateAccessTokens();
  EXPECT_EQ(bad(token), 401);
  // Tokens issued after the invalidation work again.
  EXPECT_EQ(bad(srv->IssueTokens("").access_token), 200);
}

TEST_F(TestServer, RootListsTheThreeTopFoldersWithTheClientsMembers) {
  // ordered_json keeps the server's key order, so the key lists below check the order of
  // serialisation, not only which keys are present.
  auto root = nlohmann::ordered_json::parse(Api("GET", "/").body);
  EXPECT_EQ(root["type"], "folder");
  std::vector<std::string> names;
  for (auto& c : root["children"]) names.push_back(c["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"home", "shares", "trash"}));
  std::vector<std::string> keys;
  for (auto& [k, v] : root.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "owner", "type", "createdAt", "modifiedAt",
                                            "deletedAt", "oldPath", "shared", "readOnly",
                                            "syncLastModified", "children"}));
  keys.clear();
  for (auto& [k, v] : root["children"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "createdAt", "modifiedAt", "deletedAt",
                                            "readOnly", "shared", "oldPath", "size", "etag", "id"}));
  EXPECT_EQ(Api("GET", "/home/missing").status, 404);
  EXPECT_EQ(Meta("")["children"].size(), 3u);  // ".../files" without the slash is the root too
}

TEST_F(TestServer, RangeDownloadsAreClampedToTheContent) {
  // The name holds a space and '#', so it must be requested as %20 and %23.
  ASSERT_FALSE(srv->PutFile("/home/a b#.txt", "0123456789"));
  struct Case {
    std::string range;
    long status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"", 200, "0123456789", ""},
      {"bytes=0-4096", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=10-20", 416, "", "bytes */10"},
  };
  for (auto& c : cases) {
    httpx::Headers h;
    if (!c.range.empty()) h.push_back({"Range", c.range});
    auto a = Api("GET", "/home/a%20b%23.txt?download=true", h);
    EXPECT_EQ(a.status, c.status) << c.range;
    EXPECT_EQ(a.body, c.body) << c.range;
    EXPECT_EQ(a.Header("Content-Range"), c.content_range) << c.range;
  }
  // A download of a folder is refused with 400.
  EXPECT_EQ(Api("GET", "/home?download=true").status, 400);

  // Ranges the service does not serve as asked: never a crash, the
  // connection stays usable.
  std::string many = "bytes=0-1";
  while (many.size() < 7000) many += ",0-1";
  std::vector<std::string> odd = {"bytes=abc",     "items=0-1",
                                  "bytes=-",       "bytes=0-1,4-5",
                                  "bytes=99999999999999999999-",
                                  "bytes=18446744073709551615-", many};
  for (const std::string& r : odd) {
    auto a = Api("GET", "/home/a%20b%23.txt?download=true", {{"Range", r}});
    // Whatever the service makes of an odd range, the answer is 200, 206 or 416, and a 200 carries
    // the whole content.
    EXPECT_TRUE(a.status == 200 || a.status == 206 || a.status == 416) << r << " " << a.status;
    if (a.status == 200) {
      EXPECT_EQ(a.body, "0123456789") << r;
    }
    // The service still answers after each odd range.
    EXPECT_EQ(Api("GET", "/").status, 200) << r;
  }
}

TEST_F(TestServer, UploadCreatesThenAnswers500ForAnExistingFileAndPutReplaces) {
  // Parts of the boundary inside the content are content.
  std::string content = "line one\r\n--0123abc\r\n--0123abcX\r\n\r\n--";
  auto created = Upload("POST", "/home/doc.txt", content);
  ASSERT_EQ(created.status, 200) << created.body;
  auto e = srv->Stat("/home/doc.txt");
  ASSERT_TRUE(e);
  // The etag is the hex MD5 of the stored content.
  EXPECT_EQ(e->etag, HexMd5(content));
  EXPECT_EQ(*srv->ReadFile("/home/doc.txt"), content);
  // The +02:00 offset is converted to UTC: 05:06 minus two hours is 03:06.
  EXPECT_EQ(FormatTime(e->modified_ns), "2026-03-04T03:06:07.5Z");

  auto recs = srv->Requests();
  ASSERT_FALSE(recs.empty());
  auto& last = recs.back();
  ASSERT_EQ(last.parts.size(), 2u);
  EXPECT_EQ(last.parts[0].name, "json");
  EXPECT_EQ(last.parts[1].name, "file");
  EXPECT_EQ(last.parts[1].filename, "f.bin");
  // The request record keeps the file part as its MD5 hex and size, not its bytes.
  EXPECT_EQ(last.parts[1].content, HexMd5(content));
  EXPECT_EQ(last.parts[1].size, content.size());

  // A POST to an existing file answers 500 and leaves the content unchanged.
  EXPECT_EQ(Upload("POST", "/home/doc.txt", "other").status, 500);
  EXPECT_EQ(*srv->ReadFile("/home/doc.txt"), content);
  // A PUT without a type replaces the file, here with empty content.
  auto put = Upload("PUT", "/home/doc.txt", "", false);
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(srv->Stat("/home/doc.txt")->etag, "d41d8cd98f00b204e9800998ecf8427e");

  struct Bad {
    const char* what;
    std::string method, path, content;
    bool with_type;
    long status;
  } bad[] = {
      {"put on a missing file", "PUT", "/home/nope.txt", "x", false, 404},
      {"missing parent", "POST", "/home/no/dir.txt", "x", true, 404},
      {"inside the trash", "POST", "/trash/x.txt", "x", true, 403},
      {"a share entry of our own", "POST", "/shares/x.txt", "x", true, 403},
      {"put with a type", "PUT", "/home/doc.txt", "x", true, 400},
      {"dot-dot element", "POST", "/home/%2E%2E/x.txt", "x", true, 400},
      {"encoded slash", "POST", "/home/a%2Fb.txt", "x", true, 400},
  };
  for (auto& b : bad)
    EXPECT_EQ(Upload(b.method, b.path, b.content, b.with_type).status, b.status) << b.what;

  // A size that does not match the content is refused.
  std::string file = "abc";
  // The declared size is 4 but the content is 3 bytes.
  std::string body = Multipart("q1", "{\"type\":\"file\",\"size\":4,\"modifiedAt\":\"2026-01-01T00:00:00Z\"}", &file);
  EXPECT_EQ(Api("POST", "/home/size.txt", {{"Content-Type", "multipart/form-data; boundary=q1"}}, &body).status, 400);
}

// Malformed multipart bodies are refused with a 4xx answer and leave no file
// behind; the service stays usable after each.
TEST_F(TestServer, MalformedMultipartBodiesAreRefused) {
  const std::string j = "{\"type\":\"file\",\"size\":1}";
  const std::string part_json = "--bb\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n" + j;
  const std::string part_file =
      "\r\n--bb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\r\n\r\nx";
  std::string many;
  // Adds 3000 extra parts, each named p0, p1, ... and holding ".".
  for (int i = 0; i < 3000; i++)
    many += "\r\n--bb\r\nContent-Disposition: form-data; name=\"p" + std::to_string(i) + "\"\r\n\r\n.";
  struct Case {
    const char* what;
    std::string content_type, body;
  } cases[] = {
      {"no closing delimiter", "multipart/form-data; boundary=bb", part_json + part_file},
      {"no boundary parameter", "multipart/form-data", part_json + part_file + "\r\n--bb--\r\n"},
      {"empty body", "multipart/form-data; boundary=bb", ""},
      {"not multipart at all", "multipart/form-data; boundary=bb", "hello"},
      {"part without a header end", "multipart/form-data; boundary=bb",
       "--bb\r\nContent-Disposition: form-data; name=\"json\"" + std::string(100000, 'h')},
      {"part without a disposition", "multipart/form-data; boundary=bb",
       "--bb\r\nContent-Type: text/plain\r\n\r\n" + j + part_file + "\r\n--bb--\r\n"},
      {"json part too long", "multipart/form-data; boundary=bb",
       "--bb\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n" +
           std::string(200000, ' ') + j + part_file + "\r\n--bb--\r\n"},
      {"thousands of parts", "multipart/form-data; boundary=bb",
       part_json + many + part_file + "x\r\n--bb--\r\n"},
  };
  for (auto& c : cases) {
    auto a = Api("POST", "/home/bad.bin", {{"Content-Type", c.content_type}}, &c.body);
    EXPECT_GE(a.status, 400) << c.what;
    EXPECT_LT(a.status, 500) << c.what;
    EXPECT_FALSE(srv->Stat("/home/bad.bin")) << c.what;
    EXPECT_EQ(Api("GET", "/").status, 200) << c.what;
    auto recs = srv->Requests();
    // No recorded request ever keeps more than 64 parts, whatever the body held.
    for (auto& r : recs) EXPECT_LE(r.parts.size(), 64u) << c.what;
  }
}

TEST_F(TestServer, FoldersMovesTrashAndDelete) {
  EXPECT_EQ(MakeDir("/home/Docs").status, 200);
  // Creating an existing folder succeeds again.
  EXPECT_EQ(MakeDir("/home/Docs").status, 200);  // already there
  EXPECT_EQ(MakeDir("/home/x/y").status, 404);
  ASSERT_FALSE(srv->PutFile("/home/Docs/a.txt", "a"));

  // An empty parent keeps the folder and only renames. An empty name keeps the name and only
  // moves.
  EXPECT_EQ(Patch("/home/Docs/a.txt", "", "b.txt").status, 200);
  EXPECT_TRUE(srv->Stat("/home/Docs/b.txt"));
  ASSERT_EQ(MakeDir("/home/Other").status, 200);
  EXPECT_EQ(Patch("/home/Docs/b.txt", "/home/Other", "").status, 200);
  EXPECT_TRUE(srv->Stat("/home/Other/b.txt"));
  // Moving a folder into itself is refused.
  EXPECT_EQ(Patch("/home/Docs", "/home/Docs", "").status, 400);
  EXPECT_EQ(Patch("/home/Other", "/home/Docs", "Docs2").status, 200);
  // A top folder cannot be moved into the trash.
  EXPECT_EQ(Patch("/home", "/trash", "").status, 403);
  EXPECT_EQ(Patch("/home/missing", "/trash", "").status, 404);
  EXPECT_EQ(Patch("/home/Docs", "", "../x").status, 400);

  // Into the trash: the name is kept (made unique), with oldPath and deletedAt.
  ASSERT_FALSE(srv->PutFile("/home/t.txt", "1"));
  ASSERT_FALSE(srv->PutFile("/home/Docs/t.txt", "2"));
  // Two files named t.txt end up in the trash as "t.txt" and "t (2).txt", each recording where it
  // came from.
  EXPECT_EQ(Patch("/home/t.txt", "/trash", "").status, 200);
  EXPECT_EQ(Patch("/home/Docs/t.txt", "/trash", "").status, 200);
  auto trash = Meta("/trash");
  const json* first = Child(trash, "t.txt");
  const json* second = Child(trash, "t (2).txt");
  ASSERT_TRUE(first && second) << trash.dump();
  EXPECT_EQ((*first)["oldPath"], "/home/t.txt");
  EXPECT_EQ((*second)["oldPath"], "/home/Docs/t.txt");
  EXPECT_FALSE((*first)["deletedAt"].is_null());

  EXPECT_EQ(Api("DELETE", "/trash/t.txt").status, 200);
  // Deleting from the trash is permanent: a second delete answers 404.
  EXPECT_EQ(Api("DELETE", "/trash/t.txt").status, 404);
  // Deletes outside the trash and of the trash itself are refused.
  EXPECT_EQ(Api("DELETE", "/home/Docs").status, 403);
  EXPECT_EQ(Api("DELETE", "/trash").status, 403);
}

// Bodies other than uploads are streamed and refused above a small size,
// never held in memory whatever their length; a move request without a
// declared length (sent chunked) is read all the same.
TEST_F(TestServer, LongBodiesOutsideUploadsAreRefused) {
  ASSERT_FALSE(srv->PutFile("/home/m.txt", "m"));
  // 2 << 20 is 2 MiB of padding, well above the limit for a move body, so the answer is 413 and
  // the file is not moved.
  std::string pad(2 << 20, 'x');
  std::string move = json{{"path", ""}, {"name", "n.txt"}, {"pad", pad}}.dump();
  EXPECT_EQ(Api("PATCH", "/home/m.txt", {}, &move).status, 413);
  EXPECT_TRUE(srv->Stat("/home/m.txt"));
  // A long body on a DELETE does not stop the missing entry from being answered with 404.
  EXPECT_EQ(Api("DELETE", "/trash/none", {}, &move).status, 404);

  std::string form = "grant_type=refresh_token&client_id=c&refresh_token=" + pad;
  httpx::Headers h = {{"Content-Type", "application/x-www-form-urlencoded"}};
  EXPECT_EQ(Do("POST", srv->OAuthBase() + "/oauth2/token", h, &form).status, 413);
  std::string small = "a=b";
  EXPECT_EQ(Do("POST", srv->OAuthBase() + "/elsewhere", h, &small).status, 404);
  // An unknown OAuth path answers 404 and a PUT on the token endpoint answers 405.
  EXPECT_EQ(Do("PUT", srv->OAuthBase() + "/oauth2/token", h, &form).status, 405);

  // req.contentLength is left unset, so the body goes without a declared length.
  httpx::StringBody chunked(json{{"path", ""}, {"name", "n.txt"}}.dump());
  httpx::Request req;
  req.method = "PATCH";
  req.url = srv->ApiBase() + "/home/m.txt";
  req.headers = {{"Authorization", "Bearer " + token}};
  req.body = &chunked;
  auto res = http->Do(contextx::Background(), req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res.value()->Status(), 200);
  // Discard consumes the rest of the response so the connection can be reused.
  res.value()->Discard();
  EXPECT_TRUE(srv->Stat("/home/n.txt"));
  EXPECT_EQ(Api("GET", "/").status, 200);
}

TEST_F(TestServer, SyncLastModifiedAdvancesOnEveryFolderAboveAChangeOnly) {
  ASSERT_FALSE(srv->MakeFolder("/home/a/b/c"));
  ASSERT_FALSE(srv->MakeFolder("/home/side"));
  // Reads an entry's current sync time in nanoseconds.
  auto before = [&](const std::string& p) { return srv->Stat(p)->sync_ns; };
  std::map<std::string, int64_t> was;
  // Snapshots every folder on the path to the change, plus two folders off it.
  for (auto p : {"/", "/home", "/home/a", "/home/a/b", "/home/a/b/c", "/home/side", "/trash"})
    was[p] = before(p);
  ASSERT_EQ(Upload("POST", "/home/a/b/c/new.txt", "x").status, 200);
  for (auto p : {"/", "/home", "/home/a", "/home/a/b", "/home/a/b/c"})
    EXPECT_GT(before(p), was[p]) << p;
  for (auto p : {"/home/side", "/trash"}) EXPECT_EQ(before(p), was[p]) << p;

  // A move advances both sides; two changes never share a millisecond.
  was["/trash"] = before("/trash");
  was["/home/a/b/c"] = before("/home/a/b/c");
  ASSERT_EQ(Patch("/home/a/b/c/new.txt", "/trash", "").status, 200);
  EXPECT_GT(before("/trash"), was["/trash"]);
  EXPECT_GT(before("/home/a/b/c"), was["/home/a/b/c"]);
  int64_t t1 = before("/");
  ASSERT_FALSE(srv->PutFile("/home/side/q", "q"));
  // Consecutive changes differ by at least 1 000 000 ns, which is one millisecond.
  EXPECT_GE(before("/") - t1, 1000000);
  // What the API shows is the same time.
  EXPECT_EQ(Meta("/")["syncLastModified"], FormatTime(before("/")));
}

TEST_F(TestServer, SharesAreListedWithTheirIdentifiersAndAddressedByThem) {
  // AddShare returns the share's identifier, which is how it is addressed under /shares.
  std::string id = srv->AddShare("Plan.v2.pdf", false, true, "pdf bytes");
  std::string dir = srv->AddShare("Photos", true);
  auto shares = Meta("/shares");
  ASSERT_EQ(shares["children"].size(), 2u);
  const json* plan = Child(shares, "Plan.v2.pdf");
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)["id"], id);
  EXPECT_EQ((*plan)["shared"], true);
  EXPECT_EQ((*plan)["readOnly"], true);
  EXPECT_EQ(Api("GET", "/shares/" + id + "?download=true").body, "pdf bytes");
  // A read-only share refuses replacement with 403.
  EXPECT_EQ(Upload("PUT", "/shares/" + id, "new", false).status, 403);  // read-only
  EXPECT_EQ(Upload("POST", "/shares/" + dir + "/in.txt", "in").status, 200);
  EXPECT_EQ(Meta("/shares/" + dir)["children"][0]["name"], "in.txt");
}

TEST_F(TestServer, InjectedFaults) {
  Faults f;
  // The first two requests answer 401 and the third succeeds, so the counter is consumed one
  // request at a time.
  f.unauthorized_next = 2;
  srv->SetFaults(f);
  EXPECT_EQ(Api("GET", "/").status, 401);
  EXPECT_EQ(Api("GET", "/").status, 401);
  EXPECT_EQ(Api("GET", "/").status, 200);

  f = {};
  f.error_next = 1;
  srv->SetFaults(f);
  EXPECT_EQ(Upload("POST", "/home/e.txt", "x").status, 500);
  EXPECT_FALSE(srv->Stat("/home/e.txt"));
  EXPECT_EQ(Api("GET", "/").status, 200);  // the connection stayed usable

  f = {};
  // Two: libcurl tries a request again once when a reused connection dies.
  f.drop_next = 2;
  srv->SetFaults(f);
  auto dropped = Api("GET", "/");
  // The dropped request surfaces as a transport error; the status printed on failure is whatever
  // was received.
  EXPECT_TRUE(dropped.err) << dropped.status;
  EXPECT_EQ(Api("GET", "/").status, 200);

  ASSERT_FALSE(srv->PutFile("/home/big", std::string(100000, 'z')));
  f = {};
  f.truncate_next = 1;
  srv->SetFaults(f);
  auto cut = Api("GET", "/home/big?download=true");
  // A truncated download shows as either an error or a short body.
  EXPECT_TRUE(cut.err || cut.body.size() < 100000) << cut.body.size();
  EXPECT_EQ(Api("GET", "/home/big?download=true").body.size(), 100000u);

  f = {};
  // A seeded 50% error rate over 40 requests must fail more than 5 and fewer than 35 times.
  f.error_rate = 0.5;
  f.seed = 7;
  srv->SetFaults(f);
  int failures = 0;
  for (int i = 0; i < 40; i++) failures += Api("GET", "/").status == 500;
  EXPECT_GT(failures, 5);
  EXPECT_LT(failures, 35);
}

TEST_F(TestServer, SeedAndGenerate) {
  auto dir = srv->DataDir() + "/seed-src";
  std::filesystem::create_directories(dir + "/sub");
  std::ofstream(dir + "/a.txt") << "hello";
  std::ofstream(dir + "/sub/b.txt") << "world";
  ASSERT_FALSE(srv->SeedFromDirectory(dir));
  EXPECT_EQ(*srv->ReadFile("/home/sub/b.txt"), "world");
  // The walk below counts recursively: 25 files of 16 bytes each and 12 folders under /home/gen.
  ASSERT_FALSE(srv->Generate(25, 12, 16, "/home/gen"));
  size_t files = 0, folders = 0;
  std::function<void(const std::string&)> walk = [&](const std::string& p) {
    for (auto& e : srv->List(p)) {
      if (e.folder) {
        folders++;
        walk(e.path);
      } else {
        files++;
        EXPECT_EQ(e.size, 16u);
      }
    }
  };
  walk("/home/gen");
  EXPECT_EQ(files, 25u);
  EXPECT_EQ(folders, 12u);
}

TEST(TestServerPersist, TreesSurviveARestartWithTheSameDataFolder) {
  // The process id in the name keeps concurrent test processes from sharing a folder.
  auto dir = std::filesystem::temp_directory_path() / ("vts-persist-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  Options o;
  o.data_dir = dir.string();
  o.persist = true;
  o.sub = "0b6c2f5e-1d7a-4e3b-9c8d-2a1f0e9d8c7b";
  {
    // The first server is destroyed at the end of this scope, before the second starts on the same
    // folder with the same sub.
    auto s = Server::Start(o);
    ASSERT_TRUE(s);
    ASSERT_FALSE(s.value()->PutFile("/home/keep.txt", "kept"));
  }
  auto s = Server::Start(o);
  ASSERT_TRUE(s);
  auto content = s.value()->ReadFile("/home/keep.txt");
  ASSERT_TRUE(content) << content.error().Text();
  EXPECT_EQ(*content, "kept");
  s.value()->Stop();
  std::filesystem::remove_all(dir);
}

// A data folder used again without --persist still holds the earlier run's
// blobs; new contents must not be numbered onto them.
TEST(TestServerPersist, ADataFolderUsedAgainTakesNewContents) {
  auto dir = std::filesystem::temp_directory_path() / ("vts-reuse-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  Options o;
  o.data_dir = dir.string();
  // 3 << 20 is 3 MiB.
  std::string big(3 << 20, 'b');  // kept in a blob file, not in memory
  {
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_FALSE(s.value()->PutFile("/home/first.bin", big));
  }
  auto s = Server::Start(o);
  ASSERT_TRUE(s) << s.error().Text();
  // Content written in the second run must read back exactly, not mixed with the first run's blob.
  auto err = s.value()->PutFile("/home/second.bin", big + "2");
  EXPECT_FALSE(err) << err.Text();
  auto content = s.value()->ReadFile("/home/second.bin");
  ASSERT_TRUE(content) << content.error().Text();
  EXPECT_EQ(*content, big + "2");
  s.value()->Stop();
  std::filesystem::remove_all(dir);
}

// Runs vantry-testserver with args until its PORT= line, calls ready, then
// sends SIGTERM; returns whether it ended on its own within ten seconds with
// status 0 (it is killed otherwise).
bool RunBinary(std::vector<std::string> args, const std::function<void()>& ready) {
  int out[2];
  // A pipe receives the child's standard output.
  if (pipe(out) != 0) return false;
  args.insert(args.begin(), VANTRY_TESTSERVER_BIN);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, stdout goes to the pipe and stderr to /dev/null. If exec fails, the child
    // exits with 127.
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The parent closes its write end, so a child that exits before printing PORT= ends the read
  // loop with EOF.
  close(out[1]);
  std::string got;
  char buf[256];
  // Reads until PORT= appears or the read fails or hits EOF.
  while (got.find("PORT=") == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  EXPECT_NE(got.find("PORT="), std::string::npos) << got;
  ready();
  kill(pid, SIGTERM);
  int status = 0;
  // Polls waitpid 1000 times at 10 ms intervals, which is ten seconds. Only a normal exit with
  // status 0 counts as success.
  for (int i = 0; i < 1000; i++) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // After the ten seconds the child is killed and reaped, so no zombie is left.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// A stop signal that comes at once, whichever thread the kernel hands it to,
// ends the process.
TEST(TestServerBinary, StopsOnSigtermRightAfterStarting) {
  auto dir = std::filesystem::temp_directory_path() / ("vts-bin-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  // Twenty runs, because a signal arriving right after startup may land on any thread.
  for (int i = 0; i < 20; i++)
    EXPECT_TRUE(RunBinary({"--quiet", "--data", (dir / "data").string()}, [] {})) << "run " << i;
  std::filesystem::remove_all(dir);
}

// The token file holds secrets: it is owner-only, also when a file of that
// name existed with a wider mode.
TEST(TestServerBinary, TokenFileIsOwnerOnlyAlsoWhenItExisted) {
  auto dir = std::filesystem::temp_directory_path() / ("vts-tok-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string tokens = (dir / "tokens.json").string();
  std::ofstream(tokens) << "old";
  // A pre-existing token file with a wider 0644 mode.
  ASSERT_EQ(chmod(tokens.c_str(), 0644), 0);
  struct stat st {};
  EXPECT_TRUE(RunBinary({"--quiet", "--data", (dir / "data").string(), "--token-file", tokens},
                        [&] { ASSERT_EQ(stat(tokens.c_str(), &st), 0); }));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream f(tokens);
  // The old "old" content has been replaced with a JSON object holding an access_token.
  auto j = json::parse(f, nullptr, false);
  EXPECT_TRUE(j.is_object() && j.contains("access_token")) << j.dump();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace testserver
