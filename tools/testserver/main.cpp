// vantry-testserver: the reference file service as a process, for the demo
// and end-to-end tests. See README.md.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "testserver/testserver.h"

namespace {

void Usage() {
  std::cerr <<
      R"(usage: vantry-testserver [flags]
  --port N              listen on this port (default 0: any free port)
  --data DIR            keep blobs, the CA and (with --persist) the trees in DIR
  --persist             load DIR/state.json at start and save it at exit
  --seed DIR            copy the files and folders of DIR into /home
  --generate N,M        make N files spread over M folders under /home/generated
  --file-size BYTES     size of each generated file (default 1024)
  --email ADDRESS       e-mail of the account (default user@example.com)
  --sub GUID            subject of the account (default: random)
  --client-id ID        accept only this OAuth client identifier
  --redirect-uri URI    where /oauth2/auth sends the browser
  --token-lifetime SEC  access token lifetime (default 3600)
  --latency MS          added to every files API answer
  --error-rate R        share (0..1) of files API answers that are 500
  --drop-rate R         share of files API connections closed without an answer
  --truncate-rate R     share of files API answers cut short
  --unauthorized-next N the next N files API requests answer 401
  --error-next N        the next N files API requests answer 500
  --fault-seed N        seed of the fault generator (default 1)
  --quiet               no line per request on standard error
  --print-ca            print the CA certificate (PEM) on standard output
  --token-file PATH     write tokens of the account to PATH (JSON, mode 0600),
                        for scripts that sign in without a browser
)";
}


}  // namespace

int main(int argc, char** argv) {
  testserver::Options opts;
  testserver::Faults faults;
  std::string seed_dir;
  uint64_t gen_files = 0, gen_folders = 0, file_size = 1024;
  bool print_ca = false;
  bool quiet = false;
  std::string token_file;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    try {
      if (a == "--port") opts.port = std::stoi(next());
      else if (a == "--data") opts.data_dir = next();
      else if (a == "--persist") opts.persist = true;
      else if (a == "--seed") seed_dir = next();
      else if (a == "--generate") {
        std::string v = next();
        size_t comma = v.find(',');
        if (comma == std::string::npos) throw std::invalid_argument("N,M expected");
        gen_files = std::stoull(v.substr(0, comma));
        gen_folders = std::stoull(v.substr(comma + 1));
      } else if (a == "--file-size") file_size = std::stoull(next());
      else if (a == "--email") opts.email = next();
      else if (a == "--sub") opts.sub = next();
      else if (a == "--client-id") opts.client_id = next();
      else if (a == "--redirect-uri") opts.redirect_uri = next();
      else if (a == "--token-lifetime") opts.access_token_lifetime = std::chrono::seconds(std::stoll(next()));
      else if (a == "--latency") faults.latency = std::chrono::milliseconds(std::stoll(next()));
      else if (a == "--error-rate") faults.error_rate = std::stod(next());
      else if (a == "--drop-rate") faults.drop_rate = std::stod(next());
      else if (a == "--truncate-rate") faults.truncate_rate = std::stod(next());
      else if (a == "--fault-seed") faults.seed = std::stoull(next());
      else if (a == "--unauthorized-next") faults.unauthorized_next = std::stoi(next());
      else if (a == "--error-next") faults.error_next = std::stoi(next());
      else if (a == "--token-file") token_file = next();
      else if (a == "--print-ca") print_ca = true;
      else if (a == "--quiet") quiet = true;
      else if (a == "-h" || a == "--help") {
        Usage();
        return 0;
      } else {
        std::cerr << "unknown flag " << a << "\n";
        Usage();
        return 2;
      }
    } catch (const std::exception& e) {
      std::cerr << "bad value for " << a << ": " << e.what() << "\n";
      return 2;
    }
  }
  if (opts.persist && opts.data_dir.empty()) {
    std::cerr << "--persist needs --data\n";
    return 2;
  }

  opts.log_requests = !quiet;
  // SIGINT and SIGTERM are blocked in every thread (the server's threads
  // inherit the mask) and taken by sigwait below: a handler could run on any
  // thread and leave the main one waiting, or fire just before it waits.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto started = testserver::Server::Start(opts);
  if (!started) {
    std::cerr << "vantry-testserver: " << started.error().Text() << "\n";
    return 1;
  }
  auto& srv = *started.value();
  if (!seed_dir.empty()) {
    if (auto err = srv.SeedFromDirectory(seed_dir)) {
      std::cerr << "vantry-testserver: seeding: " << err.Text() << "\n";
      return 1;
    }
  }
  if (gen_files || gen_folders) {
    if (auto err = srv.Generate(gen_files, gen_folders, file_size)) {
      std::cerr << "vantry-testserver: generating: " << err.Text() << "\n";
      return 1;
    }
  }
  srv.SetFaults(faults);
  if (!token_file.empty()) {
    auto t = srv.IssueTokens("");
    nlohmann::json j = {{"access_token", t.access_token}, {"refresh_token", t.refresh_token},
                        {"id_token", t.id_token},         {"expires_in", t.expires_in},
                        {"token_type", "bearer"},         {"domain", srv.Domain()},
                        {"sub", srv.DefaultSub()},        {"email", opts.email}};
    int fd = ::open(token_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::string text = j.dump() + "\n";
    // The mode of open only applies to a new file: an existing one is
    // narrowed before the tokens go in.
    if (fd < 0 || ::fchmod(fd, 0600) != 0 ||
        ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::cerr << "vantry-testserver: cannot write " << token_file << "\n";
      return 1;
    }
    ::close(fd);
  }


  std::cerr << "vantry-testserver listening\n"
            << "  domain:   " << srv.Domain() << "\n"
            << "  oauth:    " << srv.OAuthBase() << "/oauth2/auth, /oauth2/token\n"
            << "  files:    " << srv.ApiBase() << "/\n"
            << "  CA:       " << srv.CaCertPath() << "  (export VANTRY_CA_BUNDLE=" << srv.CaCertPath() << ")\n"
            << "  account:  " << opts.email << " sub " << srv.DefaultSub() << "\n"
            << "  data:     " << srv.DataDir() << "\n";
  if (print_ca) std::cout << srv.CaCertPem() << std::flush;
  // A machine-readable line for scripts.
  std::cout << "PORT=" << srv.Port() << std::endl;
  int sig = 0;
  sigwait(&stop_signals, &sig);
  std::cerr << "vantry-testserver stopping\n";
  srv.Stop();
  return 0;
}
