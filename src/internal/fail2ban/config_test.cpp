#include "internal/fail2ban/config.h"

#include <gtest/gtest.h>

namespace pelmora::fail2ban {
namespace {

using Strings = std::vector<std::string>;

const std::string kAuthConfHead =
    "# managed by pelmora (db migrate): do not edit\n"
    "map \"$upstream_http_x_pelmora_auth:$status:$uri:$http_sec_fetch_site\" $pelmora_auth_failed {\n"
    "    default 0;\n"
    "    \"~^failed:\" 1;\n"
    "    \"~^[^:]*:403:/(login|login/totp|impersonate)/?:(none|same-origin)?$\" 1;\n"
    "}\n";

TEST(TrustedProxies, KeepsWhatTheGatewayTrustsAsWritten) {
  struct Case {
    const char* name;
    std::string text;
    Strings want;
  };
  const Case cases[] = {
      {"the operator's usual list",
       "10.0.0.0/8\n192.0.2.1   # the office\n0.0.0.0/0\n2001:db8::/16\nproxy\n", {"10.0.0.0/8", "192.0.2.1"}},
      {"empty", "", {}},
      {"comments and blanks only", "# nothing\n\n   \n\t# more\n", {}},
      {"kept as written, not canonical", " 2001:DB8:0::/32 \r\n10.1.2.3/8\n", {"2001:DB8:0::/32", "10.1.2.3/8"}},
      {"the narrowest blocks allowed and one wider",
       "11.0.0.0/8\n11.0.0.0/7\n2001:db8::/32\n2001:db8::/31\n", {"11.0.0.0/8", "2001:db8::/32"}},
      {"a mapped block counts as IPv4", "::ffff:10.0.0.0/104\n::ffff:0.0.0.0/100\n::ffff:192.0.2.5\n",
       {"::ffff:10.0.0.0/104", "::ffff:192.0.2.5"}},
      {"anything else", "192.0.2.0/24 extra\n192.0.2.300\n203.0.113.9/33\nfe80::1%eth0\n/24\n", {}},
      {"no line feed at the end", "198.51.100.7", {"198.51.100.7"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseTrustedProxies(c.text), c.want) << c.name;
}

TEST(NginxAuthConf, TheMapThenTheRealIPLines) {
  EXPECT_EQ(renderNginxAuthConf({}), kAuthConfHead);
  EXPECT_EQ(renderNginxAuthConf({"10.0.0.0/8", "192.0.2.1"}),
            kAuthConfHead +
                "set_real_ip_from 10.0.0.0/8;\n"
                "set_real_ip_from 192.0.2.1;\n"
                "real_ip_header X-Forwarded-For;\n"
                "real_ip_recursive on;\n");
}

TEST(WithFailedLog, AddsTheLogAndTheHiddenHeaderOnce) {
  const std::string site =
      "server {\n"
      "    listen 2031 ssl;\n"
      "    access_log /var/log/nginx/pelmora-admin.log;\n"
      "    location ~ \\.php$ {\n"
      "        fastcgi_index index.php;\n"
      "        include fastcgi_params;\n"
      "    }\n"
      "}\n";
  const std::string logLine = "    access_log /tarnvale/pelmora/logs/admin-failed.log combined if=$pelmora_auth_failed;\n";
  const std::string hide = "        fastcgi_hide_header X-Pelmora-Auth;\n";
  const std::string edited =
      "server {\n"
      "    listen 2031 ssl;\n"
      "    access_log /var/log/nginx/pelmora-admin.log;\n" +
      logLine +
      "    location ~ \\.php$ {\n"
      "        fastcgi_index index.php;\n" +
      hide +
      "        include fastcgi_params;\n"
      "    }\n"
      "}\n";
  struct Case {
    const char* name;
    std::string site;
    std::string space;
    std::string want;
    bool changed;
  };
  const Case cases[] = {
      {"both lines", site, "admin", edited, true},
      {"a second run changes nothing", edited, "admin", edited, false},
      {"the user space's own log beside the admin's", edited, "user",
       // right after the site's first access_log, so before the admin's
       [&] {
         std::string s = edited;
         s.insert(s.find(logLine),
                  "    access_log /tarnvale/pelmora/logs/user-failed.log combined if=$pelmora_auth_failed;\n");
         return s;
       }(),
       true},
      {"no access_log line: neither", "server {\n        fastcgi_index index.php;\n}\n", "admin",
       "server {\n        fastcgi_index index.php;\n}\n", false},
      {"its log named already, header missing: untouched",
       "server {\n    access_log /tarnvale/pelmora/logs/api-failed.log combined;\n        fastcgi_index index.php;\n}\n",
       "api",
       "server {\n    access_log /tarnvale/pelmora/logs/api-failed.log combined;\n        fastcgi_index index.php;\n}\n",
       false},
      {"no fastcgi_index: the log alone", "server {\n\taccess_log off;\n}\n", "user",
       "server {\n\taccess_log off;\n    access_log /tarnvale/pelmora/logs/user-failed.log combined "
       "if=$pelmora_auth_failed;\n}\n",
       true},
      {"fastcgi_index indented otherwise: the log alone",
       "access_log x;\n    fastcgi_index index.php;\n", "admin", "access_log x;\n" + logLine + "    fastcgi_index index.php;\n",
       true},
      {"an access_log on the last line without a line feed", "server {\n    access_log x;", "admin",
       "server {\n    access_log x;\n" + logLine, true},
      {"access_logs (not the directive) does not count", "    access_logs x;\n", "admin", "    access_logs x;\n",
       false},
  };
  for (const Case& c : cases) {
    const SiteEdit got = withFailedLog(c.site, c.space);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.changed, c.changed) << c.name;
  }
}

TEST(Jails, TheWholeFileWithItsIgnoreList) {
  const std::string want =
      "# managed by pelmora (db migrate): do not edit\n"
      "[DEFAULT]\n"
      "bantime = 1h\n"
      "bantime.increment = true\n"
      "bantime.factor = 2\n"
      "bantime.maxtime = 1w\n"
      "findtime = 10m\n"
      "maxretry = 5\n"
      "ignoreip = 127.0.0.1/8 ::1 10.0.0.0/8 192.0.2.1 203.0.113.5\n"
      "banaction = pelmora-nftables[type=multiport]\n"
      "banaction_allports = pelmora-nftables[type=allports]\n"
      "\n"
      "[sshd]\n"
      "enabled = true\n"
      "backend = systemd\n"
      "\n"
      "[pelmora-admin-login]\n"
      "enabled = true\n"
      "filter = pelmora-panel-failed\n"
      "logpath = /tarnvale/pelmora/logs/admin-failed.log\n"
      "port = 2031\n"
      "maxretry = 8\n"
      "findtime = 5m\n"
      "\n"
      "[pelmora-user-login]\n"
      "enabled = true\n"
      "filter = pelmora-panel-failed\n"
      "logpath = /tarnvale/pelmora/logs/user-failed.log\n"
      "port = 2083\n"
      "maxretry = 8\n"
      "findtime = 5m\n"
      "\n"
      "[pelmora-api]\n"
      "enabled = true\n"
      "filter = pelmora-panel-failed\n"
      "logpath = /tarnvale/pelmora/logs/api-failed.log\n"
      "port = 2304\n"
      "maxretry = 8\n"
      "findtime = 5m\n"
      "\n"
      "[pelmora-gateway]\n"
      "enabled = true\n"
      "filter = pelmora-auth\n"
      "logpath = /tarnvale/pelmora/logs/gateway-auth.log\n"
      "port = 2078,2080,2084,21\n"
      "maxretry = 8\n"
      "findtime = 5m\n"
      "\n"
      "[pelmora-share]\n"
      "enabled = true\n"
      "filter = pelmora-auth\n"
      "logpath = /tarnvale/pelmora/logs/share-auth.log\n"
      "port = 2083\n"
      "maxretry = 8\n"
      "findtime = 5m\n"
      "\n"
      "[pelmora-smb]\n"
      "enabled = true\n"
      "filter = pelmora-smb\n"
      "backend = systemd\n"
      "journalmatch = _SYSTEMD_UNIT=smbd.service\n"
      "port = 445\n"
      "maxretry = 8\n"
      "findtime = 5m\n"
      "\n"
      "[recidive]\n"
      "enabled = true\n"
      "bantime = 1w\n"
      "findtime = 1d\n"
      "maxretry = 3\n";
  EXPECT_EQ(renderJails({"10.0.0.0/8", "192.0.2.1", "203.0.113.5"}), want);
  const std::string bare = renderJails({});
  EXPECT_NE(bare.find("\nignoreip = 127.0.0.1/8 ::1\n"), std::string::npos) << bare;
}

TEST(ServerAddresses, NoLoopbackNoLinkLocalInTheirOrder) {
  std::vector<netutil::IP> ips;
  for (const char* s : {"127.0.0.1", "192.0.2.10", "169.254.3.4", "::1", "fe80::1", "2001:db8::10", "10.0.0.5",
                        "fd00::5", "127.0.1.1"})
    ips.push_back(*netutil::ParseIP(s));
  EXPECT_EQ(serverAddresses(ips), (Strings{"192.0.2.10", "2001:db8::10", "10.0.0.5", "fd00::5"}));
  EXPECT_TRUE(serverAddresses(std::vector<netutil::IP>{}).empty());
}

}  // namespace
}  // namespace pelmora::fail2ban
