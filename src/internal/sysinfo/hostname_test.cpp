#include "internal/sysinfo/hostname.h"

#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "support/scratch.h"

namespace pelmora::sysinfo {
namespace {

namespace fs = std::filesystem;

// A panel site as the installer writes them: a port-80 block that sends to
// TLS and the TLS block, each naming the domain.
const std::string site =
    "server {\n"
    "    listen 80;\n"
    "    server_name  panel.example www.panel.example ;\n"
    "    return 301 https://$host$request_uri;\n"
    "}\n"
    "server {\n"
    "\tlisten 8443 ssl;\n"
    "\tserver_name panel.example;\n"
    "\t# server_name in a comment is not a directive: commented;\n"
    "\tlocation / { proxy_pass http://127.0.0.1:8080; }\n"
    "}\n";

TEST(PanelHostname, FirstDirectiveOfTheSite) {
  support::Scratch tmp;
  struct Case {
    const char* name;
    std::string content;
    std::string want, err;
  };
  const Case cases[] = {
      {"several blocks: the first one's names, as written", site, "panel.example www.panel.example", ""},
      {"indented by tabs", "server {\n\t\tserver_name\ta.example;\n}\n", "a.example", ""},
      {"no directive", "server {\n    listen 80;\n}\n", "", "no server_name directive found in "},
      {"only inside a line is no directive", "server { server_name x.example; }\n", "",
       "no server_name directive found in "},
      {"no semicolon", "server {\n    server_name x.example\n}\n", "", "no server_name directive found in "},
  };
  for (const auto& c : cases) {
    tmp.put("admin.conf", c.content);
    auto got = currentPanelHostname(tmp.at("admin.conf"));
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err + tmp.at("admin.conf").string()) << c.name;
    }
  }
  EXPECT_EQ(currentPanelHostname(tmp.at("missing.conf")).error().message(),
            "open " + tmp.at("missing.conf").string() + ": no such file or directory");
}

TEST(PanelHostname, ReplaceRewritesEveryDirectiveInPlace) {
  support::Scratch tmp;
  tmp.put("user.conf", site);
  const auto path = tmp.at("user.conf");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  ASSERT_TRUE(replaceServerName(path, "New.Example"));
  EXPECT_EQ(tmp.read("user.conf"),
            "server {\n"
            "    listen 80;\n"
            "    server_name  New.Example;\n"
            "    return 301 https://$host$request_uri;\n"
            "}\n"
            "server {\n"
            "\tlisten 8443 ssl;\n"
            "\tserver_name New.Example;\n"
            "\t# server_name in a comment is not a directive: commented;\n"
            "\tlocation / { proxy_pass http://127.0.0.1:8080; }\n"
            "}\n");
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_ino, before.st_ino);  // written where it stands, not renamed over
  EXPECT_EQ(currentPanelHostname(path).value(), "New.Example");

  // Rewrite text is taken literally.
  ASSERT_TRUE(replaceServerName(path, "a\\1b.example"));
  EXPECT_EQ(currentPanelHostname(path).value(), "a\\1b.example");

  tmp.put("api.conf", "server {\n    listen 80;\n}\n");
  auto none = replaceServerName(tmp.at("api.conf"), "new.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no server_name directive found");
  EXPECT_EQ(tmp.read("api.conf"), "server {\n    listen 80;\n}\n");
  EXPECT_EQ(replaceServerName(tmp.at("missing.conf"), "new.example").error().message(),
            "open " + tmp.at("missing.conf").string() + ": no such file or directory");
}

TEST(ACMECert, OnlyALinkIntoCertbotsLiveFolder) {
  support::Scratch tmp;
  const auto cert = tmp.at("tls/cert.pem");
  fs::create_directories(cert.parent_path());
  EXPECT_EQ(isACMECert(cert).value(), false);  // absent

  tmp.put("tls/cert.pem", "-----BEGIN CERTIFICATE-----\n");
  EXPECT_EQ(isACMECert(cert).value(), false);  // a file

  fs::remove(cert);
  // The link is judged by its stored target; a dangling one still counts.
  fs::create_symlink("/etc/letsencrypt/live/panel.example/fullchain.pem", cert);
  EXPECT_EQ(isACMECert(cert).value(), true);

  fs::remove(cert);
  tmp.put("elsewhere.pem", "x");
  fs::create_symlink(tmp.at("elsewhere.pem"), cert);
  EXPECT_EQ(isACMECert(cert).value(), false);

  fs::remove(cert);
  fs::create_symlink("/etc/letsencrypt/archive/panel.example/cert1.pem", cert);
  EXPECT_EQ(isACMECert(cert).value(), false);

  // A path through a file is neither absent nor a link: an error.
  EXPECT_FALSE(isACMECert(tmp.at("elsewhere.pem/cert.pem")));
}

}  // namespace
}  // namespace pelmora::sysinfo
