#include "internal/sysmigrate/host_texts.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

namespace pelmora::sysmigrate {
namespace {

struct TextCase {
  const char* name;
  std::function<Edited(std::string_view)> transform;
  std::string in;
  std::string want;  // empty: unchanged
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class HostTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(HostTexts, EditsOnceAndThenLeavesTheTextAlone) {
  const TextCase& c = GetParam();
  Edited e = c.transform(c.in);
  if (c.want.empty()) {
    EXPECT_FALSE(e.changed);
    EXPECT_EQ(e.text, c.in);
    return;
  }
  EXPECT_TRUE(e.changed);
  EXPECT_EQ(e.text, c.want);
  Edited again = c.transform(e.text);
  EXPECT_FALSE(again.changed) << "a second run must find its marker";
  EXPECT_EQ(again.text, e.text);
}

const std::string txTrusted = "/tarnvale/pelmora/config/trusted-proxies";
const std::string txHeaders =
    "    add_header X-Frame-Options \"DENY\" always;\n"
    "    add_header X-Content-Type-Options \"nosniff\" always;\n"
    "    add_header Referrer-Policy \"same-origin\" always;\n"
    "    add_header Content-Security-Policy \"frame-ancestors 'none'; base-uri 'self'; object-src 'none'\" always;\n";
const std::string txKey = "    ssl_certificate_key /tarnvale/pelmora/tls/key.pem;\n";
const std::string txHsts = "    add_header Strict-Transport-Security \"max-age=31536000\" always;\n";

Edited txSmb(std::string_view t) { return withSmbAudit(t); }
Edited txHeaders2(std::string_view t) { return withSecurityHeaders(t); }
Edited txPool(std::string_view t) { return withTrustedProxies(t); }
Edited txModsecAdmin(std::string_view t) { return withModsecInclude(t, "admin"); }
Edited txAdminFiles(std::string_view t) { return withAdminFiles(t, "2302"); }
Edited txKeyAdmin(std::string_view t) { return withFilesProxyKey(t, false); }
Edited txKeyUser(std::string_view t) { return withFilesProxyKey(t, true); }

const std::string txAdminFilesBlock =
    "    # /_files/ is the data plane of the admin file manager (/files, /trash): the same service as the\n"
    "    # customer space's explorer (internal/gateway.Files), reached with a token the admin panel\n"
    "    # asks the broker for. A straight proxy: uploads stream through.\n"
    "    location /_files/ {\n"
    "        client_max_body_size 0;\n"
    "        proxy_request_buffering off;\n"
    "        proxy_buffering off;\n"
    "        proxy_read_timeout 3600s;\n"
    "        proxy_send_timeout 3600s;\n"
    "        proxy_http_version 1.1;\n"
    "        proxy_set_header Host $host;\n"
    "        proxy_set_header X-Real-IP $remote_addr;\n"
    "        proxy_set_header X-Pelmora-Space admin;\n"
    "        proxy_pass http://127.0.0.1:2302;\n"
    "    }\n"
    "\n";

const std::string txInc = "include /etc/nginx/snippets/pelmora-files-proxy.conf;\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostTexts,
    ::testing::Values(
        // PHP-FPM pools.
        TextCase{"PoolGetsThePath", txPool, "[admin]\nphp_admin_value[open_basedir] = /srv/a:/tmp\nuser = x\n",
                 "[admin]\nphp_admin_value[open_basedir] = /srv/a:/tmp:" + txTrusted + "\nuser = x\n"},
        TextCase{"PoolValueTrimmedAndEveryLine", txPool,
                 "php_admin_value[open_basedir]=/a  \nx\nphp_admin_value[open_basedir]   =   /b",
                 "php_admin_value[open_basedir]=/a:" + txTrusted +
                     "\nx\nphp_admin_value[open_basedir]   =   /b:" + txTrusted},
        TextCase{"PoolAlreadyListingIt", txPool, "php_admin_value[open_basedir] = /a:" + txTrusted + ":/tmp\n", ""},
        TextCase{"PoolListingALongerPathStillGetsIt", txPool, "php_admin_value[open_basedir] = " + txTrusted + "2\n",
                 "php_admin_value[open_basedir] = " + txTrusted + "2:" + txTrusted + "\n"},
        TextCase{"PoolCommentedOutLeftAlone", txPool, "; php_admin_value[open_basedir] = /a\n", ""},
        // Security txHeaders2.
        TextCase{"HeadersAfterHsts", txHeaders2, "server {\n" + txKey + txHsts + "    root /x;\n}\n",
                 "server {\n" + txKey + txHsts + txHeaders + "    root /x;\n}\n"},
        TextCase{"HeadersRightAfterTheKeyWithoutHsts", txHeaders2, "server {\n" + txKey + "    root /x;\n}\n",
                 "server {\n" + txKey + txHeaders + "    root /x;\n}\n"},
        TextCase{"HeadersAtTheEndOfAFileWithoutLf", txHeaders2, "server {\n    ssl_certificate_key k;",
                 "server {\n    ssl_certificate_key k;\n" + txHeaders},
        TextCase{"HeadersNeedTheKeyLine", txHeaders2, "server {\n    listen 80;\n}\n", ""},
        TextCase{"HeadersPresentWithTheStricterPolicy", txHeaders2, "server {\n" + txKey + txHeaders + "}\n", ""},
        TextCase{"HeadersOldPolicyReplacedOnly", txHeaders2,
                 "    add_header X-Frame-Options \"DENY\" always;\n"
                 "    add_header Content-Security-Policy \"frame-ancestors 'none'\" always;\n",
                 "    add_header X-Frame-Options \"DENY\" always;\n"
                 "    add_header Content-Security-Policy \"frame-ancestors 'none'; base-uri 'self'; object-src "
                 "'none'\" always;\n"},
        // Samba: Debian's layout, the later "logging = file" made to reach the journal.
        TextCase{
            "SmbDebianLaterLoggingLine", txSmb,
            "[global]\n   log file = /var/log/samba/log.%m\n   max log size = 1000\n   logging = file\n\n[homes]\n",
            "[global]\n   log file = /var/log/samba/log.%m\n   log level = 1 auth_audit:3 auth_json_audit:3\n"
            "   logging = syslog@3 file\n   max log size = 1000\n   logging = syslog@3 file\n\n[homes]\n"},
        TextCase{"SmbNoLaterLoggingLine", txSmb, "[global]\n   log file = /var/log/samba/log.%m\n[homes]\n",
                 "[global]\n   log file = /var/log/samba/log.%m\n   log level = 1 auth_audit:3 auth_json_audit:3\n"
                 "   logging = syslog@3 file\n[homes]\n"},
        TextCase{"SmbWithoutTheExactLogFileLine", txSmb,
                 "[global]\n\tlog file = /var/log/samba/log.%m\n   logging = file\n", ""},
        TextCase{"SmbAuditThereLoggingAlreadySyslog", txSmb,
                 "[global]\n   log level = 1 auth_audit:3 auth_json_audit:3\n   logging = file\n   Logging = "
                 "syslog@1\n[x]\n   logging = file\n",
                 ""},
        TextCase{"SmbAuditThereButLoggingInAnotherSectionOnly", txSmb,
                 "[global]\n   log level = 1 auth_audit:3 auth_json_audit:3\n   workgroup = W\n\n[share]\n"
                 "   logging = syslog\n",
                 "[global]\n   log level = 1 auth_audit:3 auth_json_audit:3\n   workgroup = W\n   logging = syslog@3 "
                 "file\n\n[share]\n   logging = syslog\n"},
        // The level line an earlier run wrote gains the JSON audit the ban
        // filter reads; an audit set by hand is the operator's.
        TextCase{"SmbOwnEarlierAuditLineGainsTheJSONAudit", txSmb,
                 "[global]\n   log file = /var/log/samba/log.%m\n   log level = 1 auth_audit:3\n"
                 "   logging = syslog@3 file\n",
                 "[global]\n   log file = /var/log/samba/log.%m\n   log level = 1 auth_audit:3 auth_json_audit:3\n"
                 "   logging = syslog@3 file\n"},
        TextCase{"SmbAuditByHandStays", txSmb, "[global]\n\tlog level = 2 auth_audit:5\n   logging = syslog@3 file\n",
                 ""},
        TextCase{"SmbAuditThereNoGlobalParameterYet", txSmb, "[global]\n# auth_audit by hand\n",
                 "[global]\n   logging = syslog@3 file\n# auth_audit by hand\n"},
        // The login snippet's include before the root location.
        TextCase{
            "ModsecIncludeBeforeRoot", txModsecAdmin, "server {\n\tlocation / {\n\t}\n}\n",
            "server {\n    include /etc/nginx/snippets/pelmora-admin-login-modsec.conf;\n\n\tlocation / {\n\t}\n}\n"},
        TextCase{"ModsecNoRootLocation", txModsecAdmin, "server {\n    location /x {\n    }\n}\n", ""},
        TextCase{"ModsecOtherSpacesIncludeIsNoMarker", txModsecAdmin,
                 "    include /etc/nginx/snippets/pelmora-user-login-modsec.conf;\n    location / {\n",
                 "    include /etc/nginx/snippets/pelmora-user-login-modsec.conf;\n"
                 "    include /etc/nginx/snippets/pelmora-admin-login-modsec.conf;\n\n    location / {\n"},
        // The admin site's /_files/.
        TextCase{"AdminFilesBeforeRoot", txAdminFiles, "server {\n    location / {\n    }\n}\n",
                 "server {\n" + txAdminFilesBlock + "    location / {\n    }\n}\n"},
        TextCase{"AdminFilesTabIndentedRootLocation", txAdminFiles, "server {\n\tlocation / {\n\t}\n}\n", ""},
        TextCase{"AdminFilesAlreadyThere", txAdminFiles, "    location /_files/ {\n    }\n    location / {\n", ""},
        // The files-proxy key before local proxy_pass lines, with the lost
        // X-Real-IP and Host given back to each block.
        TextCase{"KeyAdminBlockWithItsOwnHeaders", txKeyAdmin,
                 "    location /a/ {\n        proxy_set_header host $host;\n        proxy_set_header X-Real-IP $x;\n"
                 "        proxy_pass http://127.0.0.1:2302;\n    }\n",
                 "    location /a/ {\n        proxy_set_header host $host;\n        proxy_set_header X-Real-IP $x;\n"
                 "        " +
                     txInc + "        proxy_pass http://127.0.0.1:2302;\n    }\n"},
        TextCase{"KeyUserBlockWithoutHeaders", txKeyUser,
                 "    proxy_set_header Host $host;\n    location /s/ {\n\t\tproxy_pass http://127.0.0.1:2302;\n    }\n",
                 "    proxy_set_header Host $host;\n    location /s/ {\n\t\t" + txInc +
                     "\t\tproxy_set_header X-Pelmora-Space \"\";\n\t\tproxy_set_header X-Real-IP $remote_addr;\n"
                     "\t\tproxy_set_header Host $host;\n\t\tproxy_pass http://127.0.0.1:2302;\n    }\n"},
        TextCase{"KeyIncludeAlreadyBeforeIt", txKeyAdmin,
                 "    location /a/ {\n        " + txInc + "        proxy_pass http://127.0.0.1:1;\n    }\n", ""},
        TextCase{"KeyNonLocalProxyPassClearsIncludeSeen", txKeyAdmin,
                 "    location /a/ {\n        " + txInc +
                     "        proxy_set_header Host $host;\n"
                     "        proxy_set_header X-Real-IP $remote_addr;\n        proxy_pass http://10.0.0.1:80;\n    }\n"
                     "    location /b/ {\n        proxy_set_header Host $host;\n        proxy_set_header X-Real-IP "
                     "$remote_addr;\n"
                     "        proxy_pass http://127.0.0.1:2302/;\n    }\n",
                 "    location /a/ {\n        " + txInc +
                     "        proxy_set_header Host $host;\n"
                     "        proxy_set_header X-Real-IP $remote_addr;\n        proxy_pass http://10.0.0.1:80;\n    }\n"
                     "    location /b/ {\n        proxy_set_header Host $host;\n        proxy_set_header X-Real-IP "
                     "$remote_addr;\n"
                     "        " +
                     txInc + "        proxy_pass http://127.0.0.1:2302/;\n    }\n"},
        TextCase{"KeyNoLocalProxyPass", txKeyUser, "    location / {\n        proxy_pass http://[::1]:2302;\n    }\n",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostTextsModsec, SnippetsInBothForms) {
  EXPECT_EQ(renderLoginModsecSnippet(ModsecPanels[1], true),
            "# managed by pelmora (db migrate): do not edit\n"
            "location ~ ^/(login(/totp)?|impersonate)/?$ {\n"
            "    modsecurity on;\n"
            "    modsecurity_rules_file /etc/nginx/modsecurity_includes.conf;\n"
            "    include fastcgi_params;\n"
            "    fastcgi_pass unix:/run/php/pelmora-user.sock;\n"
            "    fastcgi_param SCRIPT_FILENAME $document_root/index.php;\n"
            "    fastcgi_param SCRIPT_NAME /index.php;\n"
            "    fastcgi_hide_header X-Pelmora-Auth;\n"
            "    fastcgi_read_timeout 60s;\n"
            "}\n");
  EXPECT_EQ(renderLoginModsecSnippet(ModsecPanels[0], false),
            "# managed by pelmora (db migrate): do not edit\n"
            "# ModSecurity is not installed on this server: nothing filters the sign-in page.\n");
  EXPECT_EQ(renderFilesProxySnippet("abc"),
            "# managed by pelmora (db migrate): do not edit; root only, it holds the key of the file service\n"
            "proxy_set_header X-Pelmora-Proxy abc;\n");
}

}  // namespace
}  // namespace pelmora::sysmigrate
