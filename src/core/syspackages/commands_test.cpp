/*
 * Checks the reports' exact items, texts, commands and errors against a FakeRunner that answers in
 * place of the real programs. Each test scripts its own fakes, so no state passes between them.
 * Several give a general answer for a program and then fuller command lines with their own, and
 * rely on the fuller one being used. The helpers items and appOf flatten a report or an error into
 * something easy to compare.
 */
#include "core/syspackages/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json/value.h"
#include "support/fakes/fake_runner.h"

namespace pelmora::syspackages {
namespace {

using runner::exited;
using runner::FakeRunner;

// One JSON object per line, each ended by a newline. The keys come out in alphabetical order, not
// in the order the report code lists them, so expected strings must be written that way.
std::string items(const pelmora::Report& r) {
  std::string s;
  for (const auto& v : r.items) s += json::CompactItem(v.as<json::Fields>()) + "\n";
  return s;
}

// A success or an error without an AppError gives a default one, so a wrong outcome shows up as a
// failed comparison and not as a read of an error that is not there.
AppError appOf(const Result<pelmora::Report>& r) {
  if (r || !r.error().app()) return {};
  return *r.error().app();
}

// systemctl's answer per unit; a unit not named is answered as this machine
// answers without systemd.
TEST(ServerServicesReport, ShowsTheInstalledUnitsInTheirOrder) {
  FakeRunner fake;
  fake.on({"systemctl"}, exited(1, "", "System has not been booted with systemd as init system (PID 1).\n"));
  auto unit = [&](const std::string& name, runner::Output answer) {
    fake.on({"systemctl", "show", "-p", "LoadState,ActiveState", name + ".service"}, std::move(answer));
  };
  unit("nginx", exited(0, "LoadState=loaded\nActiveState=active\n"));
  // The two keys are swapped here to show that their order does not matter.
  unit("pelmora-broker", exited(0, "ActiveState=inactive\nLoadState=loaded\n"));
  unit("pelmora-gateway", exited(3, "  LoadState=loaded  \nActiveState=failed\n"));  // read despite the failure
  // This unit and the next are both dropped, one for "not-found" and one for its empty load state.
  unit("mariadb", exited(0, "LoadState=not-found\nActiveState=inactive\n"));
  unit("ssh", exited(0, "LoadState=\nActiveState=active\n"));              // an empty load state
  unit("smbd", exited(0, "LoadState=loaded\nActiveState=activating\nActiveState=active\n"));  // the later counts
  unit("fail2ban", exited(0, "LoadState=masked\nActiveState=inactive\n"));
  // A line without '=' is ignored, and with no ActiveState line the unit is still listed, with an
  // empty state.
  unit("clamav-daemon", exited(0, "garbage\nLoadState=loaded\n"));

  const pelmora::Report rep = ServicesReport(fake);
  // Six of the eight units scripted above remain; the other four of the table got the general
  // answer, whose standard output is empty.
  EXPECT_EQ(items(rep),
            R"js({"active":true,"label":"Nginx","name":"nginx","state":"active"}
{"active":false,"label":"Broker","name":"pelmora-broker","state":"inactive"}
{"active":false,"label":"Gateway (WebDAV, S3, FTPS)","name":"pelmora-gateway","state":"failed"}
{"active":true,"label":"Samba (SMB)","name":"smbd","state":"active"}
{"active":false,"label":"Fail2ban","name":"fail2ban","state":"inactive"}
{"active":false,"label":"ClamAV","name":"clamav-daemon","state":""}
)js");
  EXPECT_EQ(rep.text, "");
  // Units left out of the report are asked about as well, hence twelve calls.
  ASSERT_EQ(fake.calls().size(), 12u);
  EXPECT_EQ(fake.calls()[11].argv,
            (std::vector<std::string>{"systemctl", "show", "-p", "LoadState,ActiveState", "clamav-daemon.service"}));

  // Here systemctl cannot be started at all, so parseShow gets an empty text for each unit.
  FakeRunner none;
  none.missing("systemctl");
  EXPECT_TRUE(ServicesReport(none).items.empty());
}

TEST(ServerPackagesReport, OneLinePerPackageWithTheCandidateWhenUpgradable) {
  FakeRunner fake;
  fake.on({"dpkg-query"}, exited(1));
  fake.on({"dpkg-query", "-W", "-f=${binary:Package}|${db:Status-Abbrev}|${Version}\n", "nginx"},
          exited(0, "nginx|ii |1.22.1-9\n"));
  // The ":amd64" is cut off before the name is reported, which is why apt-cache is asked for plain
  // "libc6" below.
  fake.on({"dpkg-query", "-W", "-f=${binary:Package}|${db:Status-Abbrev}|${Version}\n", "libc6"},
          exited(0, "libc6:amd64|ii |2.36-9\n"));
  // One run names both packages, in the order their patterns stand in systemPackagesShown.
  fake.on({"apt-cache", "policy", "nginx", "libc6"},
          exited(0, "nginx:\n  Candidate: 1.22.1-9\nlibc6:\n  Candidate: 2.36-10\n"));
  const pelmora::Report rep = PackagesReport(fake);
  EXPECT_EQ(items(rep), R"({"candidate":"1.22.1-9","installed":"1.22.1-9","name":"nginx","upgradable":false}
{"candidate":"2.36-10","installed":"2.36-9","name":"libc6","upgradable":true}
)");
  EXPECT_EQ(rep.text, "nginx\t1.22.1-9\nlibc6\t2.36-9 -> 2.36-10");
  // Report skips a bad pattern without running dpkg-query, so equal counts also show that every
  // watched pattern is well formed.
  EXPECT_EQ(fake.callsTo("dpkg-query").size(), systemPackagesShown.size());

  // With every command failing and printing nothing, the report is empty but is still a report,
  // not an error.
  FakeRunner nothing;
  nothing.otherwise(exited(1));
  const pelmora::Report empty = PackagesReport(nothing);
  EXPECT_TRUE(empty.items.empty());
  EXPECT_EQ(empty.text, "");
}

TEST(ServerAptUpdateReport, RefreshedOrItsFailure) {
  FakeRunner fine;
  fine.on({"apt-get", "update", "-q"}, exited(0));
  auto done = AptUpdateReport(fine);
  ASSERT_TRUE(done);
  // Success carries one item without fields, not an empty list.
  EXPECT_EQ(items(*done), "{}\n");
  EXPECT_EQ(done->text, "APT package index refreshed");

  FakeRunner locked;
  // The expected message below joins the command, its exit status and its error output, without
  // the final newline.
  locked.on({"apt-get"}, exited(100, "", "E: Could not get lock /var/lib/apt/lists/lock\n"));
  auto refused = AptUpdateReport(locked);
  EXPECT_EQ(appOf(refused).code, "system_error");
  EXPECT_EQ(appOf(refused).key, "apt_update_failed");
  EXPECT_EQ(appOf(refused).msg, "apt-get update: exit status 100: E: Could not get lock /var/lib/apt/lists/lock");
}

// The transient unit is collected whatever its end: a failed reboot unit
// left loaded under its name would refuse every later reboot.
TEST(ServerRebootReport, SchedulesACollectedUnitFiveSecondsAhead) {
  FakeRunner fake;
  fake.on({"systemd-run"}, exited(0, "", "Running timer as unit: pelmora-reboot.timer\n"));
  auto r = RebootReport(fake);
  ASSERT_TRUE(r);
  EXPECT_EQ(items(*r), "{\"rebooting_in_seconds\":5}\n");
  EXPECT_EQ(r->text, "the server reboots in 5 seconds");
  ASSERT_EQ(fake.calls().size(), 1u);
  EXPECT_EQ(fake.calls()[0].argv, (std::vector<std::string>{"systemd-run", "--unit=pelmora-reboot", "--on-active=5s",
                                                            "--collect", "systemctl", "reboot"}));

  // `answer` is a Result so that one table can hold both runs that ended badly and a program that
  // never started.
  struct Case {
    const char* name;
    Result<runner::Output> answer;
    const char* msg;
  };
  // The first answer has a newline at both ends to show that the output is trimmed; the second
  // prints nothing, so its message is empty.
  const Case cases[] = {
      {"refused", exited(1, "", "\nFailed to start transient timer unit: Unit pelmora-reboot.timer already exists.\n"),
       "Failed to start transient timer unit: Unit pelmora-reboot.timer already exists."},
      {"silent", exited(1), ""},
      {"not installed", fail("exec: \"systemd-run\": executable file not found in $PATH"),
       "exec: \"systemd-run\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    FakeRunner failing;
    // A handler can return the whole Result, a failed start included. It holds `c` by reference,
    // which is fine because `cases` outlives the call.
    failing.on({"systemd-run"}, FakeRunner::Handler([&](const runner::Cmd&) { return c.answer; }));
    auto refused = RebootReport(failing);
    EXPECT_EQ(appOf(refused).code, "system_error") << c.name;
    EXPECT_EQ(appOf(refused).key, "reboot_failed") << c.name;
    EXPECT_EQ(appOf(refused).msg, c.msg) << c.name;
  }
}

}  // namespace
}  // namespace pelmora::syspackages
