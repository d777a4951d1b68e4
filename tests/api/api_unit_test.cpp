// Path handling, JSON decoding, comparison and the upload body, byte for byte.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/api.h"
#include "testserver/jwt.h"
#include "x/httpx/canned.h"

namespace api {
namespace {

using detail::BytesReader;
using detail::EtagUploader;
using detail::MultipartUploader;
using detail::ProgressUploader;

std::string MD5Hex(const std::string& s) { return testserver::HexMd5(s); }

std::string ReadAll(httpx::BodySource& s, size_t chunk = 7) {
  std::string out;
  std::vector<char> buf(chunk);
  for (;;) {
    auto r = s.Read(buf.data(), buf.size());
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r || *r == 0) return out;
    out.append(buf.data(), *r);
  }
}

TEST(Paths, CleanAndEncode) {
  struct Case {
    std::string in, cleaned, encoded;
  };
  const Case cases[] = {
      {"/", "/", "/"},
      {"", ".", "."},
      {"/Documents/a.txt", "/Documents/a.txt", "/Documents/a.txt"},
      {"//a//b/./c/", "/a/b/c", "/a/b/c"},
      {"/a/../b", "/b", "/b"},
      {"/../x", "/x", "/x"},
      {"/shares", "/shares", "/shares"},
      {"/shares/1f0c.pdf", "/shares/1f0c", "/shares/1f0c"},
      {"/shares/1f0c.jpg/a.txt", "/shares/1f0c/a.txt", "/shares/1f0c/a.txt"},
      {"/shares/1f0c.tar.gz/sub/x.txt", "/shares/1f0c.tar/sub/x.txt", "/shares/1f0c.tar/sub/x.txt"},
      {"/shares/1f0c", "/shares/1f0c", "/shares/1f0c"},
      {"/home/a b#.txt", "/home/a b#.txt", "/home/a%20b%23.txt"},
      {"/home/q?;,%", "/home/q?;,%", "/home/q%3F%3B%2C%25"},
      {"/home/$&+:=@-_.~", "/home/$&+:=@-_.~", "/home/$&+:=@-_.~"},
      {"/home/\xc3\xa9t\xc3\xa9", "/home/\xc3\xa9t\xc3\xa9", "/home/%C3%A9t%C3%A9"},
      {"/home/a\\b\"<>", "/home/a\\b\"<>", "/home/a%5Cb%22%3C%3E"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.cleaned) << c.in;
    EXPECT_EQ(EncodePath(CleanPath(c.in)), c.encoded) << c.in;
  }
}

TEST(Paths, QueryEncoding) {
  EXPECT_EQ(httpx::EncodeQuery({{"z", "a b"}, {"download", "true"}, {"k", "x=y&"}}),
            "download=true&k=x%3Dy%26&z=a+b");
  EXPECT_EQ(httpx::EscapeQuery("offline openid"), "offline+openid");
}

TEST(Time, ParseAndFormat) {
  struct Case {
    std::string in, out;
    int64_t milli;
  };
  const Case cases[] = {
      {"2024-03-01T12:34:56Z", "2024-03-01T12:34:56Z", 1709296496000},
      {"2024-03-01T12:34:56.120000000Z", "2024-03-01T12:34:56.12Z", 1709296496120},
      {"2024-03-01T14:34:56.5+02:00", "2024-03-01T14:34:56.5+02:00", 1709296496500},
      {"2024-02-29T23:59:59.999999999-05:30", "2024-02-29T23:59:59.999999999-05:30", 1709270999999},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", Time::kZeroSec * 1000},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", -500},
      // Any number of fraction digits: nanoseconds are kept, the rest ignored.
      {"2024-03-01T12:34:56.1234567891234Z", "2024-03-01T12:34:56.123456789Z", 1709296496123},
      {"2024-03-01T12:34:56.000000000999+01:00", "2024-03-01T12:34:56+01:00", 1709292896000},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t.ok()) << c.in;
    EXPECT_EQ(t->Format(), c.out);
    EXPECT_EQ(t->UnixMilli(), c.milli) << c.in;
  }
  EXPECT_TRUE(Time{}.IsZero());
  for (const char* bad : {"", "2024-03-01", "2024-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                          "2024-03-01T00:00:00", "2024-03-01T00:00:00.Z", "2024-03-01T00:00:00Zjunk",
                          "2024-03-01T25:00:00Z", "2024-03-01T00:00:00+2:00"}) {
    EXPECT_FALSE(Time::Parse(bad).ok()) << bad;
  }
  // Same instant, other offset: not the same time for comparisons.
  auto a = *Time::Parse("2024-03-01T12:00:00Z");
  auto b = *Time::Parse("2024-03-01T14:00:00+02:00");
  EXPECT_TRUE(a.SameInstant(b));
  EXPECT_FALSE(a == b);
}

TEST(Decode, MetadataTypes) {
  auto file = DecodeMetadata(R"({"name":"a.txt","type":"file","syncLastModified":"2024-01-01T00:00:00Z"})");
  ASSERT_TRUE(file.ok()) << file.error().Text();
  EXPECT_EQ(dynamic_cast<Folder*>(file->get()), nullptr);
  EXPECT_EQ((*file)->GetType(), "file");

  auto folder = DecodeMetadata(R"({"name":"d","owner":"o","type":"weird","createdAt":null,
      "modifiedAt":"2024-01-01T00:00:00Z","shared":true,"readOnly":false,
      "syncLastModified":"2024-01-02T00:00:00.25Z","children":[
        {"name":"x.pdf","type":"file","createdAt":"2024-01-01T00:00:00Z","modifiedAt":"2024-01-01T00:00:00Z",
         "deletedAt":null,"readOnly":true,"shared":false,"oldPath":"","size":12,"etag":"abc","id":"1f0c"},
        {"name":"sub","type":"folder","size":null,"etag":null,"id":null,"unknown":[1,2]}]})");
  ASSERT_TRUE(folder.ok()) << folder.error().Text();
  auto* f = dynamic_cast<Folder*>(folder->get());
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->CreatedAt.has_value());
  EXPECT_TRUE(f->ModifiedAt.has_value());
  EXPECT_TRUE(f->Shared);
  EXPECT_EQ(f->GetSyncLastModified().UnixMilli(), 1704153600250);
  ASSERT_EQ(f->Children.size(), 2u);
  EXPECT_EQ(f->Children[0].Size, 12u);
  EXPECT_EQ(f->Children[0].GetLocalName(), "1f0c.pdf");
  EXPECT_FALSE(f->Children[1].Size.has_value());
  EXPECT_FALSE(f->Children[1].ID.has_value());
}

TEST(Decode, BadAnswersAreErrors) {
  const char* bad[] = {
      "",
      "{",
      "[]",
      "\"file\"",
      R"({"name":"a"})",                  // no type
      R"({"type":null})",                 // type not a text
      R"({"type":1})",
      R"({"type":["file"]})",
      R"({"type":"file","name":5})",
      R"({"type":"file","shared":"yes"})",
      R"({"type":"file","syncLastModified":"yesterday"})",
      R"({"type":"file","createdAt":12})",
      R"({"type":"folder","children":{}})",
      R"({"type":"folder","children":[1]})",
      R"({"type":"folder","children":[{"name":"x","size":-1}]})",
      R"({"type":"folder","children":[{"name":"x","size":1.5}]})",
      R"({"type":"folder","children":[{"name":"x","etag":7}]})",
      R"({"type":"folder","children":[{"name":"x","type":"file","modifiedAt":null,"id":{}}]})",
      R"({"type":"folder","children":[{"name":"x","type":"fi)",  // truncated
  };
  for (const char* b : bad) EXPECT_FALSE(DecodeMetadata(b).ok()) << b;
  // Deep nesting is refused, never walked.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(DecodeMetadata(deep).ok());
  std::string deepObj = R"({"type":"folder","x":)" + std::string(50000, '[') + std::string(50000, ']') + "}";
  EXPECT_EQ(DecodeMetadata(deepObj).error().Text(), "Error decoding metadata: JSON nested deeper than 64 levels");
  // One child time with more than nine fraction digits used to fail the whole answer.
  auto fine = DecodeMetadata(R"({"type":"folder","syncLastModified":"2024-01-01T00:00:00.1234567890123Z",
      "children":[{"name":"a","type":"file","modifiedAt":"2024-01-01T00:00:00.98765432101Z"}]})");
  ASSERT_TRUE(fine.ok()) << fine.error().Text();
  EXPECT_EQ(dynamic_cast<Folder*>(fine->get())->Children[0].ModifiedAt.nsec, 987654321);
}

// Up to 80 fetches may run at once: only two answers larger than 1 MiB are
// held in memory at a time, the others wait their turn (80 answers of up to
// 256 MiB were once read side by side).
TEST(Decode, LargeAnswersTakeTurns) {
  std::string body = R"({"type":"folder","children":[)";
  for (int i = 0; body.size() < (3u << 19); ++i) {
    if (i) body += ',';
    body += R"({"name":"file-)" + std::to_string(i) + R"(.bin","type":"file","etag":"0123456789abcdef0123456789abcdef","size":1})";
  }
  body += "]}";
  std::mutex mu;
  std::condition_variable cv;
  int reading = 0, peak = 0;
  auto http = std::make_shared<httpx::testing::CannedClient>([&](const httpx::Request&) {
    httpx::testing::CannedAnswer a;
    a.body = body;
    a.declareLength = false;
    // Past its first MiB an answer counts as large until it is read; each
    // waits a little for the others, so that side by side reads would show.
    a.beforeRead = [&, large = std::make_shared<bool>(false)](size_t done) {
      std::unique_lock<std::mutex> l(mu);
      if (!*large && done > (1u << 20)) {
        *large = true;
        peak = std::max(peak, ++reading);
        cv.notify_all();
        cv.wait_for(l, std::chrono::milliseconds(200), [&] { return reading > 2; });
      } else if (*large && done == body.size()) {
        *large = false;
        --reading;
      }
    };
    return a;
  });
  auto client = New(
      [](const contextx::Context&, bool) -> errx::Result<config::Token> {
        config::Token t;
        t.AccessToken = "a";
        t.Domain = "example.com";
        return t;
      },
      http);
  std::vector<std::thread> fetches;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    fetches.emplace_back([&] {
      auto m = client->GetMetadata(contextx::Background(), "/big");
      if (m.ok() && dynamic_cast<Folder*>(m->get())->Children.size() > 5000) ++ok;
    });
  }
  for (auto& t : fetches) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(peak, 2);
}

TEST(Model, LocalName) {
  struct Case {
    std::string name;
    std::optional<std::string> id;
    std::string want;
  };
  const Case cases[] = {
      {"Plan.v2.pdf", "1f0c", "1f0c.pdf"}, {"Photos", "1f0c", "1f0c"}, {"a.txt", std::nullopt, "a.txt"},
      {".bashrc", "9", "9.bashrc"},        {"x.", "9", "9."},          {"a.b/c", "9", "9"},
  };
  for (const auto& c : cases) {
    FolderChild fc;
    fc.Name = c.name;
    fc.ID = c.id;
    EXPECT_EQ(fc.GetLocalName(), c.want) << c.name;
  }
}

TEST(Model, IsChanged) {
  auto base = [] {
    Folder f;
    f.Name = "d";
    f.Type = "folder";
    f.SyncLastModified = *Time::Parse("2024-01-01T00:00:00Z");
    for (const char* n : {"a", "b"}) {
      FolderChild c;
      c.Name = n;
      c.Type = "file";
      c.Size = 3;
      c.Etag = "e";
      c.ModifiedAt = *Time::Parse("2024-01-01T00:00:00Z");
      f.Children.push_back(c);
    }
    return f;
  };
  struct Case {
    const char* what;
    std::function<void(Folder&)> edit;
    bool changed;
  };
  const Case cases[] = {
      {"nothing", [](Folder&) {}, false},
      {"sync time", [](Folder& f) { f.SyncLastModified = *Time::Parse("2025-01-01T00:00:00Z"); }, false},
      {"child modifiedAt", [](Folder& f) { f.Children[0].ModifiedAt = *Time::Parse("2025-01-01T00:00:00Z"); }, false},
      {"child createdAt", [](Folder& f) { f.Children[0].CreatedAt = *Time::Parse("2025-01-01T00:00:00Z"); }, false},
      {"child deletedAt", [](Folder& f) { f.Children[0].DeletedAt = *Time::Parse("2025-01-01T00:00:00Z"); }, false},
      {"order", [](Folder& f) { std::swap(f.Children[0], f.Children[1]); }, true},
      {"one child less", [](Folder& f) { f.Children.pop_back(); }, true},
      {"child etag", [](Folder& f) { f.Children[1].Etag = "x"; }, true},
      {"child etag absent", [](Folder& f) { f.Children[1].Etag.reset(); }, true},
      {"child size", [](Folder& f) { f.Children[1].Size = 4; }, true},
      {"child id", [](Folder& f) { f.Children[1].ID = "i"; }, true},
      {"child type", [](Folder& f) { f.Children[1].Type = "folder"; }, true},
      {"child readOnly", [](Folder& f) { f.Children[1].ReadOnly = true; }, true},
      {"name", [](Folder& f) { f.Name = "e"; }, true},
      {"owner", [](Folder& f) { f.Owner = "o"; }, true},
      {"shared", [](Folder& f) { f.Shared = true; }, true},
      {"modifiedAt appears", [](Folder& f) { f.ModifiedAt = *Time::Parse("2024-01-01T00:00:00Z"); }, true},
  };
  for (const auto& c : cases) {
    Folder n = base();
    c.edit(n);
    EXPECT_EQ(base().IsChanged(n), c.changed) << c.what;
  }
  Folder a = base(), b = base();
  a.ModifiedAt = *Time::Parse("2024-01-01T00:00:00Z");
  b.ModifiedAt = *Time::Parse("2024-01-01T01:00:00+01:00");
  EXPECT_TRUE(a.IsChanged(b)) << "same instant, other offset";
}

TEST(Model, JSONRoundTrip) {
  Folder f;
  f.Name = "d";
  f.Type = "folder";
  f.DeletedAt = *Time::Parse("2024-05-05T10:00:00.5+02:00");
  FolderChild c;
  c.Name = "n\"\\\x01";
  c.Type = "file";
  c.Size = 18446744073709551615ull;
  c.ID = "id";
  f.Children.push_back(c);
  auto j = ToJSON(f);
  EXPECT_EQ(j.dump().substr(0, 60), R"({"name":"d","owner":"","type":"folder","createdAt":null,"mod)");
  auto decoded = DecodeMetadata(j.dump());
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  auto* back = dynamic_cast<Folder*>(decoded->get());
  ASSERT_NE(back, nullptr);
  EXPECT_FALSE(f.IsChanged(*back));
  EXPECT_EQ(back->DeletedAt->Format(), "2024-05-05T10:00:00.5+02:00");
  EXPECT_EQ(back->Children[0].Size, c.Size);
}

TEST(Upload, PayloadsWithoutSpaces) {
  auto t = *Time::Parse("2024-03-01T14:34:56.1+01:00");
  EXPECT_EQ(detail::CreateFilePayloadJSON(kFile, 42, t),
            R"({"type":"file","size":42,"modifiedAt":"2024-03-01T14:34:56.1+01:00"})");
  EXPECT_EQ(detail::CreateFilePayloadJSON(std::nullopt, 0, t),
            R"({"size":0,"modifiedAt":"2024-03-01T14:34:56.1+01:00"})");
  EXPECT_EQ(detail::DeletePayloadJSON("/trash", ""), R"({"path":"/trash","name":""})");
  EXPECT_EQ(detail::DeletePayloadJSON("", "a\"b"), R"({"path":"","name":"a\"b"})");
  // Bytes that are not UTF-8 do not break the encoder.
  EXPECT_EQ(detail::DeletePayloadJSON("", "\xff"), "{\"path\":\"\",\"name\":\"\xef\xbf\xbd\"}");
}

TEST(Upload, MultipartBytes) {
  BytesReader json(R"({"size":5})");
  BytesReader file("hello");
  EtagUploader etag(file);
  std::vector<uint64_t> reports;
  std::mutex mu;
  {
    ProgressUploader progress(etag, [&](uint64_t n) {
      std::lock_guard<std::mutex> l(mu);
      reports.push_back(n);
    });
    auto mp = MultipartUploader::WithBoundary(
        "B0", {detail::NewMultipartReader(json, "json"),
               detail::NewMultipartReader2(progress, "file", "a b\".txt", 5)});
    ASSERT_TRUE(mp.ok()) << mp.error().Text();
    const std::string want =
        "--B0\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n{\"size\":5}"
        "\r\n--B0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b\".txt\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\nhello\r\n--B0--\r\n";
    EXPECT_EQ((*mp)->ContentLength(), want.size());
    EXPECT_EQ((*mp)->ContentType(), "multipart/form-data; boundary=B0");
    for (size_t chunk : {1, 3, 7, 4096}) {
      ASSERT_TRUE((*mp)->Rewind().Ok());
      EXPECT_EQ(ReadAll(**mp, chunk), want) << chunk;
      EXPECT_EQ((*mp)->ContentLength(), want.size());
      EXPECT_EQ(etag.ETag(), MD5Hex("hello"));
      EXPECT_EQ(progress.Uploaded(), 5u);
    }
    EXPECT_EQ((*mp)->Boundary(), "B0");
    // Seeks other than back to the start are refused.
    EXPECT_EQ((*mp)->Seek(3, 1).error().Text(), "Unsupported seek");
    EXPECT_EQ((*mp)->Seek(-1, 2).error().Text(), "Unsupported seek");
    auto pos = (*mp)->Seek(0, 1);
    ASSERT_TRUE(pos.ok());
    EXPECT_EQ(*pos, 0);
  }
  // The reporter delivers the last total before the upload returns.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 5u);
}

TEST(Upload, RandomBoundaryAndQuoting) {
  auto b = detail::RandomBoundary();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->size(), 60u);
  EXPECT_EQ(b->find_first_not_of("0123456789abcdef"), std::string::npos);
  BytesReader json("{}");
  auto mp = MultipartUploader::WithBoundary("a:b", {detail::NewMultipartReader(json, "json")});
  ASSERT_TRUE(mp.ok());
  EXPECT_EQ((*mp)->ContentType(), "multipart/form-data; boundary=\"a:b\"");
}

TEST(Upload, EmptyFileAndSizeMismatch) {
  BytesReader json("{}");
  BytesReader empty("");
  EtagUploader etag(empty);
  auto mp = MultipartUploader::WithBoundary(
      "B", {detail::NewMultipartReader(json, "json"), detail::NewMultipartReader2(etag, "file", "e", 0)});
  ASSERT_TRUE(mp.ok());
  std::string body = ReadAll(**mp);
  EXPECT_EQ(body.size(), (*mp)->ContentLength());
  EXPECT_NE(body.find("application/octet-stream\r\n\r\n\r\n--B--\r\n"), std::string::npos);
  EXPECT_EQ(etag.ETag(), "d41d8cd98f00b204e9800998ecf8427e");

  // A file that grew or shrank since its size was read fails the body.
  for (auto [content, size] : {std::pair<std::string, uint64_t>{"toolong", 3}, {"ab", 3}}) {
    BytesReader j("{}");
    BytesReader f(content);
    auto m = MultipartUploader::WithBoundary(
        "B", {detail::NewMultipartReader(j, "json"), detail::NewMultipartReader2(f, "file", "x", size)});
    ASSERT_TRUE(m.ok());
    char buf[256];
    errx::Error err;
    for (;;) {
      auto r = (*m)->Read(buf, sizeof buf);
      if (!r) {
        err = r.error();
        break;
      }
      if (*r == 0) break;
    }
    EXPECT_TRUE(err) << content;
  }
}

// A source whose reads fail: the digest is left alone and the error passes.
class FailingSource : public httpx::BodySource {
 public:
  int calls = 0;
  errx::Result<size_t> Read(char* buf, size_t n) override {
    if (++calls == 2) return errx::Error::New("disk on fire");
    buf[0] = 'x';
    return size_t{1};
  }
  errx::Error Rewind() override { return {}; }
};

TEST(Upload, EtagSkipsFailedReads) {
  FailingSource src;
  EtagUploader etag(src);
  char b[4];
  ASSERT_TRUE(etag.Read(b, 4).ok());
  auto r = etag.Read(b, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "disk on fire");
  EXPECT_EQ(etag.ETag(), MD5Hex("x"));
  ASSERT_TRUE(etag.Rewind().Ok());
  EXPECT_EQ(etag.ETag(), MD5Hex(""));
}

TEST(Upload, OpenFileStat) {
  char tmpl[] = "/tmp/api_unit_XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  auto f = OpenFile(tmpl);
  ASSERT_TRUE(f.ok());
  auto info = (*f)->Stat();
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 3u);
  EXPECT_EQ("/tmp/" + info->name, std::string(tmpl));
  EXPECT_FALSE(info->modTime.IsZero());
  unlink(tmpl);
  EXPECT_FALSE(OpenFile("/nonexistent/x").ok());
}

}  // namespace
}  // namespace api
