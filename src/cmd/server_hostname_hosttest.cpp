// `server setHostname` as an operator runs it: the built binary with a real
// nginx serving three panel sites, in private mount, UTS and network
// namespaces over scratch copies of the sites, /etc/hosts and the TLS
// folder; hostnamectl, systemctl and certbot are stand-ins first on PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "support/process.h"
#include "support/require.h"
#include "support/scratch.h"

namespace pelmora::cmd {
namespace {

namespace fs = std::filesystem;

// Mounts the scratch files in place, starts nginx, runs the binary, then
// prints the UTS name and the subject of the certificate nginx serves.
const char* changeScript = R"sh(set -e
d=$1; shift
mount --bind "$d/nginx.conf" /etc/nginx/nginx.conf
mount --bind "$d/sites" /etc/nginx/sites-available
mount --bind "$d/hosts" /etc/hosts
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /var/log/nginx
mount --bind "$d/tls" /tarnvale/pelmora/tls
ip link set lo up
nginx
export PATH="$d/bin:$PATH"
"$@" > "$d/out.json" || true
hostname > "$d/uts"
# A reload is nginx's master starting new workers after the signal: until
# they serve, a connection may still meet an old worker and its certificate.
for i in $(seq 25); do
  echo | openssl s_client -connect 127.0.0.1:18441 -servername x 2>/dev/null | openssl x509 -noout -subject > "$d/served" || true
  [ "$(cat "$d/served")" != "subject=CN = old.example" ] && break
  sleep 0.2
done
nginx -s stop
)sh";

// Returns an empty string when the file cannot be opened, so a missing file and an empty one look
// alike here. Tests that care about absence ask fs::exists instead.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SetHostnameNginx : public ::testing::Test {
 protected:
  // Looks for the first thing the host lacks before it creates any file. The mount targets must
  // already exist, since a bind mount needs something to cover.
  void SetUp() override {
    std::string missing;
    if (::geteuid() != 0) missing = "root";
    else if (!fs::is_directory("/tarnvale/pelmora/tls")) missing = "an installed /tarnvale/pelmora/tls to mount over";
    else if (!fs::exists("/etc/nginx/nginx.conf")) missing = "/etc/nginx to mount over";
    else if (support::runProcess("nginx", {"-v"}).status != 0) missing = "nginx";
    else if (support::runProcess("openssl", {"version"}).status != 0) missing = "openssl";
    else if (support::runProcess("unshare", {"--version"}).status != 0) missing = "unshare";
    PELMORA_REQUIRE(missing.empty(), "needs " + missing);
    // Must come before the put() calls: an ofstream does not create folders, and its failure would
    // go unnoticed.
    for (const char* sub : {"sites", "tls", "bin"}) fs::create_directories(d_ / sub);
    // The pid file and the error log lie under /run and /var/log/nginx, which the script covers
    // with a tmpfs, so a host's own nginx is left alone.
    put("nginx.conf",
        "worker_processes 1;\npid /run/nginx.pid;\nerror_log /var/log/nginx/error.log;\n"
        "events { worker_connections 64; }\nhttp {\n  access_log off;\n"
        "  include /etc/nginx/sites-available/pelmora-*.conf;\n}\n");
    // Gives admin 18441, user 18442 and api 18443. The script asks 18441 for its certificate, so
    // the order of the names matters.
    int port = 18441;
    // Each site has a TLS port of its own and a block on the shared port 80.
    for (const char* s : {"admin", "user", "api"})
      put(std::string("sites/pelmora-") + s + ".conf",
          "server {\n    listen 127.0.0.1:80;\n    server_name old.example;\n    return 301 https://$host;\n}\n"
          "server {\n    listen 127.0.0.1:" + std::to_string(port++) + " ssl;\n    server_name old.example;\n"
          "    ssl_certificate /tarnvale/pelmora/tls/cert.pem;\n    ssl_certificate_key /tarnvale/pelmora/tls/key.pem;\n"
          "    return 200 \"" + s + "\";\n}\n");
    // The subject has to be CN=old.example: the script's polling loop takes any other subject as
    // the sign that nginx serves a new certificate.
    auto made = support::runProcess(
        "openssl", {"req", "-x509", "-nodes", "-days", "30", "-newkey", "rsa:2048", "-keyout", (d_ / "tls/key.pem"),
                    "-out", (d_ / "tls/cert.pem"), "-subj", "/CN=old.example", "-addext",
                    "subjectAltName=DNS:old.example"});
    ASSERT_EQ(made.status, 0) << made.err;
    put("hosts", "127.0.0.1 localhost\n127.0.1.1 old.example old\n127.0.1.1 old\n");
    // Really sets the name, but only in the private UTS namespace that `unshare -u` creates.
    put("bin/hostnamectl", "#!/bin/sh\n[ \"$1\" = set-hostname ] && exec hostname \"$2\"\nexit 1\n");
    // Records its arguments in the scratch folder, found from its own path, one line per call.
    put("bin/systemctl", "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/../systemctl.log\"\n");
    // Fails each time, which leaves the self-signed certificate as the way to a new pair.
    put("bin/certbot", "#!/bin/sh\necho unreachable >&2\nexit 1\n");
    // An ofstream creates files without the execute bit, and the look-up on PATH would pass over
    // them.
    for (const char* b : {"bin/hostnamectl", "bin/systemctl", "bin/certbot"}) ::chmod((d_ / b).c_str(), 0755);
  }
  // The stream is a temporary, so the file is flushed and closed when the statement ends, before a
  // program reads it.
  void put(const std::string& rel, const std::string& content) { std::ofstream(d_ / rel, std::ios::binary) << content; }

  // After the script text, "sh" becomes $0 and the scratch folder $1; the script shifts that away
  // and runs the rest as the command. It ignores the binary's exit status, so the status checked
  // here is the script's own, and success or failure of the command is read from out.json.
  nlohmann::json change(const std::string& host) {
    auto r = support::runProcess("unshare", {"-m", "-u", "-n", "--propagation", "private", "--", "sh", "-c",
                                             changeScript, "sh", d_.string(), PELMORA_BIN, "server", "setHostname",
                                             "--hostname", host, "--output=json"});
    EXPECT_EQ(r.status, 0) << r.out << r.err << r.startError;
    return nlohmann::json::parse(readAll(d_ / "out.json"));
  }
  // One string to compare before and after a change. The separators keep the file boundaries
  // visible in it.
  std::string pairAndSites() {
    std::string all;
    for (const char* f : {"tls/cert.pem", "tls/key.pem", "sites/pelmora-admin.conf", "sites/pelmora-user.conf",
                          "sites/pelmora-api.conf"})
      all += readAll(d_ / f) + "\n--\n";
    return all;
  }

  // Must be declared before d_, which is initialised from it; members are built in the order of
  // declaration.
  support::Scratch scratch_{"set-hostname"};
  fs::path d_ = scratch_.root();
};

TEST_F(SetHostnameNginx, ServedNameCertificateAndHostsFollow) {
  auto out = change("new.example");
  ASSERT_TRUE(out["success"].get<bool>()) << out.dump();
  EXPECT_EQ(out["results"]["server"][0]["tls_mode"], "self-signed");
  EXPECT_EQ(out["results"]["server"][0]["system_hostname_synced"], true);
  EXPECT_EQ(readAll(d_ / "uts"), "new.example\n");
  EXPECT_EQ(readAll(d_ / "served"), "subject=CN = new.example\n");
  EXPECT_EQ(readAll(d_ / "hosts"), "127.0.0.1 localhost\n127.0.1.1 new.example new\n127.0.1.1 new.example new\n");
  for (const char* s : {"admin", "user", "api"}) {
    std::string site = readAll(d_ / (std::string("sites/pelmora-") + s + ".conf"));
    EXPECT_EQ(site.find("old.example"), std::string::npos) << site;
  }
  // The whole log is compared, so one more call to systemctl would fail the test as well.
  EXPECT_EQ(readAll(d_ / "systemctl.log"), "restart pelmora-gateway\n");
}

TEST_F(SetHostnameNginx, ANameNginxRefusesRollsBack) {
  const std::string before = pairAndSites();
  // 52 letters plus the 8 characters of ".example" make the 60.
  auto out = change(std::string(52, 'a') + ".example");  // 60 characters: too long for the shared port's hash
  ASSERT_FALSE(out["success"].get<bool>()) << out.dump();
  EXPECT_EQ(out["errors"]["key"], "nginx_config_invalid");
  const std::string msg = out["errors"]["msg"];
  EXPECT_NE(msg.find("could not build server_names_hash"), std::string::npos) << msg;
  EXPECT_TRUE(msg.ends_with("test failed \u2014 rolled back, panels still reachable at \"old.example\"")) << msg;
  EXPECT_EQ(pairAndSites(), before);
  // The subject never changes here, so the script's loop uses up its 25 tries of 0.2 seconds: this
  // test takes at least five seconds.
  EXPECT_EQ(readAll(d_ / "served"), "subject=CN = old.example\n");
  EXPECT_FALSE(fs::exists(d_ / "tls/cert.pem.tmp"));
  // No log at all means systemctl was not called, so the gateway was not restarted for a change
  // that was undone.
  EXPECT_FALSE(fs::exists(d_ / "systemctl.log"));
}

}  // namespace
}  // namespace pelmora::cmd
