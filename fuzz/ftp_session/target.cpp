// A whole FTP session against the real server: the listener, the control
// dialogue and its state (current folder, REST, RNFR, the passive
// listener), data connections and the file work, in a folder of its own as
// the access's storage. The harness logs in over TLS, then sends the input's
// lines one at a time as commands; it opens the announced data connections
// and, after each 150, reads the listing or download or sends an upload.
//
// The file work runs without an identity switch (RunAs below only runs the
// work), so the target needs no root. Every limit is short, so a session
// that waits on the harness ends within the run's per-input time-out (the
// TLS handshakes keep a few seconds: a loaded machine under the sanitizers
// needs them).
//
// Checks what the server promises whatever the commands: every reply line
// is a three-digit code and text without control characters, no listing
// names a system (".pelmora-") entry, nothing outside the storage or under
// a system name inside it is created, changed or removed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/activity/recorder.h"
#include "internal/db/db.h"
#include "internal/gateway/ftp/server.h"
#include "internal/identity/runas.h"
#include "support/clients/ftp_client.h"

namespace pelmora::identity {

// The fuzzing process is no daemon: it has no identity to switch to, and
// its files are its own.
Status setFS(long, int64_t) { return ok(); }
Status RunAs(int64_t, int64_t, const std::function<Status()>& work) { return work(); }
bool ThreadRetired() { return false; }

}  // namespace pelmora::identity

// The session has no database (package rates) and no activity recorder
// (events go nowhere): what links against them is never reached.
namespace pelmora::db {
Result<Rows> Handle::query(std::string_view, const std::vector<Param>&) { std::abort(); }
Result<uint64_t> Row::u64(size_t) const { std::abort(); }
}  // namespace pelmora::db
namespace pelmora::activity {
void Recorder::Log(Event) const { std::abort(); }
void Recorder::LogOnce(std::string_view, std::chrono::nanoseconds, Event) const { std::abort(); }
}  // namespace pelmora::activity

namespace {

namespace fs = std::filesystem;
using namespace pelmora;
using namespace pelmora::gateway;
using support::FtpClient;
using support::FtpReply;
using support::FtpWire;

void check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "ftp_session: %s\n", what);
    std::abort();
  }
}

class Logins : public Authenticator {
 public:
  explicit Logins(std::string storage) : storage_(std::move(storage)) {}
  Result<Session> Authenticate(const Credentials& c, std::string_view) override {
    if (c.password != "fuzz" || (c.login != "fuzz" && c.login != "ro")) return fail(Error(ErrUnauthorized));
    return Session{.Login = c.login, .Username = "fuzz", .UID = int64_t(::getuid()), .GID = int64_t(::getgid()),
                   .Storage = storage_, .Folder = "", .Dir = storage_, .ReadOnly = c.login == "ro"};
  }
  // The logins never change while a session runs: each command goes on.
  Result<Session> Recheck(const Session& s) override { return s; }

 private:
  const std::string storage_;
};

// Everything below a folder: relative path to its kind and content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).string();
    const auto st = it->symlink_status();
    if (fs::is_symlink(st)) {
      out[rel] = "link:" + fs::read_symlink(it->path(), ec).string();
      it.disable_recursion_pending();
    } else if (fs::is_regular_file(st)) {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = "file:" + std::string((std::istreambuf_iterator<char>(in)), {});
    } else {
      out[rel] = fs::is_directory(st) ? "dir" : "other";
    }
  }
  return out;
}

struct World {
  fs::path root, storage, outside;
  std::shared_ptr<ftp::FTP> server;
  uint16_t port = 0;
  std::stop_source stop;
  std::thread thread;

  World() {
    char tmpl[] = "/tmp/pelmora-fuzz-ftp-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    root = tmpl;
    storage = root / "storage";
    outside = root / "outside";
    const std::string cert = (root / "cert.pem").string(), key = (root / "key.pem").string();
    const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                             key + " -out " + cert + " -days 2 -subj /CN=fuzz.test >/dev/null 2>&1";
    check(std::system(make.c_str()) == 0, "openssl req");
    auto tls = std::make_shared<net::asio::ssl::context>(net::asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    tls->use_certificate_chain_file(cert);
    tls->use_private_key_file(key, net::asio::ssl::context::pem);
    ftp::FTPOptions o{.logins = std::make_shared<Logins>(storage.string()), .tls = tls, .passiveFrom = 0,
                      .passiveTo = 0, .mounted = [](const std::string&) { return true; }};
    o.timeouts = {.command = std::chrono::seconds(3),
                  .reply = std::chrono::seconds(5),
                  .dataAccept = std::chrono::milliseconds(300),
                  .handshake = std::chrono::seconds(8),
                  .stall = std::chrono::milliseconds(300),
                  .passiveIdle = std::chrono::milliseconds(500),
                  .failPause = std::chrono::milliseconds(0)};
    o.perHost = 10000;
    server = std::make_shared<ftp::FTP>(std::move(o));
    std::promise<uint16_t> bound;
    auto f = bound.get_future();
    thread = std::thread([this, &bound] {
      bool told = false;
      (void)server->Serve(stop.get_token(), "127.0.0.1:0", [&](uint16_t p) {
        told = true;
        bound.set_value(p);
      });
      if (!told) bound.set_value(0);
    });
    port = f.get();
    check(port != 0, "listen");
  }

  // The same tree before every input: files, a folder, system names, a
  // link that leads out, a FIFO, a name that would split a listing line.
  void reset() {
    std::error_code ec;
    fs::remove_all(storage, ec);
    fs::remove_all(outside, ec);
    fs::create_directories(storage / "docs" / "deep");
    fs::create_directories(storage / ".pelmora-trash" / "old");
    fs::create_directories(outside);
    std::ofstream(storage / "a.txt") << "hello";
    std::ofstream(storage / "docs" / "inner.txt") << "inner";
    std::ofstream(storage / ".pelmora-trash" / "old" / "gone.txt") << "trash";
    std::ofstream(storage / ".pelmora-tmp-1") << "tmp";
    std::ofstream(storage / "line\r\nbreak") << "x";
    std::ofstream(outside / "secret.txt") << "secret";
    fs::create_symlink("../outside", storage / "out", ec);
    fs::create_symlink("/etc", storage / "etc", ec);
    ::mkfifo((storage / "pipe").c_str(), 0644);
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

// The system entries of the storage, for the before-and-after comparison.
std::map<std::string, std::string> reserved(const fs::path& storage) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : snapshot(storage))
    if (k.starts_with(".pelmora-")) out[k] = v;
  return out;
}

void checkReply(const FtpReply& r) {
  check(r.code >= 100 && r.code <= 599, "reply code");
  for (char ch : r.text) check(ch == '\n' || static_cast<unsigned char>(ch) >= 0x20, "control character in a reply");
}

// The name each listing line ends with: NLST's whole line, MLSD's text
// after the facts, LIST's after its date.
void checkListing(const std::string& verb, const std::string& body) {
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find("\r\n", at);
    check(end != std::string::npos, "a listing line without CR LF");
    std::string_view line(body.data() + at, end - at);
    at = end + 2;
    std::string_view name = line;
    if (verb == "MLSD") {
      size_t sp = line.find("; ");
      check(sp != std::string_view::npos, "an MLSD line without facts");
      name = line.substr(sp + 2);
    } else if (verb == "LIST") {
      // "drwxr-xr-x 1 ftp ftp " (21), the size right-aligned, " ", the
      // date (12), " ", the name.
      size_t p = line.find_first_not_of(' ', 21);
      check(p != std::string_view::npos, "a LIST line without a size");
      p = line.find(' ', p);
      check(p != std::string_view::npos && p + 14 <= line.size() && line[p + 13] == ' ', "a LIST line's date");
      name = line.substr(p + 14);
    }
    check(!name.empty(), "a listing line without a name");
    check(!name.starts_with(".pelmora-"), "a system name in a listing");
    for (char ch : name) check(ch != '\r' && ch != '\n', "a line break in a listed name");
  }
}

// Connects, reads the greeting and logs in over TLS with PROT P; empty when
// every step succeeded, else the step and the reply it got.
std::string logIn(FtpClient& c, uint16_t port, const std::string& user) {
  if (!c.connect("127.0.0.1", port)) return "connect";
  auto expect = [&](const std::string& line, int code) -> std::string {
    FtpReply r = line.empty() ? c.reply() : c.cmd(line);
    if (r.code == code) return "";
    return (line.empty() ? std::string("greeting") : line) + ": " + std::to_string(r.code) + " " + r.text;
  };
  for (auto [line, code] : std::vector<std::pair<std::string, int>>{{"", 220}, {"AUTH TLS", 234}}) {
    std::string why = expect(line, code);
    if (!why.empty()) return why;
  }
  if (!c.ctl.startTLS()) return "the TLS handshake";
  for (auto [line, code] : std::vector<std::pair<std::string, int>>{
           {"USER " + user, 331}, {"PASS fuzz", 230}, {"PBSZ 0", 200}, {"PROT P", 200}}) {
    std::string why = expect(line, code);
    if (!why.empty()) return why;
  }
  return "";
}

std::string verbOf(std::string_view line) {
  std::string v(line.substr(0, line.find(' ')));
  for (char& ch : v)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 8192) return 0;
  World& w = world();
  w.reset();
  const auto outsideBefore = snapshot(w.outside);
  const auto reservedBefore = reserved(w.storage);

  // The first byte: which login, whether data connections resume the
  // control session.
  const uint8_t flags = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  FtpClient first, second;
  FtpClient* session = &first;
  std::string why = logIn(first, w.port, flags & 1 ? "ro" : "fuzz");
  if (!why.empty()) {
    // Once in a few thousand inputs on a loaded machine a login did not
    // complete before any fuzzed command was sent. Say which step met what,
    // and try once more on a new connection: state an earlier input left in
    // the server would fail the second login too.
    fprintf(stderr, "ftp_session: the login failed once: %s\n", why.c_str());
    first.ctl.close();
    session = &second;
    why = logIn(second, w.port, flags & 1 ? "ro" : "fuzz");
    if (!why.empty()) fprintf(stderr, "ftp_session: and again: %s\n", why.c_str());
    check(why.empty(), "login");
  }
  FtpClient& c = *session;
  const bool resume = (flags & 2) == 0;

  std::unique_ptr<FtpWire> pending;
  int lines = 0;
  bool alive = true;
  while (alive && !in.empty() && lines++ < 64) {
    size_t nl = in.find('\n');
    std::string line(in.substr(0, nl));
    in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
    if (!c.ctl.write(line + "\r\n")) break;
    const std::string verb = verbOf(line);
    for (;;) {
      FtpReply r = c.reply();
      if (r.code == 0) {
        alive = false;
        break;
      }
      checkReply(r);
      if (r.code == 227 || r.code == 229) {
        auto port = FtpClient::portOf(r);
        check(port.has_value(), "passive reply without a port");
        pending = std::make_unique<FtpWire>();
        if (!pending->connect("127.0.0.1", *port)) pending.reset();
      }
      if (r.code != 150) {
        if (r.code >= 200) break;
        continue;
      }
      std::unique_ptr<FtpWire> d = std::move(pending);
      if (!d || !d->startTLS(resume ? c.ctl.session() : nullptr)) continue;
      if (verb == "STOR" || verb == "APPE") {
        // The upload is the rest of the line, twice.
        (void)d->write(line + line);
      } else {
        const std::string got = d->readAll();
        if (verb == "LIST" || verb == "NLST" || verb == "MLSD") checkListing(verb, got);
      }
      d->close();
    }
  }
  if (alive) (void)c.cmd("QUIT");
  c.ctl.close();
  pending.reset();

  check(snapshot(w.outside) == outsideBefore, "a file outside the storage changed");
  check(reserved(w.storage) == reservedBefore, "a system entry of the storage changed");
  return 0;
}
