#include "srv/requests/requests.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "config/version.h"
#include "msg/msg.h"
#include "srv/auth/auth.h"
#include "x/syncx/select.h"
#include "x/urlx/urlx.h"
#include "x/windowsx/sys/sys.h"

namespace requests {

const errx::Error& ErrorServiceAlreadyRunning() {
  static const errx::Error e = errx::Error::New("Service is already running");
  return e;
}

namespace {

constexpr auto kReadWindow = std::chrono::seconds(2);

// One instance-channel server. Connection tasks are not counted in the
// parent's count, but the server waits for them before it lets go of its
// own, so that none outlives the service.
class server : public std::enable_shared_from_this<server> {
 public:
  server(const contextx::Context& ctx, std::shared_ptr<windowsx::PipeListener> listener,
         std::shared_ptr<users::Handle> supervisor, std::shared_ptr<config::UsersDB> usersDB,
         notify::QueuePtr notify, Options opts)
      : ctx_(ctx),
        listener_(std::move(listener)),
        supervisor_(std::move(supervisor)),
        usersDB_(std::move(usersDB)),
        not_(std::move(notify)),
        opts_(std::move(opts)),
        out_(opts_.out) {}

  void loopRequests() {
    auto self = shared_from_this();
    syncx::Go(conns_, [self] { self->acceptor(); });
    ctx_.Done().Wait();
    stop_ = true;
    listener_->Close();
    {
      // Wake connection tasks blocked in a read.
      std::lock_guard<std::mutex> l(mu_);
      for (auto& c : open_) c->Close();
    }
    conns_.Wait();
  }

 private:
  void acceptor() {
    for (;;) {
      auto c = listener_->Accept();
      if (!c) {
        if (stop_) return;
        out_.Print("Error accepting connection: " + c.error().Text() + "\n");
        if (c.error().Is(windowsx::ErrPipeClosed())) return;
        // Out of descriptors and the like: give the system a moment.
        (void)contextx::Sleep(ctx_, std::chrono::milliseconds(100));
        continue;
      }
      auto conn = *c;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (stop_) {
          conn->Close();
          return;
        }
        open_.insert(conn);
      }
      auto self = shared_from_this();
      syncx::Go(conns_, [self, conn] {
        self->handleRequest(conn);
        std::lock_guard<std::mutex> l(self->mu_);
        self->open_.erase(conn);
      });
    }
  }

  void handleRequest(const std::shared_ptr<windowsx::PipeConn>& conn) {
    auto [cctx, cancel] = contextx::WithCancel(ctx_);
    out_.Print("New connection");
    std::vector<char> buf(windowsx::MaxMessageSize);
    while (!cctx.IsDone()) {
      conn->SetDeadline(std::chrono::steady_clock::now() + kReadWindow);
      auto n = conn->Read(buf.data(), buf.size());
      if (!n) {
        if (n.error().Is(windowsx::ErrTimeout())) continue;  // look at the context again
        if (cctx.IsDone()) break;
        // The client closed its end (or the connection is unusable).
        out_.Print("Connection closed");
        conn->Close();
        cancel();
        return;
      }
      handleMessage(cctx, *conn, std::string_view(buf.data(), *n));
    }
    conn->Close();
    cancel();
  }

  void handleMessage(const contextx::Context& cctx, windowsx::PipeConn& conn,
                     std::string_view data) {
    auto m = msg::ParseMessage(data);
    if (!m) {
      out_.Print("Error decoding message: " + m.error().Text() + "\n");
      return;
    }
    if (m->Type == msg::TypeOAuthRegisterUser) {
      auto reg = m->ToOAuthRegisterUser();
      if (!reg) {
        out_.Print("Error decoding message: " + reg.error().Text() + "\n");
        return;
      }
      handleUpdateUser(cctx, *reg);
    } else if (m->Type == msg::TypeShowMainWindow) {
      not_->Send(cctx, notify::Item{"", notify::ShowMainWindow{}});
    } else if (msg::IsControl(m->Type)) {
      ControlAnswer a;
      if (auto args = m->ToControl(); !args) {
        a.reply.Error = args.error().Text();
      } else if (opts_.control) {
        a = opts_.control(cctx, *m);
      } else {
        a.reply.Error = m->Type + " is not supported here";
      }
      reply(conn, a.reply);
      if (a.after) a.after();
    } else {
      // A kind this version does not know (a newer companion): a client
      // waiting for an answer gets one; the two hand-over kinds never wait.
      msg::Reply r;
      r.Error = "unknown request kind \"" + m->Type + "\" (this instance is " + config::Version + ")";
      reply(conn, r);
    }
  }

  void reply(windowsx::PipeConn& conn, const msg::Reply& r) {
    auto m = msg::NewReply(r);
    if (!m) {
      out_.Print("Error creating reply: " + m.error().Text() + "\n");
      return;
    }
    auto data = msg::Encode(*m);
    if (!data) {
      out_.Print("Error creating reply: " + data.error().Text() + "\n");
      return;
    }
    conn.SetWriteDeadline(std::chrono::steady_clock::now() + kReadWindow);
    // A client that does not wait for answers may be gone already.
    (void)conn.Write(data->data(), data->size());
  }

  void handleUpdateUser(const contextx::Context& cctx, const msg::OAuthRegisterUser& p) {
    out_.Print("Request to add new user");
    auto u = urlx::Parse(p.URL);
    if (!u) {
      out_.Print("Error parsing url: " + u.error().Text() + "\n");
      return;
    }
    auto q = urlx::ParseQuery(u->RawQuery);
    auto token = opts_.tokenFromCode(cctx, q.Get("code"), q.Get("state"));
    if (!token) {
      out_.Print("Error getting token url: " + token.error().Text() + "\n");
      return;
    }
    auto user = usersDB_->SaveToken(*token);
    if (!user) {
      out_.Print("Error saving token: " + user.error().Text() + "\n");
      return;
    }
    supervisor_->SubmitUserRequest(users::UserRequest{true, true, *user});
  }

  contextx::Context ctx_;
  std::shared_ptr<windowsx::PipeListener> listener_;
  std::shared_ptr<users::Handle> supervisor_;
  std::shared_ptr<config::UsersDB> usersDB_;
  notify::QueuePtr not_;
  Options opts_;
  logx::PlainLogger out_;
  std::atomic<bool> stop_{false};
  syncx::WaitGroup conns_;  // the acceptor and the connection tasks
  std::mutex mu_;
  std::set<std::shared_ptr<windowsx::PipeConn>> open_;
};

}  // namespace

errx::Error Serve(const contextx::Context& ctx, syncx::WaitGroup& wg,
                  std::shared_ptr<users::Handle> supervisor,
                  std::shared_ptr<config::UsersDB> usersDB, notify::QueuePtr notify,
                  Options opts) {
  if (!opts.listen) opts.listen = [] { return windowsx::Serve(); };
  if (!opts.tokenFromCode) {
    opts.tokenFromCode = [](const contextx::Context& c, const std::string& code,
                            const std::string& state) { return auth::TokenFromCode(c, code, state); };
  }
  auto l = opts.listen();
  if (!l) {
    if (l.error().Is(windowsx::ErrAccessDenied())) return ErrorServiceAlreadyRunning();
    return l.error();
  }
  auto s = std::make_shared<server>(ctx, std::move(*l), std::move(supervisor), std::move(usersDB),
                                    std::move(notify), std::move(opts));
  syncx::Go(wg, [s] { s->loopRequests(); });
  return {};
}

}  // namespace requests
