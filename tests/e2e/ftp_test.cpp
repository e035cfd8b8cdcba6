// FTP with explicit TLS as a customer has it: the built binary's
// `gateway serve` on port 21 (passive ports 2100-2139) against the installed
// system (its pelmora.conf, certificate, MariaDB and /home), with accounts
// and accesses made by the built binary's own commands, and real clients:
// curl, lftp, rclone and Debian's Python ftplib.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/db/db.h"
#include "support/e2e.h"
#include "support/gateway/gateway_e2e.h"
#include "support/clients/net.h"
#include "support/process.h"
#include "support/clients/python.h"
#include "support/require.h"
#include "support/host/storage_users.h"
#include "support/gateway/daemon.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using support::item;
using support::runJSON;
using support::runPelmora;
using support::slurp;
using support::spit;

// The curl addresses and the Python and rclone settings below spell out port 21 or rely on FTP's
// default, so changing this constant alone would start the gateway where the clients do not look.
constexpr uint16_t kPort = 21;
// The path is fixed, so lines of earlier runs may already be in the file. RefusalsAndLimits notes
// its size first and then reads from that offset.
const std::string kAuthLog = "/tarnvale/pelmora/logs/gateway-auth.log";

// mt19937 yields the same sequence for the same seed on every platform, so a failure can be
// repeated with the same bytes. Different seeds give different contents, so one file mistaken for
// another shows up in the comparisons.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// ftplib against the gateway: the script gets the login and password on
// standard input (two lines) and prints one JSON document.
const std::string kPyPrelude = R"PY(
import ftplib, json, socket, ssl, sys, time
login = sys.stdin.readline().rstrip("\n")
password = sys.stdin.readline().rstrip("\n")
ctx = ssl._create_unverified_context()

class Reuse(ftplib.FTP_TLS):
    """Hands the control connection's session to every data connection."""
    reused = []
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host, session=self.sock.session)
            Reuse.reused.append(conn.session_reused)
        return conn, size

def client(cls=ftplib.FTP_TLS, host="127.0.0.1", source=None):
    f = cls(context=ctx, timeout=20, source_address=(source, 0) if source else None)
    f.connect(host, 21)
    return f

def code(fn, *a):
    try:
        return fn(*a)
    except ftplib.all_errors as e:
        return str(e)
)PY";

// Every test gets a package, an account and two FTP accesses of its own, then a running gateway.
// Clients act through python(), curl() or a process started in the test, and the result is checked
// in two places: on disk under storage(), and in the activity rows read by events().
class FtpE2E : public support::GatewayE2E {
 protected:
  FtpE2E() : GatewayE2E("eftp") {}

  void SetUp() override {
    // A fatal failure or a skip inside a helper returns from the helper alone. The macro and the
    // IsSkipped() test carry both on to SetUp(), which would otherwise go on to create accounts on
    // an unsuitable host.
    ASSERT_NO_FATAL_FAILURE(requireSystem({kPort}));
    if (IsSkipped()) return;
    PELMORA_REQUIRE_PYTHON("ftplib", "ssl");
    // The order is fixed by what each step names: the account needs its package and the accesses
    // need the account.
    pkg_ = makePackage();
    user_ = makeAccount(pkg_);
    rw_ = support::createAccess(user_, "ftp", "ftp");
    ro_ = support::createAccess(user_, "ro", "ftp", {"--read-only"});
    ASSERT_FALSE(rw_.login.empty());
    // The account's numeric id is taken from the owner of its storage folder. Tests compare it
    // with the owner of uploaded files and use it to hand over files they place there themselves.
    struct stat st {};
    ASSERT_EQ(::stat(storage().c_str(), &st), 0);
    uid_ = st.st_uid;
    ASSERT_NO_FATAL_FAILURE(startGateway(kPort));
  }

  // This overload hides the base class's one-argument storage(), which is why the call has to be
  // qualified.
  fs::path storage() const { return GatewayE2E::storage(user_); }

  // more: further lines of standard input for the script (another
  // access's credentials, say).
  json python(const std::string& body, const support::AccessLogin& a, const std::string& more = "") {
    // The prelude consumes exactly two lines, so whatever is in `more` is still unread when the
    // body starts, and the body fetches it with readline().
    auto r = testsupport::runPython(kPyPrelude + body, a.login + "\n" + a.password + "\n" + more);
    // The checks here are EXPECT and not ASSERT because gtest's fatal assertions need a function
    // returning void. If the interpreter could not be run, the caller gets a null document.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return {};
    EXPECT_EQ(r->status, 0) << r->err;
    // With exceptions switched off, output that is not JSON gives a discarded value instead of a
    // throw, and the failure then shows what the script printed on both streams.
    json doc = json::parse(r->out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r->out << r->err;
    return doc;
  }

  // curl with the access's credentials on standard input.
  support::ProcessResult curl(const support::AccessLogin& a, std::vector<std::string> args) {
    support::ProcessOptions o;
    // This is a line of curl's config format. Passing it on standard input keeps the password out
    // of the process list, where a -u argument could be seen.
    o.stdinData = "user = \"" + a.login + ":" + a.password + "\"\n";
    // -s drops the progress meter while -S keeps error messages, so the captured stderr stays
    // readable. -K - takes standard input for the config, so callers cannot use it for upload
    // data.
    args.insert(args.begin(), {"-s", "-S", "-K", "-"});
    return support::runProcess("curl", args, o);
  }

  // The account's FTP events of one login: (action, path, bytes), oldest
  // first, once pred holds (the recorder writes within a second or so).
  std::vector<std::tuple<std::string, std::string, int64_t>> events(
      const std::string& login, const std::function<bool(size_t)>& enough) {
    std::vector<std::tuple<std::string, std::string, int64_t>> out;
    // The loop body runs at least once, and after the deadline the last rows read are returned as
    // they are. The caller's comparison then shows which events are absent instead of a bare
    // timeout.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    do {
      // Each round reads the whole history again, so rows of the previous round have to go or they
      // would be counted twice.
      out.clear();
      // Rows are matched by account and by login, so events of the account's other accesses stay
      // out. Ordering by id gives the order of insertion, which the tests compare position by
      // position.
      auto rows = db_.query(
          "SELECT v.action, COALESCE(v.path, ''), COALESCE(v.bytes, 0) FROM activity v JOIN accounts a ON "
          "a.id = v.account_id WHERE a.username = ? AND v.source = 'ftp' AND v.login = ? ORDER BY v.id",
          {user_, login});
      EXPECT_TRUE(rows);
      // A failed query is not retried: the expectation has already recorded it, and the caller
      // gets an empty list.
      if (!rows) return out;
      for (const db::Row& r : rows->rows) out.emplace_back(r.str(0), r.str(1), r.i64(2).value_or(0));
      if (enough(out.size())) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < until);
    return out;
  }

  std::string pkg_, user_;
  uid_t uid_ = 0;
  // Both accesses open at the top of the same storage folder. They differ in that ro_ was made
  // with --read-only, so a refusal seen with ro_ alone comes from that flag.
  support::AccessLogin rw_, ro_;
};

TEST_F(FtpE2E, CurlUploadsListsDownloadsAndResumes) {
  PELMORA_REQUIRE_TOOL("curl");
  const fs::path t = temp();
  const std::string data = randomBytes(700000, 7);
  spit(t / "up.bin", data);

  // In the clear the login is refused.
  auto plain = curl(rw_, {"-v", "ftp://127.0.0.1/"});
  // Without --ssl-reqd curl sends the login unencrypted, so this run shows the server's refusal
  // and not a client that declined to connect.
  EXPECT_NE(plain.status, 0);
  EXPECT_NE(plain.err.find("530 TLS is required: send AUTH TLS first"), std::string::npos) << plain.err;

  // --ssl-reqd makes curl give up rather than continue in the clear, and -k accepts a certificate
  // it cannot verify. -v copies the server's replies to stderr, where the next two checks look for
  // them.
  auto up = curl(rw_, {"-v", "--ssl-reqd", "-k", "-T", (t / "up.bin").string(), "ftp://127.0.0.1/up.bin"});
  ASSERT_EQ(up.status, 0) << up.err;
  // curl offers AUTH SSL before AUTH TLS. The 504 has to leave the connection usable, since the
  // 234 that follows comes on the same one.
  EXPECT_NE(up.err.find("504 Only AUTH TLS is supported"), std::string::npos) << "AUTH SSL first";
  EXPECT_NE(up.err.find("234 Starting TLS"), std::string::npos);
  EXPECT_EQ(slurp(storage() / "up.bin"), data);
  struct stat st {};
  ASSERT_EQ(::stat((storage() / "up.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_) << "the file belongs to the account";

  auto list = curl(rw_, {"--ssl-reqd", "-k", "ftp://127.0.0.1/"});
  ASSERT_EQ(list.status, 0) << list.err;
  // The size is right-aligned: seven blanks and six digits are one separator plus a column of
  // twelve. The check therefore covers the column layout as well as the number.
  EXPECT_NE(list.out.find("-rw-r--r-- 1 ftp ftp       700000 "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find(" up.bin"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find(".pelmora-"), std::string::npos);

  auto down = curl(rw_, {"--ssl-reqd", "-k", "-o", (t / "down.bin").string(), "ftp://127.0.0.1/up.bin"});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(slurp(t / "down.bin"), data);

  // Resumed both ways: a partial local copy is completed, a partial remote
  // file is completed.
  spit(t / "part.bin", data.substr(0, 300000));
  // With -C - curl takes the offset from the length of the local file: it asks for the data from
  // byte 300,000 on and appends the remaining 400,000.
  auto getC = curl(rw_, {"--ssl-reqd", "-k", "-C", "-", "-o", (t / "part.bin").string(), "ftp://127.0.0.1/up.bin"});
  ASSERT_EQ(getC.status, 0) << getC.err;
  EXPECT_EQ(slurp(t / "part.bin"), data);
  spit(storage() / "half.bin", data.substr(0, 250000));
  // The test wrote this file as its own user. It is handed to the account so that the session,
  // which works as that user, may append to it.
  ASSERT_EQ(::chown((storage() / "half.bin").c_str(), uid_, uid_), 0);
  // For an upload -C - asks the server for the size of the remote file, 250,000, and sends the
  // other 450,000 bytes. The upload event checked further down carries that number.
  auto putC = curl(rw_, {"--ssl-reqd", "-k", "-C", "-", "-T", (t / "up.bin").string(), "ftp://127.0.0.1/half.bin"});
  ASSERT_EQ(putC.status, 0) << putC.err;
  EXPECT_EQ(slurp(storage() / "half.bin"), data);

  // curl sends the -Q commands in the order given, before the listing. MKD has to come before the
  // rename into qdir, and RNTO has to follow its RNFR directly.
  auto q = curl(rw_, {"--ssl-reqd", "-k", "-Q", "MKD qdir", "-Q", "RNFR up.bin", "-Q", "RNTO qdir/moved.bin", "-Q",
                      "DELE half.bin", "ftp://127.0.0.1/"});
  ASSERT_EQ(q.status, 0) << q.err;
  EXPECT_TRUE(fs::exists(storage() / "qdir" / "moved.bin"));
  EXPECT_FALSE(fs::exists(storage() / "half.bin"));

  // Each curl run is a login of its own (the refused one in the clear is
  // none), and every FTP login is recorded.
  const std::vector<std::string> want = {"login", "upload",          // up
                                         "login",                    // list
                                         "login", "download",        // down
                                         "login",                    // getC: a resumed download records nothing
                                         "login", "upload",          // putC
                                         "login", "mkdir", "rename", "delete"};
  // Twelve events are expected. Waiting for that many keeps a slow recorder from failing the test,
  // while the exact comparison below still catches a surplus row that has arrived by then.
  auto ev = events(rw_.login, [&](size_t n) { return n >= want.size(); });
  std::vector<std::string> actions;
  for (const auto& [a, p, b] : ev) actions.push_back(a);
  EXPECT_EQ(actions, want);
  // The fixed positions 1, 7 and 10 would lie beyond the end of a short list, so they are read
  // only when the count is right.
  if (ev.size() == want.size()) {
    EXPECT_EQ(ev[1], std::make_tuple(std::string("upload"), std::string("/up.bin"), int64_t(700000)));
    // The bytes are those moved by this transfer, 700,000 - 250,000 = 450,000, and not the final
    // size of the file.
    EXPECT_EQ(ev[7], std::make_tuple(std::string("upload"), std::string("/half.bin"), int64_t(450000)));
    EXPECT_EQ(std::get<1>(ev[10]), "/up.bin \u2192 /qdir/moved.bin");
  }
}

TEST_F(FtpE2E, LftpMirrorsBothWaysAndResumes) {
  PELMORA_REQUIRE_TOOL("lftp");
  const fs::path t = temp();
  // Twelve files in three folders, from 1,000 bytes (d0/f0) to 12,000 (d2/f3, 1000 * (2 * 4 + 3 +
  // 1)). The seeds 0 to 23 do not repeat, so no two files share their contents.
  for (int d = 0; d < 3; ++d)
    for (int f = 0; f < 4; ++f)
      spit(t / "src" / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".bin"),
           randomBytes(1000 * (d * 4 + f + 1), static_cast<unsigned>(d * 10 + f)));
  const std::string big = randomBytes(400000, 99);
  spit(t / "big.bin", big);
  // Both copies start as true prefixes of the same 400,000 bytes: the remote one lacks the last
  // 250,000 and the local one the last 300,000. A resume at a wrong offset would therefore break
  // the comparison.
  spit(storage() / "big.bin", big.substr(0, 150000));
  spit(t / "local-part.bin", big.substr(0, 100000));
  ::chown((storage() / "big.bin").c_str(), uid_, uid_);

  const fs::path script = t / "script.lftp";
  // The order of the commands matters. The tree is mirrored back before mv and rm change it, so
  // src and back can be compared in full. put -c completes the remote big.bin before get -c reads
  // it; the other way round the local copy would stop at 150,000 bytes.
  spit(script, "set ssl:verify-certificate no\nset ftp:ssl-force yes\nset ftp:ssl-protect-data yes\n"
               "set net:max-retries 1\nset net:timeout 20\n"
               "open -u " + rw_.login + "," + rw_.password + " ftp://127.0.0.1\n"
               "mirror -R " + (t / "src").string() + " /tree\n"
               "mirror /tree " + (t / "back").string() + "\n"
               "ls\n"
               "mkdir newdir\n"
               "mv /tree/d0/f0.bin /newdir/moved.bin\n"
               "rm /tree/d0/f1.bin\n"
               "mkdir gone\n"
               "rmdir gone\n"
               "put -c " + (t / "big.bin").string() + " -o big.bin\n"
               "get -c big.bin -o " + (t / "local-part.bin").string() + "\n");
  auto r = support::runProcess("lftp", {"-f", script.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // diff -r exits with 0 only if both trees hold the same names and the same bytes, so one call
  // covers all twelve files.
  auto diff = support::runProcess("diff", {"-r", (t / "src").string(), (t / "back").string()});
  EXPECT_EQ(diff.status, 0) << diff.out;
  EXPECT_NE(r.out.find("tree"), std::string::npos) << "ls (MLSD) shows the mirrored folder: " << r.out;
  EXPECT_TRUE(fs::exists(storage() / "newdir" / "moved.bin"));
  EXPECT_FALSE(fs::exists(storage() / "tree" / "d0" / "f1.bin"));
  EXPECT_FALSE(fs::exists(storage() / "gone"));
  EXPECT_EQ(slurp(storage() / "big.bin"), big) << "put -c completed the partial file";
  EXPECT_EQ(slurp(t / "local-part.bin"), big) << "get -c completed the local copy";
}

TEST_F(FtpE2E, RcloneCopiesBothWaysAndChecks) {
  PELMORA_REQUIRE_TOOL("rclone");
  const fs::path t = temp();
  // i % 2 spreads the files over two folders: s0 gets r0, r2 and r4, s1 gets r1, r3 and r5. Each
  // is one byte longer than the one before, so sizes alone tell them apart.
  for (int i = 0; i < 6; ++i) spit(t / "src" / ("s" + std::to_string(i % 2)) / ("r" + std::to_string(i)), randomBytes(5000 + i, i));
  support::ProcessOptions ob;
  // rclone expects a password setting in its own obscured form. `obscure -` reads the plain one
  // from standard input, which keeps it off the command line.
  ob.stdinData = rw_.password + "\n";
  auto obscured = support::runProcess("rclone", {"obscure", "-"}, ob);
  ASSERT_EQ(obscured.status, 0) << obscured.err;
  // The output ends with a line break, which would otherwise become part of the password in the
  // environment variable.
  std::string pass = obscured.out;
  while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
  support::ProcessOptions o;
  // Variables named RCLONE_CONFIG_PF_* define the remote "pf" without a config file. RCLONE_CONFIG
  // points at a path in the test's folder where nothing was written, so remotes set up on the host
  // play no part.
  o.env = {"RCLONE_CONFIG_PF_TYPE=ftp", "RCLONE_CONFIG_PF_HOST=127.0.0.1", "RCLONE_CONFIG_PF_PORT=21",
           "RCLONE_CONFIG_PF_USER=" + rw_.login, "RCLONE_CONFIG_PF_PASS=" + pass,
           "RCLONE_CONFIG_PF_EXPLICIT_TLS=true", "RCLONE_CONFIG_PF_NO_CHECK_CERTIFICATE=true",
           "RCLONE_CONFIG=" + (t / "none.conf").string()};
  auto up = support::runProcess("rclone", {"copy", (t / "src").string(), "pf:rc"}, o);
  ASSERT_EQ(up.status, 0) << up.err;
  auto down = support::runProcess("rclone", {"copy", "pf:rc", (t / "back").string()}, o);
  ASSERT_EQ(down.status, 0) << down.err;
  // rclone has no checksums over FTP, so `check` compares names and sizes. The contents are
  // covered by the diff below, after the trip up and back.
  auto check = support::runProcess("rclone", {"check", (t / "src").string(), "pf:rc"}, o);
  EXPECT_EQ(check.status, 0) << check.err;
  auto diff = support::runProcess("diff", {"-r", (t / "src").string(), (t / "back").string()});
  EXPECT_EQ(diff.status, 0) << diff.out;
}

TEST_F(FtpE2E, PythonFtplibProtectsAndResumesSessions) {
  spit(storage() / "hello.txt", "hello ftplib");
  // The script opens three data connections in turn: RETR, STOR and NLST. Reuse notes for each
  // whether TLS resumed the control connection's session, which gives the three values expected
  // below.
  json doc = python(R"PY(
f = client(Reuse)
f.login(login, password)
f.prot_p()
chunks = []
f.retrbinary("RETR hello.txt", chunks.append)
import io
f.storbinary("STOR put.txt", io.BytesIO(b"from python"))
names = f.nlst()
f.quit()
print(json.dumps({"got": b"".join(chunks).decode(), "names": names, "reused": Reuse.reused}))
)PY",
                    rw_);
  EXPECT_EQ(doc["got"], "hello ftplib");
  // JSON arrays compare by position, so this also requires the listing to come in name order.
  EXPECT_EQ(doc["names"], json::array({"hello.txt", "put.txt"}));
  EXPECT_EQ(doc["reused"], json::array({true, true, true})) << "each data connection resumed the control session";
  EXPECT_EQ(slurp(storage() / "put.txt"), "from python");
}

TEST_F(FtpE2E, RefusalsAndLimits) {
  // A second account in the same package is needed to tell a limit per account from a shortage of
  // ports for all. Its credentials reach the script as the third and fourth line of input.
  const support::AccessLogin other = support::createAccess(makeAccount(pkg_), "ftp", "ftp");
  ASSERT_FALSE(other.login.empty());
  const size_t logBefore = fs::exists(kAuthLog) ? slurp(kAuthLog).size() : 0;
  json doc = python(R"PY(
out = {}
f = client()
f.auth()
replies = []
t0 = time.time()
for i in range(5):
    try:
        f.sendcmd("USER " + login)
        replies.append(f.sendcmd("PASS wrong"))
    except ftplib.all_errors as e:
        replies.append(str(e))
out["wrong"] = replies
out["wrong_seconds"] = time.time() - t0

f = client()
f.login(login, password)
out["pasv_before_prot"] = code(f.sendcmd, "PASV")
f.prot_p()
# A stranger's connection to the announced port is closed; the client's own
# still gets in.
resp = f.sendcmd("EPSV")
port = int(resp.split("|||")[1].split("|")[0])
s = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.2", 0), timeout=10)
own = socket.create_connection(("127.0.0.1", port), timeout=10)
f.putcmd("NLST")
out["nlst_open"] = f.getresp()
s.settimeout(5)
try:
    out["stranger"] = s.recv(10).decode()
except Exception as e:
    out["stranger"] = "error " + str(e)
d = ctx.wrap_socket(own, server_hostname="127.0.0.1", session=f.sock.session)
data = b""
while True:
    b = d.recv(4096)
    if not b:
        break
    data += b
d.close()
out["nlst"] = data.decode()
out["nlst_end"] = f.getresp()
f.quit()

# The 21st control connection from one address.
held = [socket.create_connection(("127.0.0.1", 21), timeout=10) for _ in range(20)]
for h in held:
    h.recv(100)
extra = socket.create_connection(("127.0.0.1", 21), timeout=10)
out["twenty_first"] = extra.recv(200).decode()
extra.close()
for h in held:
    h.close()
time.sleep(1)

# IPv6: EPSV works, PASV cannot name the address.
try:
    v6 = client(host="::1")
    v6.login(login, password)
    v6.prot_p()
    out["v6_pasv"] = code(v6.sendcmd, "PASV")
    v6.af = socket.AF_INET6
    out["v6_list"] = v6.nlst()
    v6.quit()
except OSError as e:
    out["v6_error"] = str(e)

# The passive ports: 20 sessions of the account from each of two addresses
# hold a quarter of the 40 (the account's share, which the first address
# takes whole); a renewal keeps its port, and another account from a third
# address still gets one.
other_login = sys.stdin.readline().rstrip("\n")
other_password = sys.stdin.readline().rstrip("\n")
sessions = []
out["pasv"] = {}
for src in ["127.0.0.1", "127.0.0.2"]:
    got = []
    for _ in range(20):
        c = client(source=src)
        c.login(login, password)
        c.prot_p()
        got.append(code(c.sendcmd, "PASV")[:3])
        sessions.append(c)
    out["pasv"][src] = got
out["refused"] = code(sessions[-1].sendcmd, "EPSV")
out["renewed"] = code(sessions[0].sendcmd, "EPSV")[:3]
third = client(source="127.0.0.3")
third.login(other_login, other_password)
third.prot_p()
out["other"] = code(third.sendcmd, "PASV")[:3]
third.quit()
for c in sessions:
    c.close()
print(json.dumps(out))
)PY",
                    rw_, other.login + "\n" + other.password + "\n");
  // All five attempts use one connection: four wrong passwords are answered with 530 and the fifth
  // with 421.
  EXPECT_EQ(doc["wrong"], json::array({"530 Login incorrect", "530 Login incorrect", "530 Login incorrect",
                                       "530 Login incorrect", "421 Too many failed logins"}));
  // Five refusals in at least 4.5 s means about 0.9 s or more for each, so an answer given without
  // delay fails here.
  EXPECT_GE(doc["wrong_seconds"].get<double>(), 4.5);
  EXPECT_EQ(doc["pasv_before_prot"], "522 Send PROT P before opening a data connection");
  EXPECT_EQ(doc["nlst_open"], "150 Here comes the listing");
  // An empty string is what recv() returns once the peer has closed the connection in order. A
  // timeout or a reset would appear as "error ..." instead.
  EXPECT_EQ(doc["stranger"], "");
  EXPECT_EQ(doc["nlst_end"], "226 Transfer complete");
  EXPECT_EQ(doc["twenty_first"], "421 Too many connections from your address\r\n");
  // On a host without IPv6 the connection raises OSError and these checks are left out. A listing
  // refused by the server raises ftplib's own error, which is no OSError, so it ends the script
  // and fails the test.
  if (!doc.contains("v6_error")) {
    EXPECT_EQ(doc["v6_pasv"], "522 Use EPSV on IPv6");
    EXPECT_TRUE(doc["v6_list"].is_array());
  }
  // A quarter of the 40 ports is 10. The first ten sessions get 227 and the other ten of the same
  // address 425; the second address finds the account's share used up and gets 425 twenty times.
  std::vector<std::string> first(10, "227");
  first.resize(20, "425");
  EXPECT_EQ(doc["pasv"]["127.0.0.1"], json(first));
  EXPECT_EQ(doc["pasv"]["127.0.0.2"], json(std::vector<std::string>(20, "425")));
  // These three separate the causes. A session without a port is refused, the first session may
  // ask again because it already holds one, and another account still gets a port, so the range
  // itself is not exhausted.
  EXPECT_EQ(doc["refused"], "425 No data port available");
  EXPECT_EQ(doc["renewed"], "229");
  EXPECT_EQ(doc["other"], "227");

  // Five failures: five lines for fail2ban and five rows.
  std::string log = slurp(kAuthLog).substr(logBefore);
  size_t lines = 0;
  // The search resumes one character after each hit, so every occurrence is counted once.
  for (size_t at = log.find("auth_failed ip=127.0.0.1"); at != std::string::npos;
       at = log.find("auth_failed ip=127.0.0.1", at + 1))
    ++lines;
  EXPECT_EQ(lines, 5u) << log;
  // Six rows stand for the five refusals, which come first in the script, and at least one later
  // login. The sessions opened afterwards add more login rows, which is why failures are counted
  // by action and not by the length of the list.
  auto ev = events(rw_.login, [](size_t n) { return n >= 6; });
  size_t failed = 0;
  for (const auto& [a, p, b] : ev) failed += a == "login_failed";
  EXPECT_EQ(failed, 5u);
}

TEST_F(FtpE2E, ReadOnlyLockedVaultAndListingFormat) {
  spit(storage() / "old.txt", "old");
  // Listings in the style of ls show the year instead of the time of day for files older than
  // about six months. 200 days is past that limit.
  const time_t old = ::time(nullptr) - 200 * 86400;
  timeval tv[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimes((storage() / "old.txt").c_str(), tv), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
  // RETR below has to be refused within 3 s instead of hanging the session.
  ASSERT_EQ(::mkfifo((storage() / "pipe").c_str(), 0644), 0);
  ::chown((storage() / "pipe").c_str(), uid_, uid_);
  std::tm tm{};
  ::localtime_r(&old, &tm);
  // tm_year counts from 1900. The year is derived from the file's own time, since 200 days ago may
  // fall in the previous year.
  const std::string year = std::to_string(tm.tm_year + 1900);

  // In the FIFO step the reply to PASV is a non-empty string, so `and` goes on to RETR and the
  // stored value is the reply to RETR.
  json doc = python(R"PY(
out = {}
f = client()
f.login(login, password)
f.prot_p()
lines = []
f.retrlines("LIST", lines.append)
out["list"] = lines
t0 = time.time()
out["fifo"] = code(f.sendcmd, "PASV") and code(f.sendcmd, "RETR pipe")
out["fifo_seconds"] = time.time() - t0
f.quit()
print(json.dumps(out))
)PY",
                    rw_);
  ASSERT_TRUE(doc["list"].is_array());
  bool sawOld = false;
  for (const auto& l : doc["list"]) {
    std::string s = l.get<std::string>();
    if (s.ends_with(" old.txt")) {
      sawOld = true;
      // Two blanks stand before the year: the separator, and one that pads four digits to the five
      // columns of a time such as 12:34.
      EXPECT_NE(s.find("  " + year + " old.txt"), std::string::npos) << s;
      // These 21 characters end with the blank after the group. Owner and group read "ftp", so the
      // listing does not show the account's name.
      EXPECT_EQ(s.substr(0, 21), "-rw-r--r-- 1 ftp ftp ");
    }
    EXPECT_EQ(s.find(".pelmora-"), std::string::npos);
  }
  // The format checks sit inside a condition, so without this flag a listing that lacks old.txt
  // would pass unnoticed.
  EXPECT_TRUE(sawOld) << doc.dump();
  EXPECT_EQ(doc["fifo"].get<std::string>().substr(0, 4), "550 ");
  EXPECT_LT(doc["fifo_seconds"].get<double>(), 3);

  // PASV goes ahead of STOR so that a data port has been announced and the refusal can only
  // concern the write itself.
  json ro = python(R"PY(
f = client()
f.login(login, password)
f.prot_p()
out = {"mkd": code(f.sendcmd, "MKD x"), "dele": code(f.sendcmd, "DELE old.txt")}
f.sendcmd("PASV")
out["stor"] = code(f.sendcmd, "STOR new.txt")
f.quit()
print(json.dumps(out))
)PY",
                   ro_);
  EXPECT_EQ(ro["mkd"], "550 This access is read-only");
  EXPECT_EQ(ro["dele"], "550 This access is read-only");
  EXPECT_EQ(ro["stor"], "550 This access is read-only");

  // The flag is set in the row directly and nothing unlocks the storage. It comes last because it
  // shuts the account out. rw_ logged in a moment earlier with the same password, so the refusal
  // also shows that an earlier success does not outlast the change.
  ASSERT_TRUE(db_.exec("UPDATE accounts SET encrypted = 1 WHERE username = ?", {user_}));
  json locked = python(R"PY(
f = client()
f.auth()
f.sendcmd("USER " + login)
print(json.dumps({"pass": code(f.sendcmd, "PASS " + password)}))
)PY",
                       rw_);
  EXPECT_EQ(locked["pass"], "530 The encrypted storage of this account is locked");
}

TEST_F(FtpE2E, DownloadRateIsSharedWithWebDAV) {
  // 800 kbit/s is 100,000 bytes a second for the account as a whole: an FTP
  // RETR and a WebDAV GET of 300,000 bytes each, at once, need about 6 s
  // together; with a budget per protocol each would take 3 s.
  ASSERT_TRUE(item(runJSON({"package", "update", "--name", pkg_, "--down-kbps", "800"}), "package").is_object());
  const support::AccessLogin dav = support::createAccess(user_, "dav", "webdav");
  const std::string a = randomBytes(300000, 3), b = randomBytes(300000, 4);
  spit(storage() / "a.bin", a);
  spit(storage() / "b.bin", b);
  const fs::path t = temp();
  const auto started = std::chrono::steady_clock::now();
  std::unique_ptr<support::Background> clients[2];
  // Each entry pairs an access with its curl arguments. The two differ in protocol and login but
  // belong to one account, which is what the shared budget is tied to.
  const std::pair<const support::AccessLogin*, std::vector<std::string>> runs[2] = {
      {&rw_, {"--ssl-reqd", "-o", (t / "a").string(), "ftp://127.0.0.1/a.bin"}},
      {&dav, {"-o", (t / "b").string(), "https://127.0.0.1:2078/b.bin"}}};
  for (int i = 0; i < 2; ++i) {
    // Each client reads its credentials from a file of its own, which again keeps the password out
    // of the argument list.
    const fs::path cfg = t / ("curlrc" + std::to_string(i));
    spit(cfg, "user = \"" + runs[i].first->login + ":" + runs[i].first->password + "\"\n");
    // --fail turns an HTTP error status into a non-zero exit. Without it curl would save the error
    // page and report success.
    std::vector<std::string> args = {"-sSk", "--fail", "-K", cfg.string()};
    args.insert(args.end(), runs[i].second.begin(), runs[i].second.end());
    std::string why;
    clients[i] = support::Background::spawn("curl", args, {}, &why);
    ASSERT_TRUE(clients[i]) << why;
  }
  // Both processes are already running, so waiting for them one after the other does not serialise
  // the downloads. The time is taken once the slower one has ended.
  for (auto& c : clients) {
    auto st = c->wait(std::chrono::seconds(60));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, 0) << c->err();
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // Comparing inside EXPECT_TRUE keeps gtest from printing 300,000 random bytes when the contents
  // differ.
  EXPECT_TRUE(slurp(t / "a") == a);
  EXPECT_TRUE(slurp(t / "b") == b);
  // The bound lies half a second below the 6 s computed above and well over the 3 s of separate
  // budgets. There is no matching upper bound, so a slow host does not fail here.
  EXPECT_GE(took, std::chrono::milliseconds(5500))
      << "RETR did not share the account's budget with WebDAV: "
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace pelmora
