#include "e2e/scenario.h"

#include <fstream>
#include <iostream>

namespace e2etest {

namespace {

bool IsConflict(const std::string& rp) { return rp.find("(Local Conflict)") != std::string::npos; }
bool Ignored(const std::string& rp) { return tools::BaseRPath(rp) == "desktop.ini"; }

bool Under(const std::string& rp, const std::string& dir) {
  return rp.size() > dir.size() && rp.compare(0, dir.size(), dir) == 0 && rp[dir.size()] == '/';
}

// The conflict copy's original path ("a/b (Local Conflict).txt" -> "a/b.txt").
std::string ConflictBase(const std::string& rp) {
  std::string s = rp;
  auto at = s.find(" (Local Conflict)");
  if (at != std::string::npos) s.erase(at, std::string(" (Local Conflict)").size());
  return s;
}

// Writes the whole file as a program would; false if it could not.
bool Write(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  return bool(out);
}

// Reads the whole file as a program would; nothing when the read fails (a
// placeholder whose data the service did not give fails with EIO).
std::optional<std::string> Read(const std::string& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    in.exceptions(std::ios::badbit);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open()) return std::nullopt;
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

size_t CountLines(const std::string& file, const std::string& msg) {
  std::ifstream in(file);
  std::string line;
  size_t n = 0;
  while (std::getline(in, line)) n += line.find("\t" + msg + "\t") != std::string::npos;
  return n;
}

std::string Describe(const std::map<std::string, std::pair<bool, uint64_t>>& a,
                     const std::map<std::string, std::pair<bool, uint64_t>>& b) {
  std::ostringstream out;
  for (auto& [p, v] : a) {
    auto it = b.find(p);
    if (it == b.end()) {
      out << "  only local: " << p << (v.first ? "/" : "") << " " << v.second << "\n";
    } else if (it->second != v) {
      out << "  differs: " << p << " local " << v.first << "," << v.second << " remote " << it->second.first << ","
          << it->second.second << "\n";
    }
  }
  for (auto& [p, v] : b) {
    if (!a.count(p)) out << "  only remote: " << p << (v.first ? "/" : "") << " " << v.second << "\n";
  }
  return out.str();
}

}  // namespace

std::string Scenario::NewContent() {
  size_t n;
  int r = Pick(100);
  if (r < 60) {
    n = Pick(4096);
  } else if (r < 92) {
    n = 4096 + Pick(200000);
  } else {
    n = 200000 + Pick(2 << 20);
  }
  std::string tag = "seed " + std::to_string(set_.seed) + " #" + std::to_string(++contentN_) + "\n";
  return tag + Bytes(n, uint32_t(set_.seed * 7919 + contentN_));
}

// A small vocabulary, so that both sides often pick the same names.
std::string Scenario::NewName(bool dir) {
  static const char* exts[] = {".txt", ".bin", ".docx", ""};
  if (dir) return "d" + std::to_string(Pick(8));
  return "f" + std::to_string(Pick(24)) + exts[Pick(4)];
}

bool Scenario::Hydrated(const std::string& rp) {
  auto info = PlaceholderInfo(Local(rp));
  if (!info) return true;  // not a placeholder: plain local data
  std::error_code ec;
  auto size = fs::file_size(Local(rp), ec);
  return !ec && info->OnDiskDataSize >= int64_t(size);
}

Scenario::Tree Scenario::LocalTree(bool withConflicts) {
  Tree t;
  std::error_code ec;
  const std::string root = Local("/home");
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rp = "/home" + it->path().string().substr(root.size());
    if (Ignored(rp) || (!withConflicts && IsConflict(rp))) continue;
    std::error_code e2;
    bool dir = it->is_directory(e2);
    t[rp] = {dir, dir ? 0 : it->file_size(e2)};
  }
  return t;
}

Scenario::Tree Scenario::RemoteTree(const std::string& root) {
  Tree t;
  std::vector<std::string> todo{root};
  while (!todo.empty()) {
    std::string d = todo.back();
    todo.pop_back();
    for (auto& e : Srv()->List(d, sub_)) {
      std::string rp = tools::JoinRPath(d, e.name);
      t[rp] = {e.folder, e.folder ? 0 : e.size};
      if (e.folder) todo.push_back(rp);
    }
  }
  return t;
}

std::vector<std::string> Scenario::LocalDirs() {
  std::vector<std::string> v{"/home"};
  for (auto& [p, e] : LocalTree()) {
    if (e.first) v.push_back(p);
  }
  return v;
}
std::vector<std::string> Scenario::LocalFiles() {
  std::vector<std::string> v;
  for (auto& [p, e] : LocalTree()) {
    if (!e.first) v.push_back(p);
  }
  return v;
}
std::vector<std::string> Scenario::RemoteDirs() {
  std::vector<std::string> v{"/home"};
  for (auto& [p, e] : RemoteTree()) {
    if (e.first) v.push_back(p);
  }
  return v;
}
std::vector<std::string> Scenario::RemoteFiles() {
  std::vector<std::string> v;
  for (auto& [p, e] : RemoteTree()) {
    if (!e.first) v.push_back(p);
  }
  return v;
}

// The contents (by MD5) of the service's file at rp, or of its files under it.
std::vector<std::string> Scenario::RemoteContents(const std::string& rp) {
  std::vector<std::string> md5s;
  auto st = Srv()->Stat(rp, sub_);
  if (!st) return md5s;
  std::vector<std::string> files;
  if (st->folder) {
    for (auto& [p, e] : RemoteTree(rp)) {
      if (!e.first) files.push_back(p);
    }
  } else {
    files.push_back(rp);
  }
  for (auto& f : files) {
    if (auto c = Srv()->ReadFile(f, sub_)) md5s.push_back(MD5(*c));
  }
  return md5s;
}

// Bytes made on both sides stop counting as identical once the service's
// copy left their path (trashed, moved, overwritten): a local copy the
// client has not synced yet may then meet other bytes there, and setting it
// aside as a conflict copy is right.
void Scenario::Unpair(const std::vector<std::string>& md5s) {
  for (auto& m : md5s) identical_.erase(m);
}

void Scenario::RetireRemote(const std::string& rp) {
  auto md5s = RemoteContents(rp);
  for (auto& m : md5s) live_.erase(m);
  Unpair(md5s);
}

// What the local user sees at rp is gone: bytes on disk, or for a
// placeholder whose data is not here, the service's bytes it stands for.
void Scenario::RetireLocal(const std::string& rp) {
  std::error_code ec;
  std::vector<std::string> files;
  if (fs::is_directory(Local(rp), ec)) {
    for (auto& [p, e] : LocalTree(true)) {
      if (!e.first && Under(p, rp)) files.push_back(p);
    }
  } else {
    files.push_back(rp);
  }
  for (auto& f : files) {
    if (Hydrated(f)) {
      if (auto c = Read(Local(f))) {
        live_.erase(MD5(*c));
        identical_.erase(MD5(*c));
      }
    } else {
      // Where the service may hold the bytes it stands for: here, or where
      // it was before local moves the client may not have carried yet.
      std::vector<std::string> at{f};
      for (auto it = moves_.rbegin(); it != moves_.rend(); ++it) {
        const std::string& p = at.back();
        if (p == it->second || Under(p, it->second)) at.push_back(it->first + p.substr(it->second.size()));
      }
      const auto size = fs::file_size(Local(f), ec);
      for (auto& p : at) {
        if (auto c = Srv()->ReadFile(p, sub_); c && c->size() == size) {
          live_.erase(MD5(*c));
          identical_.erase(MD5(*c));
          break;
        }
      }
    }
  }
}

// A local rename or move of `items` paths: each may read as a deletion.
void Scenario::Moved(const std::string& from, const std::string& to, size_t items) {
  localRemovals_ += items;
  moves_.emplace_back(from, to);
}

void Scenario::StartClient() {
  auto t = Srv()->IssueTokens(sub_);
  const std::string tokenFile = home_ + "/tokens";
  {
    std::ofstream out(tokenFile, std::ios::trunc);
    out << Srv()->Domain() << "\n" << t.access_token << "\n" << t.refresh_token << "\n"
        << (pinnedDefault_ ? "1" : "0") << "\n";
  }
  fs::permissions(tokenFile, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(client_.Start(sub_, tokenFile, LogFile())) << "cannot start the client";
  ++starts_;
  // A faulty service makes the initial sync wait 10 s between tries.
  ASSERT_TRUE(Eventually([&] { return CountLines(LogFile(), "Initial sync done") >= size_t(starts_); }, 300s))
      << "start " << starts_ << " never finished its initial sync";
}

void Scenario::Scan() {
  if (client_.Running()) {
    EXPECT_TRUE(client_.Command("scan")) << "the client did not answer a scan";
  }
}

void Scenario::KillClient() {
  client_.Kill();
  ++fig_.kills;
  Note("killed");
}

bool Scenario::WaitSynced() {
  return Eventually([&] { return LocalTree() == RemoteTree(); }, 120s);
}

void Scenario::KillAndRestart() {
  // Somewhere in the middle of whatever it is doing.
  std::this_thread::sleep_for(std::chrono::milliseconds(Pick(1500)));
  KillClient();
  for (int n = Pick(3); n > 0; --n) RemoteStep();
  StartClient();
}

void Scenario::FaultStep() {
  testserver::Faults f;
  if (Srv()->GetFaults().error_rate == 0 && Srv()->GetFaults().latency.count() == 0 && Chance(0.7)) {
    f.error_rate = 0.02 + 0.08 * Pick(100) / 100.0;
    f.drop_rate = 0.05 * Pick(100) / 100.0;
    f.truncate_rate = 0.05 * Pick(100) / 100.0;
    f.unauthorized_next = Chance(0.4) ? 1 + Pick(5) : 0;
    f.latency = std::chrono::milliseconds(Pick(40));
    f.seed = rng_();
    ++fig_.faults;
  }
  Srv()->SetFaults(f);
}

void Scenario::RemoteStep() {
  ++fig_.remoteOps;
  auto dirs = RemoteDirs();
  auto files = RemoteFiles();
  const std::string dir = dirs[Pick(int(dirs.size()))];
  int op = Pick(100);
  Note("remote op " + std::to_string(op) + " dir " + dir);
  if (op < 25 || files.empty()) {  // upload a new file
    RemoteUpload(tools::JoinRPath(dir, NewName(false)));
    return;
  }
  const std::string file = files[Pick(int(files.size()))];
  if (op < 45) {  // update
    RemoteUpdate(file);
  } else if (op < 52) {  // delete for good
    const std::string rp = Chance(0.7) || dirs.size() == 1 ? file : dirs[1 + Pick(int(dirs.size()) - 1)];
    RetireRemote(rp);
    Note("remote delete " + rp);
    (void)Srv()->Remove(rp, sub_);
  } else if (op < 62) {  // trash: its content waits there
    RemoteTrash(Chance(0.7) || dirs.size() == 1 ? file : dirs[1 + Pick(int(dirs.size()) - 1)]);
  } else if (op < 74) {  // move a file or folder elsewhere
    std::string src = Chance(0.6) || dirs.size() == 1 ? file : dirs[1 + Pick(int(dirs.size()) - 1)];
    if (dir == src || Under(dir, src) || std::string(tools::ParentRPath(src)) == dir) return;
    RemoteMove(src, dir);
  } else if (op < 86) {  // rename
    std::string src = Chance(0.6) || dirs.size() == 1 ? file : dirs[1 + Pick(int(dirs.size()) - 1)];
    bool isDir = src != file;
    std::string parent(tools::ParentRPath(src));
    if (Srv()->Stat(tools::JoinRPath(parent, NewName(isDir)), sub_)) return;
    RemoteMove(src, parent, NewName(isDir));
  } else {  // a folder
    RemoteMkdir(tools::JoinRPath(dir, NewName(true)));
  }
}

bool Scenario::RemoteUpload(const std::string& rp) {
  if (Srv()->Stat(rp, sub_)) return false;
  std::string c = NewContent();
  if (Srv()->PutFile(rp, c, std::nullopt, sub_)) return false;
  live_[MD5(c)] = "remote upload " + rp;
  Note("remote upload " + rp + " " + MD5(c));
  return true;
}

void Scenario::RemoteUpdate(const std::string& rp) {
  RetireRemote(rp);
  std::string c = NewContent();
  if (Srv()->PutFile(rp, c, std::nullopt, sub_)) return;
  live_[MD5(c)] = "remote update " + rp;
  Note("remote update " + rp + " " + MD5(c));
}

void Scenario::RemoteTrash(const std::string& rp) {
  auto md5s = RemoteContents(rp);
  if (Srv()->Move(rp, "/trash", "", sub_)) return;
  Unpair(md5s);
  Note("remote trash " + rp);
}

void Scenario::RemoteMove(const std::string& rp, const std::string& dir, const std::string& name) {
  auto md5s = RemoteContents(rp);
  if (Srv()->Move(rp, dir, name, sub_)) return;
  Unpair(md5s);
  Note("remote move " + rp + " to " + dir + (name.empty() ? "" : " as " + name));
}

bool Scenario::RemoteMkdir(const std::string& rp) { return !Srv()->MakeFolder(rp, sub_); }

bool Scenario::BothSides(const std::string& rp) {
  const std::string dir(tools::ParentRPath(rp));
  std::error_code ec;
  if (fs::exists(Local(rp), ec) || Srv()->Stat(rp, sub_) || !Srv()->Stat(dir, sub_)) return false;
  std::string c = NewContent();
  if (!Write(Local(rp), c)) return false;
  live_[MD5(c)] = "both sides " + rp;
  // Only bytes the service took are on both sides.
  if (Srv()->PutFile(rp, c, std::nullopt, sub_)) return true;
  identical_.insert(MD5(c));
  Note("both sides " + rp + " " + MD5(c));
  return true;
}

void Scenario::LocalStep() {
  ++fig_.localOps;
  auto dirs = LocalDirs();
  auto files = LocalFiles();
  const std::string dir = dirs[Pick(int(dirs.size()))];
  const std::string file = files.empty() ? "" : files[Pick(int(files.size()))];
  const std::string subdir = dirs.size() > 1 ? dirs[1 + Pick(int(dirs.size()) - 1)] : "";
  std::error_code ec;
  int op = Pick(100);
  Note("local op " + std::to_string(op) + " file " + file + " dir " + dir + " subdir " + subdir);
  if (op < 16 || file.empty()) {  // create
    std::string rp = tools::JoinRPath(dir, NewName(false));
    if (fs::exists(Local(rp), ec)) return;
    std::string c = NewContent();
    if (!Write(Local(rp), c)) return;
    live_[MD5(c)] = "local create " + rp;
    Note("local create " + rp + " " + MD5(c));
  } else if (op < 26) {  // overwrite
    RetireLocal(file);
    std::string c = NewContent();
    if (!Write(Local(file), c)) return;
    live_[MD5(c)] = "local write " + file;
  } else if (op < 32) {  // append: the program reads what it appends to
    RetireLocal(file);
    {
      // A failed append (the placeholder's data never came) leaves nothing
      // of ours to keep; a later read may see zeros if the client is down.
      std::ofstream out(Local(file), std::ios::binary | std::ios::app);
      out << NewContent().substr(0, 1000 + Pick(5000));
      out.close();
      if (!out) return;
    }
    if (auto c = Read(Local(file))) live_[MD5(*c)] = "local append " + file;
  } else if (op < 36) {  // truncate
    RetireLocal(file);
    auto size = fs::file_size(Local(file), ec);
    if (ec) return;
    fs::resize_file(Local(file), size / 2, ec);
    if (auto c = Read(Local(file)); c && !ec && size / 2 > 0) live_[MD5(*c)] = "local truncate " + file;
  } else if (op < 42) {  // delete
    RetireLocal(file);
    if (fs::remove(Local(file), ec)) ++localRemovals_;
  } else if (op < 48) {  // mkdir
    fs::create_directory(Local(tools::JoinRPath(dir, NewName(true))), ec);
  } else if (op < 51) {  // rmdir -r
    if (subdir.empty()) return;
    RetireLocal(subdir);
    size_t before = LocalTree(true).size();
    fs::remove_all(Local(subdir), ec);
    localRemovals_ += before - LocalTree(true).size();
  } else if (op < 57) {  // rename a file
    std::string dst = tools::JoinRPath(tools::ParentRPath(file), NewName(false));
    if (fs::exists(Local(dst), ec)) return;
    fs::rename(Local(file), Local(dst), ec);
    if (!ec) Moved(file, dst, 1);
  } else if (op < 61) {  // move a file
    std::string dst = tools::JoinRPath(dir, tools::BaseRPath(file));
    if (fs::exists(Local(dst), ec)) return;
    fs::rename(Local(file), Local(dst), ec);
    if (!ec) Moved(file, dst, 1);
  } else if (op < 65) {  // rename or move a folder
    if (subdir.empty() || dir == subdir || Under(dir, subdir)) return;
    std::string dst = Chance(0.5) ? tools::JoinRPath(tools::ParentRPath(subdir), NewName(true))
                                  : tools::JoinRPath(dir, tools::BaseRPath(subdir));
    if (fs::exists(Local(dst), ec)) return;
    size_t n = 0;
    for (auto& [p, e] : LocalTree(true)) n += Under(p, subdir);
    fs::rename(Local(subdir), Local(dst), ec);
    if (!ec) Moved(subdir, dst, n + 1);
  } else if (op < 71) {  // an editor's save: a new file renamed over the old
    RetireLocal(file);
    std::string tmp = tools::JoinRPath(tools::ParentRPath(file), "~" + std::string(tools::BaseRPath(file)) + ".tmp");
    std::string c = NewContent();
    if (!Write(Local(tmp), c)) return;
    fs::rename(Local(tmp), Local(file), ec);
    if (ec) {
      fs::remove(Local(tmp), ec);
      return;
    }
    live_[MD5(c)] = "local save " + file;
    ++localRemovals_;
  } else if (op < 76) {  // pin or unpin ("Always keep on this device" / "Free up space")
    std::string rp = Chance(0.5) ? file : dir;
    auto attrs = cfapi::standin::GetAttributes(Local(rp));
    if (!attrs) return;
    bool pin = Chance(0.5);
    uint32_t a = *attrs & ~(cfapi::kAttrPinned | cfapi::kAttrUnpinned);
    a |= pin ? cfapi::kAttrPinned : cfapi::kAttrUnpinned;
    if (cfapi::standin::SetAttributes(Local(rp), a)) return;
    EXPECT_TRUE(client_.Command("check " + rp));
  } else if (op < 88) {  // a program opens a file (a placeholder waits for its data)
    ++fig_.opens;
    (void)Read(Local(file));
  } else if (op < 92) {  // the same bytes made on both sides at once
    if (!BothSides(tools::JoinRPath(dir, NewName(false)))) return;
  } else if (op < 95) {  // "Download My Folders automatically" switched
    pinnedDefault_ = !pinnedDefault_;
    EXPECT_TRUE(client_.Command(pinnedDefault_ ? "pinned 1" : "pinned 0"));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(Pick(2000)));
  }
  if (Chance(0.8)) Scan();
}

size_t Scenario::Mutations() {
  size_t n = 0;
  for (auto& r : Srv()->Requests()) n += r.method != "GET" && r.method != "HEAD";
  return n;
}

bool Scenario::Settle() {
  Srv()->SetFaults({});
  if (!client_.Running()) StartClient();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
  while (std::chrono::steady_clock::now() < deadline) {
    Scan();
    size_t m = Mutations();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (Mutations() == m && LocalTree() == RemoteTree()) return true;
  }
  return false;
}

void Scenario::Trace() {
  for (auto& h : history_) std::cout << "  op: " << h << "\n";
  std::cout << "local tree:\n" << Describe(LocalTree(true), {});
  std::cout << "remote trash:\n" << Describe({}, RemoteTree("/trash"));
}

void Scenario::Run() {
  Begin();
  if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;

  // At least one crash in every scenario.
  const int forcedKill = Pick(set_.steps);
  for (fig_.steps = 0; fig_.steps < set_.steps; ++fig_.steps) {
    int r = fig_.steps == forcedKill ? 99 : Pick(100);
    if (r < 45) {
      LocalStep();
    } else if (r < 80) {
      RemoteStep();
    } else if (r < 91) {
      FaultStep();
    } else {
      KillAndRestart();
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  Finish();
}

void Scenario::Begin() {
  std::string why;
  if (!cfapi::standin::Supported(home_, &why)) GTEST_SKIP() << why;
  sub_ = NewServiceAccount("e2e");
  userPath_ = fs::canonical(home_).string() + "/Torvanel-Vantry/" + sub_;
  pinnedDefault_ = Chance(0.3);

  // The remote tree the client first meets.
  for (int i = 0, n = 2 + Pick(4); i < n; ++i) {
    ASSERT_FALSE(Srv()->MakeFolder("/home/" + NewName(true) + (Chance(0.5) ? "/" + NewName(true) : ""), sub_));
  }
  for (int i = 0, n = 5 + Pick(12); i < n; ++i) {
    auto dirs = RemoteDirs();
    std::string rp = tools::JoinRPath(dirs[Pick(int(dirs.size()))], NewName(false));
    std::string c = NewContent();
    RetireRemote(rp);
    ASSERT_FALSE(Srv()->PutFile(rp, c, std::nullopt, sub_));
    live_[MD5(c)] = "initial " + rp;
  }
  Srv()->ClearRequests();
  StartClient();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(WaitSynced()) << "the first sync never brought the tree:\n" << Describe(LocalTree(), RemoteTree());
}

void Scenario::Finish() {
  ASSERT_TRUE(Settle()) << "the client never settled; differences:\n" << Describe(LocalTree(), RemoteTree());
  Check();
  EXPECT_TRUE(client_.Quit()) << "the client did not stop in order";
  CheckStore();
}

void Scenario::Check() {
  const Tree local = LocalTree(), remote = RemoteTree();

  EXPECT_EQ(local, remote) << "the two sides differ:\n" << Describe(local, remote);

  // Every content still somewhere: on the service, in its trash, on disk.
  std::set<std::string> found;
  for (auto& root : {std::string("/home"), std::string("/trash")}) {
    for (auto& [p, e] : RemoteTree(root)) {
      if (!e.first) {
        if (auto c = Srv()->ReadFile(p, sub_)) found.insert(MD5(*c));
      }
    }
  }
  for (auto& [p, e] : LocalTree(true)) {
    if (e.first || !Hydrated(p)) continue;
    auto bytes = Read(Local(p));
    EXPECT_TRUE(bytes) << p << ": unreadable after settling";
    if (!bytes) continue;
    const std::string md5 = MD5(*bytes);
    found.insert(md5);
    if (IsConflict(p)) {
      EXPECT_FALSE(identical_.count(md5)) << p << ": the same bytes on both sides made a conflict copy";
      auto base = Srv()->ReadFile(ConflictBase(p), sub_);
      EXPECT_FALSE(base && MD5(*base) == md5) << p << ": a conflict copy of identical content";
    } else if (remote.count(p)) {
      auto c = Srv()->ReadFile(p, sub_);
      EXPECT_TRUE(c && MD5(*c) == md5) << p << ": local bytes differ from the service's";
    }
  }
  for (auto& [md5, what] : live_) EXPECT_TRUE(found.count(md5)) << "content lost: " << what;

  // Deletions the client sent, by path: never more than the user's removals.
  std::set<std::string> deleted;
  for (auto& r : Srv()->Requests()) {
    if (r.status == 200 && (r.method == "DELETE" || (r.method == "PATCH" && r.body.find("\"/trash\"") != std::string::npos))) {
      deleted.insert(r.path);
    }
  }
  EXPECT_LE(deleted.size(), localRemovals_) << "the client deleted more than the user removed";

  // Quiet: nothing more to send, and no check loop hammering the service.
  Srv()->ClearRequests();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(Mutations(), 0u) << "the client kept changing the service after it settled";
  EXPECT_LT(Srv()->Requests().size(), 60u) << "the client keeps asking the service while idle";
}

void Scenario::CheckStore() {
  auto db = userdb::NewUserDB(sub_, userPath_);
  ASSERT_TRUE(db.ok()) << db.error().Text();
  Tree records;
  std::vector<std::string> todo{"/home"};
  while (!todo.empty()) {
    std::string d = todo.back();
    todo.pop_back();
    auto rec = (*db)->GetFileSystemItem(d);
    if (!rec) continue;
    for (auto& [name, child] : rec->Children) {
      std::string rp = tools::JoinRPath(d, name);
      if (IsConflict(rp) || Ignored(rp)) continue;
      auto c = (*db)->GetFileSystemItem(rp);
      if (!c) continue;
      records[rp] = {c->Dir, c->Dir ? 0 : c->Size};
      EXPECT_EQ(c->Commited, vantry::fsync::CommitedYes) << rp << " is not committed after settling";
      if (c->Dir) todo.push_back(rp);
    }
  }
  (*db)->Close();
  const Tree local = LocalTree();
  EXPECT_EQ(records, local) << "the item store and the disk differ:\n" << Describe(records, local);
}

}  // namespace e2etest
