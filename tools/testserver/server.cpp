#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <thread>

#include "testserver/jwt.h"
#include "testserver/certs.h"
#include "testserver/testserver.h"
#include "x/jsonx/jsonx.h"

namespace testserver {
namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kApiPrefix = "/vantry/v1/files";
constexpr size_t kMaxLog = 10000;
constexpr size_t kMaxJsonPart = 64 * 1024;
constexpr size_t kMaxRecordedParts = 16;
// Request bodies other than uploads (forms, move requests) are small; the
// rest of a longer one is read and dropped, never held.
constexpr size_t kMaxSmallBody = 64 * 1024;

std::string RandomToken(size_t bytes) {
  std::string b(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(bytes));
  return Base64Url(b);
}

// RFC 7636: a verifier or challenge is 43 to 128 characters of
// [A-Z] / [a-z] / [0-9] / "-" / "." / "_" / "~".
bool PkceText(const std::string& s) {
  if (s.size() < 43 || s.size() > 128) return false;
  for (unsigned char c : s)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~'))
      return false;
  return true;
}

// Whether the verifier answers the challenge of the authorization request.
bool PkceMatches(const std::string& method, const std::string& challenge, const std::string& verifier) {
  if (!PkceText(verifier)) return false;
  if (method == "plain") return verifier == challenge;
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(verifier.data(), verifier.size(), d, &n, EVP_sha256(), nullptr);
  return Base64Url(std::string(reinterpret_cast<const char*>(d), n)) == challenge;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one path element ("+" stays a plus sign).
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int a = Hex(s[i + 1]), b = Hex(s[i + 2]);
      if (a < 0 || b < 0) return std::nullopt;
      out += static_cast<char>(a * 16 + b);
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::multimap<std::string, std::string> ParseForm(std::string_view body) {
  std::multimap<std::string, std::string> out;
  size_t i = 0;
  while (i <= body.size()) {
    size_t j = body.find('&', i);
    if (j == std::string_view::npos) j = body.size();
    auto pair = body.substr(i, j - i);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      auto k = PercentDecode(pair.substr(0, eq), true);
      auto v = PercentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
      if (k && v) out.emplace(*k, *v);
    }
    i = j + 1;
  }
  return out;
}

// Reads a request body of at most kMaxSmallBody bytes; a longer one is
// drained to its end (so the connection stays in step) and reported.
// A multipart body (of no use here) is read through the library's multipart
// parser, which is what a reader of a multipart request must use.
bool ReadSmallBody(const httplib::Request& req, const httplib::ContentReader& reader,
                   std::string& out) {
  bool fits = true;
  auto take = [&](const char* d, size_t n) {
    if (fits && out.size() + n <= kMaxSmallBody)
      out.append(d, n);
    else
      fits = false;
    return true;
  };
  if (req.is_multipart_form_data())
    reader([](const httplib::MultipartFormData&) { return true; }, take);
  else
    reader(take);
  return fits;
}

std::string FormValue(const std::multimap<std::string, std::string>& f, const std::string& k) {
  auto it = f.find(k);
  return it == f.end() ? "" : it->second;
}

// The account path of a files API target, element by element.
std::optional<std::vector<std::string>> ApiPath(const std::string& target) {
  std::string_view t = target;
  size_t q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  std::string_view prefix = kApiPrefix;
  if (t.substr(0, prefix.size()) != prefix) return std::nullopt;
  t.remove_prefix(prefix.size());
  if (!t.empty() && t[0] != '/') return std::nullopt;
  std::vector<std::string> out;
  size_t i = 0;
  while (i < t.size()) {
    size_t j = t.find('/', i);
    if (j == std::string_view::npos) j = t.size();
    auto raw = t.substr(i, j - i);
    if (!raw.empty()) {
      auto el = PercentDecode(raw, false);
      if (!el || !SafeName(*el)) return std::nullopt;
      out.push_back(std::move(*el));
    }
    i = j + 1;
  }
  return out;
}

std::string JoinPath(const std::vector<std::string>& els) {
  if (els.empty()) return "/";
  std::string out;
  for (auto& e : els) out += "/" + e;
  return out;
}

std::string HostName(const httplib::Request& req) {
  std::string h = req.get_header_value("Host");
  if (!h.empty() && h[0] == '[') return h.substr(0, h.find(']') + 1);
  return h.substr(0, h.find(':'));
}

// Closes the connection a request came on, without an answer.
void DropConnection(const httplib::Request& req) {
  std::error_code ec;
  for (auto& ent : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = atoi(ent.path().filename().c_str());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int port = -1;
    char addr[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&peer);
      port = ntohs(in->sin_port);
      inet_ntop(AF_INET, &in->sin_addr, addr, sizeof addr);
    } else if (peer.ss_family == AF_INET6) {
      auto* in = reinterpret_cast<sockaddr_in6*>(&peer);
      port = ntohs(in->sin6_port);
      inet_ntop(AF_INET6, &in->sin6_addr, addr, sizeof addr);
    }
    sockaddr_storage local{};
    len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    int lport = local.ss_family == AF_INET
                    ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                    : ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    if (port == req.remote_port && req.remote_addr == addr && lport == req.local_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// Shuts down every accepted connection of this process on local port `port`.
void CloseAccepted(int port) {
  std::error_code ec;
  for (auto& ent : fs::directory_iterator("/proc/self/fd", ec)) {
    int fd = atoi(ent.path().filename().c_str());
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int lport = local.ss_family == AF_INET
                    ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                    : local.ss_family == AF_INET6
                          ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                          : -1;
    if (lport == port) ::shutdown(fd, SHUT_RDWR);
  }
}

struct Md5 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Md5() { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx); }
  void Add(const char* d, size_t n) { EVP_DigestUpdate(ctx, d, n); }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    return testserver::Hex(md, n);
  }
};

bool WriteAll(int fd, const char* d, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, d, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    d += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

struct User {
  std::string sub, email;
  std::unique_ptr<Tree> tree;
};

struct CodeGrant {
  std::string sub, client_id, scope;
  int64_t expires_ns;
  std::string challenge, challenge_method;  // PKCE, when the request sent one
};

struct RefreshGrant {
  std::string sub, client_id, scope;
  uint64_t gen;
};

struct Server::Impl {
  Options opts;
  CertBundle certs;
  std::string data_dir, ca_path, blob_dir;
  bool own_dir = false;
  std::string jwt_key;
  std::unique_ptr<httplib::SSLServer> svr;
  std::thread listener;
  int port = 0;
  bool stopped = false;
  std::shared_ptr<std::atomic<uint64_t>> blob_seq = std::make_shared<std::atomic<uint64_t>>(0);

  mutable std::mutex users_mu;
  std::map<std::string, User> users;
  std::string default_sub, login_sub;

  std::mutex oauth_mu;
  std::map<std::string, CodeGrant> codes;
  std::map<std::string, RefreshGrant> refresh;
  uint64_t access_gen = 1, access_min_gen = 0;
  uint64_t refresh_gen = 1, refresh_min_gen = 0;
  bool refuse_refresh = false, omit_id_token = false;

  mutable std::mutex faults_mu;
  Faults faults;
  std::mt19937_64 rng{1};
  // Bumped by SetFaults and Stop: trickling answers end when it moves.
  std::atomic<uint64_t> fault_gen{0};

  mutable std::mutex log_mu;
  std::deque<RequestRecord> log, oauth_log;

  std::string Domain() const { return "localhost:" + std::to_string(port); }
  std::string Issuer() const { return opts.issuer.empty() ? "https://oauth." + Domain() : opts.issuer; }

  User* FindUser(const std::string& sub) {
    std::lock_guard<std::mutex> l(users_mu);
    auto it = users.find(sub.empty() ? default_sub : sub);
    return it == users.end() ? nullptr : &it->second;
  }
  std::string NewUser(const std::string& email, std::string sub) {
    if (sub.empty()) {
      unsigned char b[16];
      RAND_bytes(b, sizeof b);
      b[6] = (b[6] & 0x0f) | 0x40;
      b[8] = (b[8] & 0x3f) | 0x80;
      static const char* hex = "0123456789abcdef";
      for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) sub += '-';
        sub += hex[b[i] >> 4];
        sub += hex[b[i] & 15];
      }
    }
    std::lock_guard<std::mutex> l(users_mu);
    User u;
    u.sub = sub;
    u.email = email;
    u.tree = std::make_unique<Tree>(blob_dir, email, blob_seq);
    users.emplace(sub, std::move(u));
    return sub;
  }

  Tokens Issue(const std::string& sub, const std::string& client_id, const std::string& scope,
               bool with_id_token) {
    std::string email;
    if (User* u = FindUser(sub)) email = u->email;
    int64_t now = NowNs() / 1000000000;
    Tokens t;
    t.expires_in = opts.access_token_lifetime.count();
    std::lock_guard<std::mutex> l(oauth_mu);
    json at = {{"sub", sub},           {"iss", Issuer()},
               {"client_id", client_id}, {"iat", now},
               {"exp", now + t.expires_in}, {"jti", RandomToken(12)},
               {"gen", access_gen++},   {"typ", "access"},
               {"scp", scope}};
    t.access_token = SignJwt(at, jwt_key);
    t.refresh_token = RandomToken(32);
    refresh[t.refresh_token] = RefreshGrant{sub, client_id, scope, refresh_gen++};
    if (with_id_token) {
      json id = {{"iss", Issuer()},
                 {"sub", sub},
                 {"aud", json::array({client_id})},
                 {"email", email},
                 {"email_verified", true},
                 {"iat", now},
                 {"auth_time", now},
                 {"exp", now + t.expires_in}};
      t.id_token = SignJwt(id, jwt_key);
    }
    return t;
  }

  // The account a bearer token belongs to, or empty.
  std::string Authorize(const httplib::Request& req) {
    std::string h = req.get_header_value("Authorization");
    if (h.size() < 7 || strncasecmp(h.c_str(), "Bearer ", 7) != 0) return "";
    auto claims = VerifyJwt(std::string_view(h).substr(7), jwt_key);
    if (!claims) return "";
    try {
      if (claims->value("typ", "") != "access") return "";
      int64_t exp = claims->at("exp").get<int64_t>();
      if (exp * 1000000000 <= NowNs()) return "";
      uint64_t gen = claims->at("gen").get<uint64_t>();
      {
        std::lock_guard<std::mutex> l(oauth_mu);
        if (gen < access_min_gen) return "";
      }
      std::string sub = claims->at("sub").get<std::string>();
      return FindUser(sub) ? sub : "";
    } catch (const std::exception&) {
      return "";
    }
  }

  enum class Fault { None, Drop, Unauthorized, Error };
  Fault TakeFault(const std::string& method, bool& truncate) {
    std::chrono::milliseconds latency;
    Fault f = Fault::None;
    truncate = false;
    {
      std::lock_guard<std::mutex> l(faults_mu);
      if (!faults.only_method.empty() && faults.only_method != method) return f;
      latency = faults.latency;
      std::uniform_real_distribution<double> u(0, 1);
      if (faults.drop_next > 0) {
        faults.drop_next--;
        f = Fault::Drop;
      } else if (faults.drop_rate > 0 && u(rng) < faults.drop_rate) {
        f = Fault::Drop;
      } else if (faults.unauthorized_next > 0) {
        faults.unauthorized_next--;
        f = Fault::Unauthorized;
      } else if (faults.error_next > 0) {
        faults.error_next--;
        f = Fault::Error;
      } else if (faults.error_rate > 0 && u(rng) < faults.error_rate) {
        f = Fault::Error;
      }
      truncate = false;
      if (f == Fault::None) {
        if (faults.truncate_next > 0) {
          faults.truncate_next--;
          truncate = true;
        } else if (faults.truncate_rate > 0 && u(rng) < faults.truncate_rate) {
          truncate = true;
        }
      }
    }
    if (latency.count() > 0) std::this_thread::sleep_for(latency);
    return f;
  }

  // Sends the answer's body one byte per interval when a trickle is due.
  void MaybeTrickle(httplib::Response& res) {
    std::chrono::milliseconds every{0};
    {
      std::lock_guard<std::mutex> l(faults_mu);
      if (faults.trickle_next <= 0 || res.body.empty()) return;
      faults.trickle_next--;
      every = faults.trickle_interval;
    }
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    res.headers.erase("Content-Type");
    const uint64_t gen = fault_gen.load();
    res.set_content_provider(body->size(), type,
                             [this, body, every, gen](size_t off, size_t, httplib::DataSink& sink) {
                               auto due = std::chrono::steady_clock::now() + every;
                               while (std::chrono::steady_clock::now() < due) {
                                 if (fault_gen.load() != gen) return false;
                                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
                               }
                               return sink.write(body->data() + off, 1);
                             });
  }

  void Record(RequestRecord r, bool oauth) {
    std::lock_guard<std::mutex> l(log_mu);
    auto& q = oauth ? oauth_log : log;
    q.push_back(std::move(r));
    while (q.size() > kMaxLog) q.pop_front();
  }

  RequestRecord Base(const httplib::Request& req) {
    RequestRecord r;
    r.method = req.method;
    r.target = req.target;
    r.host = req.get_header_value("Host");
    std::string auth = req.get_header_value("Authorization");
    r.authorization_scheme = auth.substr(0, auth.find(' '));
    r.user_agent = req.get_header_value("User-Agent");
    r.range = req.get_header_value("Range");
    r.content_type = req.get_header_value("Content-Type");
    r.content_length = req.get_header_value("Content-Length");
    r.transfer_encoding = req.get_header_value("Transfer-Encoding");
    return r;
  }

  static void SetJson(httplib::Response& res, int status, const std::string& body, bool truncate) {
    res.status = status;
    if (!truncate) {
      res.set_content(body, "application/json");
      return;
    }
    auto shared = std::make_shared<std::string>(body);
    res.set_content_provider(shared->size(), "application/json",
                             [shared](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(shared->data(), shared->size() / 2);
                               return false;
                             });
  }
  static void SetError(httplib::Response& res, int status, const std::string& msg) {
    res.status = status;
    res.set_content(json({{"error", msg}}).dump(), "application/json");
  }

  void Routes(httplib::Server& svr);
  void HandleAuth(const httplib::Request& req, httplib::Response& res);
  void HandleToken(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader);
  void HandleApi(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader* reader);
  void Download(const httplib::Request& req, httplib::Response& res, Tree& tree,
                const std::vector<std::string>& path, bool truncate, RequestRecord& rec);
  void Upload(const httplib::Request& req, httplib::Response& res, Tree& tree,
              const std::vector<std::string>& path, const httplib::ContentReader& reader,
              bool truncate, RequestRecord& rec);
};

void Server::Impl::Routes(httplib::Server& svr) {
  svr.Get("/oauth2/auth", [this](const httplib::Request& req, httplib::Response& res) {
    HandleAuth(req, res);
  });
  // Every route that takes a body reads it through a content reader: the
  // library would otherwise hold any body, however long, in memory. A body
  // sent anywhere else is refused before it is read.
  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    bool has_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                    req.method == "DELETE" || req.method == "PRI";
    bool routed = req.path == "/oauth2/token" ||
                  (req.method != "PRI" && (req.path == kApiPrefix ||
                                           req.path.rfind(std::string(kApiPrefix) + "/", 0) == 0));
    if (!has_body || routed) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 404;
    res.set_header("Connection", "close");
    res.set_content(json({{"error", "not_found"}}).dump(), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.Post("/oauth2/token", [this](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
    HandleToken(req, res, reader);
  });
  auto not_allowed = [this](const httplib::Request& req, httplib::Response& res) {
    Record(Base(req), true);
    res.status = req.method == "GET" ? opts.token_get_status : 405;
    res.set_header("Allow", "POST");
    res.set_content(json({{"error", "method_not_allowed"}}).dump(), "application/json");
  };
  auto not_allowed_body = [not_allowed](const httplib::Request& req, httplib::Response& res,
                                        const httplib::ContentReader& reader) {
    std::string ignored;
    ReadSmallBody(req, reader, ignored);
    not_allowed(req, res);
  };
  svr.Get("/oauth2/token", not_allowed);
  svr.Put("/oauth2/token", not_allowed_body);
  svr.Patch("/oauth2/token", not_allowed_body);
  svr.Delete("/oauth2/token", not_allowed_body);

  const std::string api = std::string(kApiPrefix) + "(/.*)?";
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    HandleApi(req, res, nullptr);
  };
  auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    HandleApi(req, res, &reader);
  };
  svr.Get(api, plain);
  svr.Patch(api, with_reader);
  svr.Delete(api, with_reader);
  svr.Post(api, with_reader);
  svr.Put(api, with_reader);
}

void Server::Impl::HandleAuth(const httplib::Request& req, httplib::Response& res) {
  RequestRecord rec = Base(req);
  rec.path = "/oauth2/auth";
  auto q = req.target.find('?');
  auto form = ParseForm(q == std::string::npos ? "" : std::string_view(req.target).substr(q + 1));
  std::string client_id = FormValue(form, "client_id");
  std::string state = FormValue(form, "state");
  std::string scope = FormValue(form, "scope");
  auto fail = [&](const std::string& msg) {
    res.status = 400;
    res.set_content(msg + "\n", "text/plain");
    rec.status = 400;
    Record(rec, true);
  };
  if (HostName(req) != "oauth.localhost") return fail("unknown host");
  if (!opts.client_id.empty() && client_id != opts.client_id) return fail("invalid_client");
  if (client_id.empty()) return fail("invalid_client");
  if (FormValue(form, "response_type") != "code") return fail("unsupported_response_type");
  if (state.size() < 8) return fail("invalid_state: the state must have at least 8 characters");
  std::string challenge = FormValue(form, "code_challenge");
  std::string method = FormValue(form, "code_challenge_method");
  if (!challenge.empty() && method.empty()) method = "plain";
  if (!challenge.empty() && !PkceText(challenge)) return fail("invalid_request: malformed code_challenge");
  if (!method.empty() && method != "S256" && method != "plain")
    return fail("invalid_request: transform algorithm not supported");
  if (challenge.empty() && !method.empty()) return fail("invalid_request: code_challenge missing");
  std::string code = RandomToken(32);
  {
    std::lock_guard<std::mutex> l(oauth_mu);
    std::string sub;
    {
      std::lock_guard<std::mutex> ul(users_mu);
      sub = login_sub;
    }
    codes[code] = CodeGrant{sub, client_id, scope, NowNs() + int64_t{600} * 1000000000, challenge, method};
  }
  std::string loc = opts.redirect_uri;
  loc += loc.find('?') == std::string::npos ? "?" : "&";
  loc += "code=" + QueryEscape(code) + "&scope=" + QueryEscape(scope) +
         "&state=" + QueryEscape(state);
  res.status = 302;
  res.set_header("Location", loc);
  rec.status = 302;
  Record(rec, true);
}

void Server::Impl::HandleToken(const httplib::Request& req, httplib::Response& res,
                               const httplib::ContentReader& reader) {
  RequestRecord rec = Base(req);
  rec.path = "/oauth2/token";
  std::string raw;
  if (!ReadSmallBody(req, reader, raw)) {
    res.status = 413;
    res.set_content(json({{"error", "invalid_request"}, {"error_description", "body too large"}}).dump(),
                    "application/json");
    rec.status = 413;
    return Record(rec, true);
  }
  auto form = ParseForm(raw);
  // Keep the form for tests, with the secrets masked.
  for (auto& [k, v] : form) {
    bool secret = k == "code" || k == "refresh_token" || k == "client_secret" || k == "code_verifier";
    rec.body += (rec.body.empty() ? "" : "&") + k + "=" + (secret ? "REDACTED" : QueryEscape(v));
  }
  auto answer = [&](int status, const json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("Pragma", "no-cache");
    res.set_content(body.dump(), "application/json");
    rec.status = status;
    Record(rec, true);
  };
  auto oauth_error = [&](int status, const std::string& err, const std::string& desc) {
    answer(status, json{{"error", err}, {"error_description", desc}});
  };
  if (HostName(req) != "oauth.localhost") return oauth_error(404, "not_found", "unknown host");
  // The client identifier comes in Basic credentials (empty secret) or in the form.
  std::string client_id = FormValue(form, "client_id");
  std::string auth = req.get_header_value("Authorization");
  if (auth.size() > 6 && strncasecmp(auth.c_str(), "Basic ", 6) == 0) {
    auto dec = Base64UrlDecode(std::string_view(auth).substr(6));
    if (!dec) return oauth_error(401, "invalid_client", "bad Basic credentials");
    auto id = PercentDecode(dec->substr(0, dec->find(':')), true);
    if (!id) return oauth_error(401, "invalid_client", "bad Basic credentials");
    client_id = *id;
  }
  if (client_id.empty() || (!opts.client_id.empty() && client_id != opts.client_id))
    return oauth_error(401, "invalid_client", "unknown client");
  std::string grant = FormValue(form, "grant_type");
  if (grant == "authorization_code") {
    CodeGrant g;
    {
      std::lock_guard<std::mutex> l(oauth_mu);
      auto it = codes.find(FormValue(form, "code"));
      if (it == codes.end())
        return oauth_error(400, "invalid_grant", "unknown or used authorization code");
      g = it->second;
      codes.erase(it);
    }
    if (g.expires_ns < NowNs()) return oauth_error(400, "invalid_grant", "expired code");
    if (g.client_id != client_id) return oauth_error(400, "invalid_grant", "code of another client");
    // A code asked for with a challenge needs its verifier; a verifier for a
    // code asked for without one is refused too (no downgrade).
    std::string verifier = FormValue(form, "code_verifier");
    if (g.challenge.empty() && !verifier.empty())
      return oauth_error(400, "invalid_grant", "code_verifier for a code without a challenge");
    if (!g.challenge.empty() && !PkceMatches(g.challenge_method, g.challenge, verifier))
      return oauth_error(400, "invalid_grant", "PKCE verification failed");
    Tokens t = Issue(g.sub, client_id, g.scope, true);
    return answer(200, json{{"access_token", t.access_token},
                            {"expires_in", t.expires_in},
                            {"id_token", t.id_token},
                            {"refresh_token", t.refresh_token},
                            {"scope", g.scope},
                            {"token_type", "bearer"}});
  }
  if (grant == "refresh_token") {
    RefreshGrant g;
    bool omit;
    {
      std::lock_guard<std::mutex> l(oauth_mu);
      if (refuse_refresh)
        return oauth_error(400, "invalid_grant", "the refresh token is no longer valid");
      auto it = refresh.find(FormValue(form, "refresh_token"));
      if (it == refresh.end() || it->second.gen < refresh_min_gen)
        return oauth_error(400, "invalid_grant", "the refresh token is no longer valid");
      g = it->second;
      if (opts.rotate_refresh_tokens) refresh.erase(it);  // a refresh token works once
      omit = omit_id_token;
    }
    if (g.client_id != client_id)
      return oauth_error(400, "invalid_grant", "refresh token of another client");
    Tokens t = Issue(g.sub, client_id, g.scope, !omit);
    json body{{"access_token", t.access_token},
              {"expires_in", t.expires_in},
              {"scope", g.scope},
              {"token_type", "bearer"}};
    if (opts.rotate_refresh_tokens) body["refresh_token"] = t.refresh_token;
    if (!omit) body["id_token"] = t.id_token;
    return answer(200, body);
  }
  oauth_error(400, "unsupported_grant_type", "grant type not supported");
}

void Server::Impl::HandleApi(const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader* reader) {
  RequestRecord rec = Base(req);
  auto finish = [&] {
    MaybeTrickle(res);
    rec.status = res.status;
    Record(std::move(rec), false);
  };
  // Unread request bodies are drained so the connection stays in step.
  auto drain = [&] {
    if (!reader) return;
    auto skip = [](const char*, size_t) { return true; };
    if (req.is_multipart_form_data())
      (*reader)([](const httplib::MultipartFormData&) { return true; }, skip);
    else
      (*reader)(skip);
  };
  auto path = ApiPath(req.target);
  if (HostName(req) != "api.localhost") {
    drain();
    SetError(res, 404, "unknown host");
    return finish();
  }
  if (!path) {
    drain();
    SetError(res, 400, "bad path");
    return finish();
  }
  rec.path = JoinPath(*path);
  bool truncate = false;
  switch (TakeFault(req.method, truncate)) {
    case Fault::Drop:
      DropConnection(req);
      res.status = 500;
      return finish();
    case Fault::Unauthorized:
      drain();
      SetError(res, 401, "unauthorized");
      return finish();
    case Fault::Error:
      drain();
      SetError(res, 500, "injected failure");
      return finish();
    case Fault::None:
      break;
  }
  std::string sub = Authorize(req);
  if (sub.empty()) {
    drain();
    SetError(res, 401, "unauthorized");
    return finish();
  }
  Tree& tree = *FindUser(sub)->tree;
  const std::string& m = req.method;
  if (m == "GET") {
    if (req.get_param_value("download") == "true") {
      Download(req, res, tree, *path, truncate, rec);
    } else {
      ojson meta;
      Status st = tree.Metadata(*path, meta);
      if (st.ok())
        SetJson(res, 200, meta.dump(), truncate);
      else
        SetError(res, st.code, st.message);
    }
  } else if (m == "POST" || m == "PUT") {
    Upload(req, res, tree, *path, *reader, truncate, rec);
  } else if (m == "PATCH") {
    std::string raw;
    bool fits = ReadSmallBody(req, *reader, raw);
    rec.body = raw.substr(0, 4096);
    auto parsed = jsonx::Parse(raw);
    json body = parsed ? std::move(*parsed) : json();
    if (!fits) {
      SetError(res, 413, "move request too large");
    } else if (!body.is_object() || !body.contains("path") || !body.contains("name") ||
               !body["path"].is_string() || !body["name"].is_string()) {
      SetError(res, 400, "bad move request");
    } else {
      Status st = tree.Move(*path, body["path"].get<std::string>(), body["name"].get<std::string>());
      if (st.ok())
        SetJson(res, 200, "{}", false);
      else
        SetError(res, st.code, st.message);
    }
  } else if (m == "DELETE") {
    drain();
    Status st = tree.Delete(*path);
    if (st.ok())
      SetJson(res, 200, "{}", false);
    else
      SetError(res, st.code, st.message);
  } else {
    SetError(res, 405, "method not allowed");
  }
  finish();
}

void Server::Impl::Download(const httplib::Request& req, httplib::Response& res, Tree& tree,
                            const std::vector<std::string>& path, bool truncate,
                            RequestRecord& rec) {
  std::shared_ptr<Content> content;
  Status st = tree.OpenFile(path, content);
  if (!st.ok()) return SetError(res, st.code, st.message);
  uint64_t size = content->Size();
  // Ranges are answered here, clamped to the content as HTTP asks; the
  // library's own range code would not clamp an end past the last byte.
  const_cast<httplib::Request&>(req).ranges.clear();
  uint64_t first = 0, last = size ? size - 1 : 0;
  bool partial = false;
  Faults::Ranges fault;
  {
    std::lock_guard<std::mutex> l(faults_mu);
    fault = faults.ranges;
  }
  std::string range = fault == Faults::Ranges::Ignored ? "" : req.get_header_value("Range");
  if (!range.empty() && size > 0 && range.rfind("bytes=", 0) == 0 &&
      range.find(',') == std::string::npos) {
    std::string spec = range.substr(6);
    size_t dash = spec.find('-');
    std::string a = spec.substr(0, dash), b = dash == std::string::npos ? "" : spec.substr(dash + 1);
    auto digits = [](const std::string& s) {
      return !s.empty() && s.size() < 20 &&
             s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (dash != std::string::npos && (digits(a) || a.empty()) && (digits(b) || b.empty()) &&
        !(a.empty() && b.empty())) {
      if (a.empty()) {  // the last n bytes
        uint64_t n = std::stoull(b);
        first = n >= size ? 0 : size - n;
      } else {
        first = std::stoull(a);
        if (!b.empty()) {
          uint64_t end = std::stoull(b);
          if (end < first) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
          }
          last = std::min(end, size - 1);
        }
      }
      if (first >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
      }
      partial = true;
    }
  }
  if (partial && fault == Faults::Ranges::Shifted) {
    first = std::min(first + 1000, size - 1);
    last = std::min(last + 1000, size - 1);
  } else if (partial && fault == Faults::Ranges::FromStart) {
    last -= first;
    first = 0;
  }
  uint64_t length = size ? last - first + 1 : 0;
  res.status = partial ? 206 : 200;
  if (partial && fault != Faults::Ranges::NoContentRange)
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                        "/" + std::to_string(size));
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("ETag", "\"" + tree.Stat(path).value_or(Entry{}).etag + "\"");
  if (length == 0) {
    res.set_content("", "application/octet-stream");
    return;
  }
  uint64_t limit = truncate ? length / 2 : length;
  res.set_content_provider(
      length, "application/octet-stream",
      [content, first, limit, fault](size_t offset, size_t len, httplib::DataSink& sink) {
        if (offset >= limit) return false;
        size_t want = std::min<size_t>({len, 256 * 1024, static_cast<size_t>(limit - offset)});
        std::string buf(want, '\0');
        long n = content->ReadAt(buf.data(), want, first + offset);
        if (n <= 0) return false;
        if (offset == 0 && fault == Faults::Ranges::Corrupt) buf[0] = static_cast<char>(buf[0] ^ 0x5a);
        return sink.write(buf.data(), static_cast<size_t>(n));
      });
  (void)rec;
}

void Server::Impl::Upload(const httplib::Request& req, httplib::Response& res, Tree& tree,
                          const std::vector<std::string>& path,
                          const httplib::ContentReader& reader, bool truncate,
                          RequestRecord& rec) {
  bool create = req.method == "POST";
  if (!req.is_multipart_form_data()) {
    reader([](const char*, size_t) { return true; });
    return SetError(res, 400, "multipart body expected");
  }
  std::string json_part;
  bool json_too_big = false;
  int part = -1;  // index into rec.parts
  enum { kNone, kJson, kFile, kOther } cur = kNone;
  bool have_file = false;
  Status pre;  // why the file part is discarded
  int blob_fd = -1;
  Blob blob;
  std::unique_ptr<Md5> md5;
  bool write_failed = false;
  bool ok = reader(
      [&](const httplib::MultipartFormData& f) {
        if (blob_fd >= 0) {
          ::close(blob_fd);
          blob_fd = -1;
        }
        // The log keeps only the first parts: a body of many tiny parts
        // must not grow into a larger record than the body itself.
        if (rec.parts.size() < kMaxRecordedParts) {
          rec.parts.push_back({f.name, f.filename, f.content_type, "", 0});
          part = static_cast<int>(rec.parts.size()) - 1;
        } else {
          part = -1;
        }
        if (f.name == "json" && f.filename.empty()) {
          cur = kJson;
        } else if (f.name == "file" && !have_file) {
          cur = kFile;
          have_file = true;
          md5 = std::make_unique<Md5>();
          pre = tree.CheckWrite(path, create);
          if (pre.ok()) {
            blob.id = tree.NewBlobId();
            blob_fd = ::open(tree.BlobPath(blob.id).c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (blob_fd < 0) pre = Status{500, "cannot store the file"};
          }
        } else {
          cur = kOther;
        }
        return true;
      },
      [&](const char* data, size_t n) {
        if (part >= 0) rec.parts[part].size += n;
        if (cur == kJson) {
          if (json_part.size() + n > kMaxJsonPart)
            json_too_big = true;
          else
            json_part.append(data, n);
        } else if (cur == kFile) {
          md5->Add(data, n);
          blob.size += n;
          if (blob_fd >= 0 && !WriteAll(blob_fd, data, n)) write_failed = true;
        }
        return true;
      });
  if (blob_fd >= 0) ::close(blob_fd);
  auto discard = [&] {
    if (blob.id) ::unlink(tree.BlobPath(blob.id).c_str());
  };
  for (auto& p : rec.parts) {
    if (p.name == "json") p.content = json_part;
  }
  if (have_file) {
    blob.etag = md5->Hex();
    for (auto& p : rec.parts)
      if (p.name == "file") p.content = blob.etag;
  }
  if (!ok) {
    discard();
    return SetError(res, 400, "bad multipart body");
  }
  if (json_too_big) {
    discard();
    return SetError(res, 400, "json part too large");
  }
  auto parsed = jsonx::Parse(json_part);
  json meta = parsed ? std::move(*parsed) : json();
  if (!meta.is_object()) {
    discard();
    return SetError(res, 400, "json part expected");
  }
  std::string type = meta.value("type", "");
  if (meta.contains("type") && !meta["type"].is_string()) {
    discard();
    return SetError(res, 400, "bad type");
  }
  if (create && type == "folder") {
    if (have_file) {
      discard();
      return SetError(res, 400, "a folder has no content");
    }
    Status st = tree.MakeFolder(path);
    if (!st.ok()) return SetError(res, st.code, st.message);
    ojson out;
    tree.Metadata(path, out);
    return SetJson(res, 200, out.dump(), truncate);
  }
  if ((create && type != "file") || (!create && !type.empty())) {
    discard();
    return SetError(res, 400, "bad type");
  }
  if (!have_file) return SetError(res, 400, "file part expected");
  if (!pre.ok()) {
    discard();
    return SetError(res, pre.code, pre.message);
  }
  if (write_failed) {
    discard();
    return SetError(res, 500, "cannot store the file");
  }
  if (!meta.contains("size") || !meta["size"].is_number_unsigned() ||
      meta["size"].get<uint64_t>() != blob.size) {
    discard();
    return SetError(res, 400, "size does not match the content");
  }
  std::optional<int64_t> modified;
  if (meta.contains("modifiedAt")) {
    if (!meta["modifiedAt"].is_string() ||
        !(modified = ParseTime(meta["modifiedAt"].get<std::string>()))) {
      discard();
      return SetError(res, 400, "bad modifiedAt");
    }
  }
  Status st = tree.PutFile(path, blob, modified, create);
  if (!st.ok()) {
    discard();
    return SetError(res, st.code, st.message);
  }
  ojson out;
  tree.Metadata(path, out);
  SetJson(res, 200, out.dump(), truncate);
}

// ---- Server ----

namespace {
struct ProcessCaState {
  std::once_flag once;
  std::shared_ptr<CertBundle> ca;
  std::string path;
  errx::Error err;
};
ProcessCaState& CaState() {
  static ProcessCaState* s = new ProcessCaState();  // lives until exit
  return *s;
}
void MakeProcessCa() {
  auto& s = CaState();
  auto made = MakeCerts({});
  if (!made) {
    s.err = made.error();
    return;
  }
  s.ca = std::make_shared<CertBundle>(std::move(made.value()));
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "vantry-test-ca-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) {
    s.err = errx::Error::New("cannot write the CA file");
    return;
  }
  bool ok = WriteAll(fd, s.ca->ca_pem.data(), s.ca->ca_pem.size());
  ::close(fd);
  if (!ok) {
    s.err = errx::Error::New("cannot write the CA file");
    return;
  }
  s.path = tmpl;
  std::atexit([] { ::unlink(CaState().path.c_str()); });
}
errx::Result<std::shared_ptr<CertBundle>> ProcessCa() {
  auto& s = CaState();
  std::call_once(s.once, MakeProcessCa);
  if (s.err) return s.err;
  return s.ca;
}
}  // namespace

errx::Result<std::string> ProcessCaPath() {
  auto ca = ProcessCa();
  if (!ca) return ca.error();
  return CaState().path;
}

errx::Error WriteServerCertificate(const std::string& cert_path, const std::string& key_path) {
  auto ca = ProcessCa();
  if (!ca) return ca.error();
  auto leaf = MakeLeaf(*ca.value(), {"oauth.localhost", "api.localhost", "localhost", "127.0.0.1"});
  if (!leaf) return leaf.error();
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, leaf->key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string key(data, static_cast<size_t>(n));
  BIO_free(bio);
  int fd = ::open(key_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errx::Error::New("cannot write " + key_path);
  bool ok = WriteAll(fd, key.data(), key.size());
  ::close(fd);
  std::ofstream f(cert_path, std::ios::trunc);
  f << leaf->cert_pem;
  if (!ok || !f) return errx::Error::New("cannot write the certificate files");
  return {};
}

errx::Error TrustProcessCa() {
  auto p = ProcessCaPath();
  if (!p) return p.error();
  setenv("VANTRY_CA_BUNDLE", p->c_str(), 1);
  return {};
}

// The service without its transport: data folder, accounts and saved state.
errx::Result<std::unique_ptr<Server>> Server::Prepare(const Options& opts) {
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<Impl>();
  Impl& m = *s->impl_;
  m.opts = opts;
  std::error_code ec;
  if (opts.data_dir.empty()) {
    std::string tmpl = (fs::temp_directory_path(ec) / "vantry-testserver-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return errx::Error::New("cannot make a temporary folder");
    m.data_dir = tmpl;
    m.own_dir = true;
  } else {
    m.data_dir = opts.data_dir;
    fs::create_directories(m.data_dir, ec);
    if (ec) return errx::Error::New("cannot make the data folder: " + ec.message());
  }
  m.blob_dir = m.data_dir + "/blobs";
  fs::create_directories(m.blob_dir, ec);
  if (ec) return errx::Error::New("cannot make the blob folder: " + ec.message());
  // A data folder used before may hold blobs of an earlier run (without
  // --persist, or one that ended before saving): new blobs are numbered
  // after them, or every new blob would collide with an old one.
  for (auto it = fs::directory_iterator(m.blob_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.size() > 19 || name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    uint64_t id = std::stoull(name);
    if (id > m.blob_seq->load()) m.blob_seq->store(id);
  }

  m.jwt_key = RandomToken(32);

  m.default_sub = m.NewUser(opts.email, opts.sub);
  m.login_sub = m.default_sub;
  if (opts.persist) {
    std::ifstream f(m.data_dir + "/state.json");
    if (f) {
      auto st = json::parse(f, nullptr, false);
      if (!st.is_discarded() && st.is_object() && st.contains("users")) {
        for (auto& u : st["users"]) {
          std::string sub = u.value("sub", ""), email = u.value("email", "");
          if (sub.empty() || !u.contains("tree")) continue;
          if (!m.FindUser(sub) || sub == m.default_sub) {
            if (!m.FindUser(sub)) m.NewUser(email, sub);
          }
          if (!m.FindUser(sub)->tree->Load(u["tree"]))
            return errx::Error::New("damaged state file for " + sub);
        }
      }
    }
  }

  return s;
}

errx::Result<std::unique_ptr<Server>> Server::Start(Options opts) {
  signal(SIGPIPE, SIG_IGN);
  auto prepared = Prepare(opts);
  if (!prepared) return prepared.error();
  std::unique_ptr<Server> s = std::move(prepared.value());
  Impl& m = *s->impl_;
  auto ca = ProcessCa();
  if (!ca) return ca.error();
  auto certs = MakeLeaf(*ca.value(), {"oauth.localhost", "api.localhost", "localhost", "127.0.0.1"});
  if (!certs) return certs.error();
  m.certs = std::move(certs.value());
  m.ca_path = m.data_dir + "/ca.pem";
  {
    std::ofstream f(m.ca_path, std::ios::binary | std::ios::trunc);
    f << m.certs.ca_pem;
    if (!f) return errx::Error::New("cannot write " + m.ca_path);
  }
  m.svr = std::make_unique<httplib::SSLServer>(m.certs.cert.get(), m.certs.key.get());
  if (!m.svr->is_valid()) return errx::Error::New("TLS server set-up failed");
  size_t threads = opts.threads;
  m.svr->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  m.svr->set_keep_alive_max_count(100000);
  m.svr->set_keep_alive_timeout(5);
  m.svr->set_read_timeout(60);
  m.svr->set_write_timeout(60);
  m.svr->set_tcp_nodelay(true);
  m.Routes(*m.svr);
  if (opts.log_requests) {
    m.svr->set_logger([](const httplib::Request& req, const httplib::Response& res) {
      // The target only: tokens travel in headers and bodies, never logged.
      static std::mutex mu;
      std::lock_guard<std::mutex> l(mu);
      fprintf(stderr, "%s %s %s -> %d\n", req.method.c_str(),
              req.get_header_value("Host").c_str(), req.target.c_str(), res.status);
    });
  }
  if (opts.port == 0) {
    m.port = m.svr->bind_to_any_port(opts.host);
    if (m.port <= 0) return errx::Error::New("cannot bind to " + opts.host);
  } else {
    if (!m.svr->bind_to_port(opts.host, opts.port))
      return errx::Error::New("cannot bind to " + opts.host + ":" + std::to_string(opts.port));
    m.port = opts.port;
  }
  httplib::SSLServer* raw = m.svr.get();
  m.listener = std::thread([raw] { raw->listen_after_bind(); });
  // stop() only works once the accept loop runs.
  for (int i = 0; i < 5000 && !raw->is_running(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!raw->is_running()) return errx::Error::New("the server did not start");
  return s;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  if (!impl_ || impl_->stopped) return;
  Impl& m = *impl_;
  m.stopped = true;
  m.fault_gen++;
  if (m.svr) {
    m.svr->stop();
    // Open connections would keep their threads until the keep-alive time
    // ends; cut them so that stopping is prompt.
    CloseAccepted(m.port);
  }
  if (m.listener.joinable()) m.listener.join();
  std::error_code ec;
  if (m.opts.persist && !m.own_dir) {
    json st;
    st["users"] = json::array();
    std::lock_guard<std::mutex> l(m.users_mu);
    for (auto& [sub, u] : m.users)
      st["users"].push_back({{"sub", sub}, {"email", u.email}, {"tree", u.tree->Save()}});
    std::string tmp = m.data_dir + "/state.json.tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << st.dump();
    }
    fs::rename(tmp, m.data_dir + "/state.json", ec);
  }
  if (m.own_dir) fs::remove_all(m.data_dir, ec);
}

int Server::Port() const { return impl_->port; }
std::string Server::Domain() const { return impl_->Domain(); }
std::string Server::OAuthBase() const { return "https://oauth." + impl_->Domain(); }
std::string Server::ApiBase() const { return "https://api." + impl_->Domain() + kApiPrefix; }
std::string Server::CaCertPath() const { return impl_->ca_path; }
std::string Server::CaCertPem() const { return impl_->certs.ca_pem; }
std::string Server::DataDir() const { return impl_->data_dir; }
std::string Server::DefaultSub() const { return impl_->default_sub; }

std::string Server::AddUser(const std::string& email) { return impl_->NewUser(email, ""); }

void Server::SetLoginUser(const std::string& sub) {
  std::lock_guard<std::mutex> l(impl_->users_mu);
  impl_->login_sub = sub;
}

Tokens Server::IssueTokens(const std::string& sub) {
  std::string id = impl_->opts.client_id.empty() ? "vantry-test-client" : impl_->opts.client_id;
  return impl_->Issue(sub.empty() ? impl_->default_sub : sub, id, "offline openid vantry quillmar email",
                      true);
}

void Server::InvalidateAccessTokens() {
  std::lock_guard<std::mutex> l(impl_->oauth_mu);
  impl_->access_min_gen = impl_->access_gen;
}
void Server::RevokeRefreshTokens() {
  std::lock_guard<std::mutex> l(impl_->oauth_mu);
  impl_->refresh_min_gen = impl_->refresh_gen;
}
void Server::SetRefuseRefresh(bool on) {
  std::lock_guard<std::mutex> l(impl_->oauth_mu);
  impl_->refuse_refresh = on;
}
void Server::SetOmitIdTokenOnRefresh(bool on) {
  std::lock_guard<std::mutex> l(impl_->oauth_mu);
  impl_->omit_id_token = on;
}

Tree& Server::TreeOf(const std::string& sub) {
  User* u = impl_->FindUser(sub);
  if (!u) throw std::invalid_argument("unknown account");
  return *u->tree;
}

static errx::Error ToError(const Status& st) {
  if (st.ok()) return {};
  return errx::Error::New(std::to_string(st.code) + " " + st.message);
}

static errx::Result<std::vector<std::string>> Split(const std::string& path) {
  auto els = SplitPath(path);
  if (!els) return errx::Error::New("bad path: " + path);
  return *els;
}

// Small contents stay in memory: seeding a tree of 100 000 files must not
// cost 100 000 file creations.
constexpr size_t kInlineMax = 1 << 20;

// Stores content as a new blob of the tree.
static errx::Result<Blob> StoreBlob(Tree& tree, const std::string& content) {
  Blob b;
  b.size = content.size();
  b.etag = HexMd5(content);
  if (content.size() <= kInlineMax) {
    b.data = std::make_shared<const std::string>(content);
    return b;
  }
  b.id = tree.NewBlobId();
  int fd = ::open(tree.BlobPath(b.id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errx::Error::New("cannot write a blob");
  bool ok = WriteAll(fd, content.data(), content.size());
  ::close(fd);
  if (!ok) return errx::Error::New("cannot write a blob");
  return b;
}

errx::Error Server::PutFile(const std::string& path, const std::string& content,
                            std::optional<int64_t> modified_ns, const std::string& sub) {
  auto els = Split(path);
  if (!els) return els.error();
  Tree& t = TreeOf(sub);
  auto blob = StoreBlob(t, content);
  if (!blob) return blob.error();
  bool exists = t.Stat(*els).has_value();
  Status st = t.PutFile(*els, *blob, modified_ns, !exists);
  if (!st.ok() && blob->id) ::unlink(t.BlobPath(blob->id).c_str());
  return ToError(st);
}

errx::Error Server::MakeFolder(const std::string& path, const std::string& sub) {
  auto els = Split(path);
  if (!els) return els.error();
  Tree& t = TreeOf(sub);
  std::vector<std::string> cur;
  for (auto& e : *els) {
    cur.push_back(e);
    if (cur.size() < 2) continue;
    if (auto st = t.MakeFolder(cur); !st.ok()) return ToError(st);
  }
  return {};
}

errx::Error Server::Move(const std::string& path, const std::string& new_parent,
                         const std::string& new_name, const std::string& sub) {
  auto els = Split(path);
  if (!els) return els.error();
  return ToError(TreeOf(sub).Move(*els, new_parent, new_name));
}

errx::Error Server::Remove(const std::string& path, const std::string& sub) {
  auto els = Split(path);
  if (!els) return els.error();
  return ToError(TreeOf(sub).Remove(*els));
}

std::optional<Entry> Server::Stat(const std::string& path, const std::string& sub) {
  auto els = SplitPath(path);
  if (!els) return std::nullopt;
  return TreeOf(sub).Stat(*els);
}

std::vector<Entry> Server::List(const std::string& path, const std::string& sub) {
  auto els = SplitPath(path);
  if (!els) return {};
  return TreeOf(sub).List(*els);
}

errx::Result<std::string> Server::ReadFile(const std::string& path, const std::string& sub) {
  auto els = Split(path);
  if (!els) return els.error();
  std::shared_ptr<Content> content;
  Status st = TreeOf(sub).OpenFile(*els, content);
  if (!st.ok()) return ToError(st);
  uint64_t size = content->Size();
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    long n = content->ReadAt(out.data() + got, size - got, got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != size) return errx::Error::New("short read of " + path);
  return out;
}

std::string Server::AddShare(const std::string& name, bool folder, bool read_only,
                             const std::string& content, const std::string& sub) {
  Tree& t = TreeOf(sub);
  if (folder) return t.AddShare(name, true, read_only, "owner@example.com", nullptr);
  auto blob = StoreBlob(t, content);
  if (!blob) return "";
  return t.AddShare(name, false, read_only, "owner@example.com", &blob.value());
}

errx::Error Server::SeedFromDirectory(const std::string& local_dir,
                                      const std::string& remote_folder, const std::string& sub) {
  std::error_code ec;
  if (!fs::is_directory(local_dir, ec)) return errx::Error::New("not a folder: " + local_dir);
  if (auto err = MakeFolder(remote_folder, sub)) return err;
  auto it = fs::recursive_directory_iterator(local_dir, fs::directory_options::none, ec);
  if (ec) return errx::Error::New("cannot read " + local_dir + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return errx::Error::New("cannot read " + local_dir + ": " + ec.message());
    const auto& p = it->path();
    std::string rel = fs::relative(p, local_dir, ec).generic_string();
    std::string remote = remote_folder + "/" + rel;
    if (it->is_directory(ec)) {
      if (auto err = MakeFolder(remote, sub)) return err;
    } else if (it->is_regular_file(ec)) {
      std::ifstream f(p, std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      auto mtime = fs::last_write_time(p, ec);
      std::optional<int64_t> mod;
      if (!ec) {
        auto sys = std::chrono::file_clock::to_sys(mtime);
        mod = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
      }
      if (auto err = PutFile(remote, content, mod, sub)) return err;
    }
  }
  return {};
}

errx::Error Server::Generate(uint64_t files, uint64_t folders, uint64_t file_size,
                             const std::string& remote_folder, uint64_t seed,
                             const std::string& sub) {
  if (auto err = MakeFolder(remote_folder, sub)) return err;
  // Folder i lives in folder (i-1)/10: a tree of fan-out 10 under remote_folder.
  std::vector<std::string> dirs;
  dirs.push_back(remote_folder);
  for (uint64_t i = 1; i <= folders; i++) {
    std::string parent = dirs[(i - 1) / 10];
    std::string p = parent + "/d" + std::to_string(i);
    if (auto err = MakeFolder(p, sub)) return err;
    dirs.push_back(p);
  }
  std::mt19937_64 rng(seed);
  std::string content(file_size, '\0');
  for (uint64_t i = 0; i < files; i++) {
    for (size_t k = 0; k < content.size(); k += 8) {
      uint64_t v = rng();
      memcpy(content.data() + k, &v, std::min<size_t>(8, content.size() - k));
    }
    std::string dir = dirs[folders ? 1 + i % folders : 0];
    if (auto err = PutFile(dir + "/f" + std::to_string(i) + ".bin", content, std::nullopt, sub))
      return err;
  }
  return {};
}

void Server::SetFaults(const Faults& f) {
  std::lock_guard<std::mutex> l(impl_->faults_mu);
  impl_->faults = f;
  impl_->rng.seed(f.seed);
  impl_->fault_gen++;
}

Faults Server::GetFaults() const {
  std::lock_guard<std::mutex> l(impl_->faults_mu);
  return impl_->faults;
}

std::vector<RequestRecord> Server::Requests() const {
  std::lock_guard<std::mutex> l(impl_->log_mu);
  return {impl_->log.begin(), impl_->log.end()};
}

std::vector<RequestRecord> Server::OAuthRequests() const {
  std::lock_guard<std::mutex> l(impl_->log_mu);
  return {impl_->oauth_log.begin(), impl_->oauth_log.end()};
}

void Server::ClearRequests() {
  std::lock_guard<std::mutex> l(impl_->log_mu);
  impl_->log.clear();
  impl_->oauth_log.clear();
}

size_t Server::CountRequests(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> l(impl_->log_mu);
  size_t n = 0;
  for (auto& r : impl_->log)
    if (r.method == method && r.path == path) n++;
  return n;
}

// ---- Loopback ----

namespace {

// One connection's bytes: the request comes from memory, the answer goes to
// a string. The end of the input reads as the peer closing the connection.
class MemoryStream : public httplib::Stream {
 public:
  MemoryStream(std::string_view in, std::string& out, size_t max_out)
      : in_(in), out_(out), max_out_(max_out) {}
  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size() - pos_);
    memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, std::min(size, max_out_ - std::min(max_out_, out_.size())));
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 443;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  size_t Consumed() const { return pos_; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
  std::string& out_;
  size_t max_out_;
};

}  // namespace

// The request loop of the library, reached without its accept loop.
struct Loopback::Http : httplib::Server {
  // The library stops writing content once its listening socket is gone; it
  // never listens here, so it gets one that reads as open (it is closed only
  // by stop() of a running server, which this one never is).
  Http() { svr_sock_ = kNoListener; }
  using httplib::Server::process_request;
  static constexpr socket_t kNoListener = std::numeric_limits<int>::max();
};

errx::Result<std::unique_ptr<Loopback>> Loopback::Make(Options opts) {
  auto prepared = Server::Prepare(opts);
  if (!prepared) return prepared.error();
  std::unique_ptr<Loopback> l(new Loopback());
  l->service_ = std::move(prepared.value());
  l->http_ = std::make_unique<Http>();
  // The limits the TLS service runs with; they bound how much a request can
  // make it read, not how long (the input is all there).
  l->http_->set_keep_alive_max_count(100000);
  l->service_->impl_->Routes(*l->http_);
  return l;
}

void Loopback::Reset() {
  Server::Impl& m = *service_->impl_;
  {
    std::lock_guard<std::mutex> l(m.users_mu);
    for (auto& [sub, u] : m.users) u.tree = std::make_unique<Tree>(m.blob_dir, u.email, m.blob_seq);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator(m.blob_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    fs::remove(it->path(), ec);
  {
    std::lock_guard<std::mutex> l(m.oauth_mu);
    m.codes.clear();
    m.refresh.clear();
  }
  service_->ClearRequests();
  service_->SetFaults({});
}

Loopback::~Loopback() {
  if (service_) service_->Stop();
}

std::string Loopback::Answer(std::string_view raw, size_t max_requests, size_t max_answer) {
  std::string out;
  MemoryStream strm(raw, out, max_answer);
  for (size_t i = 0; i < max_requests && strm.is_readable(); i++) {
    size_t before = strm.Consumed();
    bool closed = false;
    bool ok = http_->process_request(strm, i + 1 == max_requests, closed, nullptr);
    if (!ok || closed || strm.Consumed() == before) break;
  }
  return out;
}

}  // namespace testserver
