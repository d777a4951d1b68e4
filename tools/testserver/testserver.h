// The reference file service: OAuth endpoints and the files API over HTTPS on
// loopback, answering for oauth.localhost:PORT and api.localhost:PORT. Runs
// in-process for tests and behind the vantry-testserver binary.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testserver/tree.h"
#include "x/errx/errx.h"

namespace testserver {

struct Options {
  int port = 0;                 // 0: an ephemeral port
  std::string host = "127.0.0.1";
  std::string data_dir;         // empty: a fresh temporary folder removed by Stop
  bool persist = false;         // keep the trees in data_dir/state.json across runs
  std::string client_id;        // empty: any client identifier is accepted
  // Where /oauth2/auth sends the browser, with "code" and "state" added.
  std::string redirect_uri = "vantry-desktop://oauth2/callback";
  std::chrono::seconds access_token_lifetime{3600};
  std::string email = "user@example.com";  // the first account
  std::string sub;                         // empty: a random UUID
  size_t threads = 128;                    // request threads (one per open connection)
  std::string issuer;  // "iss" of ID tokens; empty: "https://oauth.localhost:PORT"
  int token_get_status = 405;  // the answer to a GET on /oauth2/token (a sign-in probe)
  bool log_requests = false;   // one line per request on standard error (no secrets)
  // True: a refresh token works once and the answer brings a new one. False:
  // it stays valid and refresh answers carry no "refresh_token".
  bool rotate_refresh_tokens = true;
};

// Misbehaviour on request. Counters apply to the next requests of the files
// API (the OAuth endpoints are left alone); rates apply to every request of
// the files API, drawn from a generator seeded with `seed`.
struct Faults {
  std::chrono::milliseconds latency{0};  // added before every answer
  double error_rate = 0;                 // share of answers 500
  double drop_rate = 0;                  // share of connections closed without an answer
  double truncate_rate = 0;              // share of answers cut after half their body
  int unauthorized_next = 0;             // the next N requests answer 401
  int error_next = 0;                    // the next N requests answer 500
  int drop_next = 0;                     // the next N requests are dropped
  int truncate_next = 0;                 // the next N answers with a body are truncated
  // The next N answers held in memory (metadata, errors, other JSON) send
  // their body one byte per `trickle_interval`; a trickle in progress ends,
  // cutting the connection, at the next SetFaults or Stop.
  int trickle_next = 0;
  std::chrono::milliseconds trickle_interval{1000};
  uint64_t seed = 1;
  // When set, only requests of this method meet the faults; a test that
  // means one call is not raced by the client's background listings.
  std::string only_method{};
  // How every download answers while set, as a service or proxy that gets
  // ranges wrong would: Ignored answers 200 with the whole file; Shifted
  // answers the range 1000 bytes further on (and says so in Content-Range);
  // FromStart answers as many bytes from the file's start (and says so);
  // NoContentRange answers the range asked as 206 without Content-Range;
  // Corrupt answers the range asked with its first byte changed.
  enum class Ranges { Honest, Ignored, Shifted, FromStart, NoContentRange, Corrupt };
  Ranges ranges = Ranges::Honest;
};

// One request as the service saw it (for tests).
struct RequestRecord {
  std::string method;
  std::string target;  // raw request target, query included
  std::string path;    // decoded account path ("/" for the root)
  std::string host;
  std::string authorization_scheme;  // "Bearer", "Basic" or empty (never the secret)
  std::string user_agent;
  std::string range;
  std::string content_type;
  std::string content_length;
  std::string transfer_encoding;
  std::string body;  // small bodies only (JSON, forms); empty for uploads
  // Multipart uploads as the service's parser read them (the first 16 parts).
  struct Part {
    std::string name, filename, content_type;
    std::string content;  // the JSON part; the file part holds its MD5 instead
    uint64_t size = 0;
  };
  std::vector<Part> parts;
  int status = 0;
};

struct Tokens {
  std::string access_token, refresh_token, id_token;
  int64_t expires_in = 0;
};

// The throwaway CA is made once per process and signs the certificate of
// every server the process starts, so that a client that reads its extra CA
// bundle once (VANTRY_CA_BUNDLE) trusts them all. This is its PEM file, kept
// until the process ends.
errx::Result<std::string> ProcessCaPath();
// Sets VANTRY_CA_BUNDLE to ProcessCaPath() (call before the first request).
errx::Error TrustProcessCa();
// Writes a certificate for oauth.localhost, api.localhost, localhost and
// 127.0.0.1 signed by the process CA, and its key (PEM files, key mode 0600),
// for other servers a test starts.
errx::Error WriteServerCertificate(const std::string& cert_path, const std::string& key_path);

class Server {
 public:
  static errx::Result<std::unique_ptr<Server>> Start(Options opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Stop();  // idempotent; saves state when persisting

  int Port() const;
  std::string Domain() const;        // "localhost:PORT"
  std::string OAuthBase() const;     // "https://oauth.localhost:PORT"
  std::string ApiBase() const;       // "https://api.localhost:PORT/vantry/v1/files"
  std::string CaCertPath() const;    // PEM file of the throwaway CA (in DataDir())
  std::string CaCertPem() const;
  std::string DataDir() const;

  // Accounts. The first one exists from the start; /oauth2/auth signs in as
  // the login account.
  std::string DefaultSub() const;
  std::string AddUser(const std::string& email);  // returns the subject
  void SetLoginUser(const std::string& sub);
  // Tokens for an account without the browser flow.
  Tokens IssueTokens(const std::string& sub);

  // Token faults.
  void InvalidateAccessTokens();    // every access token issued so far now gets 401
  void RevokeRefreshTokens();       // every refresh token issued so far is refused with 400
  void SetRefuseRefresh(bool on);   // refuse all refreshes with 400 while on
  void SetOmitIdTokenOnRefresh(bool on);  // refresh answers without "id_token"

  // The tree of an account (empty sub: the default account). Paths are
  // account paths, "/home/a.txt"; entries of "/shares" are addressed by id.
  Tree& TreeOf(const std::string& sub = "");
  errx::Error PutFile(const std::string& path, const std::string& content,
                      std::optional<int64_t> modified_ns = std::nullopt,
                      const std::string& sub = "");
  errx::Error MakeFolder(const std::string& path, const std::string& sub = "");  // with parents
  errx::Error Move(const std::string& path, const std::string& new_parent,
                   const std::string& new_name, const std::string& sub = "");
  errx::Error Remove(const std::string& path, const std::string& sub = "");
  std::optional<Entry> Stat(const std::string& path, const std::string& sub = "");
  std::vector<Entry> List(const std::string& path, const std::string& sub = "");
  errx::Result<std::string> ReadFile(const std::string& path, const std::string& sub = "");
  // A share entry under "/shares"; returns its id. Content only for files.
  std::string AddShare(const std::string& name, bool folder, bool read_only = false,
                       const std::string& content = "", const std::string& sub = "");

  // Copies a local folder's files and folders into `remote_folder`.
  errx::Error SeedFromDirectory(const std::string& local_dir,
                                const std::string& remote_folder = "/home",
                                const std::string& sub = "");
  // Makes `files` files spread over `folders` folders (a tree of fan-out 10)
  // under `remote_folder`, each of `file_size` pseudo-random bytes.
  errx::Error Generate(uint64_t files, uint64_t folders, uint64_t file_size = 1024,
                       const std::string& remote_folder = "/home/generated",
                       uint64_t seed = 1, const std::string& sub = "");

  void SetFaults(const Faults& f);
  Faults GetFaults() const;

  std::vector<RequestRecord> Requests() const;  // the last 10000 requests of the files API
  void ClearRequests();
  // Number of recorded requests with this method and decoded path.
  size_t CountRequests(const std::string& method, const std::string& path) const;
  std::vector<RequestRecord> OAuthRequests() const;

  struct Impl;

 private:
  friend class Loopback;
  Server() = default;
  static errx::Result<std::unique_ptr<Server>> Prepare(const Options& opts);
  std::unique_ptr<Impl> impl_;
};

// The service's own routes and handlers answering raw HTTP/1.1 requests held
// in memory, without TLS or a socket: what a peer can send reaches exactly
// the code it would over the network, so the request parsing can be fuzzed
// and each fault it finds replayed as a plain test.
class Loopback {
 public:
  static errx::Result<std::unique_ptr<Loopback>> Make(Options opts = {});
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  // Answers the requests in `raw` one after another while the connection
  // stays open (at most `max_requests`) and returns the bytes written back,
  // cut after `max_answer` bytes.
  std::string Answer(std::string_view raw, size_t max_requests = 8, size_t max_answer = 1 << 20);
  Server& Service() { return *service_; }
  // Empties every account's tree and forgets the requests, codes and refresh
  // tokens seen, as a fresh service would start; access tokens stay valid.
  void Reset();

 private:
  struct Http;
  Loopback() = default;
  std::unique_ptr<Server> service_;
  std::unique_ptr<Http> http_;
};

}  // namespace testserver
