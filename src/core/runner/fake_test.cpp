/*
 * Pins down how the scripted runner chooses an answer and what it records. Each test scripts its
 * own fake by leading argv words, runs commands against it and checks the results. A command that
 * nothing matches must come back as an error, not as an empty success.
 */
#include "support/fakes/fake_runner.h"

#include <gtest/gtest.h>

namespace pelmora::runner {
namespace {

TEST(FakeRunner, AnswersByLongestPrefixAndRecordsEveryCall) {
  FakeRunner fake;
  fake.on({"systemctl"}, exited(1, "", "no systemd"));
  fake.on({"systemctl", "is-active"}, exited(0, "active\n"));
  fake.on({"/usr/sbin/nft"}, exited(0, "by path"));

  // Both systemctl rules match here; the two-word one must win over the one-word one.
  auto active = fake.run({.argv = {"systemctl", "is-active", "nginx"}});
  ASSERT_TRUE(active);
  EXPECT_EQ(active->out, "active\n");
  // A rule given by bare name also matches a program called by its path; "restart" leaves only the
  // one-word rule, hence status 1.
  auto restart = fake.run({.argv = {"/usr/bin/systemctl", "restart", "nginx"}, .stdinData = "secret\n"});
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->status, 1);
  EXPECT_EQ(restart->err, "no systemd");
  EXPECT_TRUE(fake.run({.argv = {"/usr/sbin/nft", "-f", "x"}}));
  // A rule given by path matches only that path.
  EXPECT_FALSE(fake.run({.argv = {"nft", "-f", "x"}}));

  auto calls = fake.calls();
  // The refused nft call counts too: 3 answered + 1 failed.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"/usr/bin/systemctl", "restart", "nginx"}));
  EXPECT_EQ(calls[1].stdinData, "secret\n");
  EXPECT_EQ(fake.callsTo("systemctl").size(), 2u);
  EXPECT_EQ(fake.callsTo(std::vector<std::string>{"systemctl", "restart"}).size(), 1u);
  EXPECT_EQ(fake.argvs().back(), (std::vector<std::string>{"nft", "-f", "x"}));
  fake.clearCalls();
  EXPECT_TRUE(fake.calls().empty());
}

TEST(FakeRunner, OneShotAnswersComeFirstInOrder) {
  FakeRunner fake;
  fake.on({"testparm"}, exited(0, "fine"));
  fake.once({"testparm"}, exited(1, "first"));
  fake.once({"testparm"}, exited(2, "second"));
  EXPECT_EQ(fake.run({.argv = {"testparm", "-s"}})->status, 1);
  EXPECT_EQ(fake.run({.argv = {"testparm", "-s"}})->status, 2);
  // Both one-shots are used up, so the lasting answer takes over and stays however often it is
  // asked.
  EXPECT_EQ(fake.run({.argv = {"testparm", "-s"}})->out, "fine");
  EXPECT_EQ(fake.run({.argv = {"testparm", "-s"}})->out, "fine");
}

TEST(FakeRunner, MissingUnscriptedHandlersAndDefault) {
  FakeRunner fake;
  fake.missing("journalctl");
  fake.on({"cat"}, FakeRunner::Handler([](const Cmd& c) -> Result<Output> { return exited(0, c.stdinData); }));

  auto missing = fake.run({.argv = {"journalctl", "-o", "json"}});
  ASSERT_FALSE(missing);
  // Same text as the real runner gives when the PATH lookup finds nothing.
  EXPECT_EQ(missing.error().message(), "exec: \"journalctl\": executable file not found in $PATH");
  EXPECT_EQ(fake.run({.argv = {"cat"}, .stdinData = "echoed"})->out, "echoed");

  auto unscripted = fake.run({.argv = {"useradd", "-m", "bob"}});
  ASSERT_FALSE(unscripted);
  EXPECT_EQ(unscripted.error().message(), "fake runner: no answer scripted for [useradd -m bob]");

  fake.otherwise(exited(0));
  EXPECT_TRUE(fake.run({.argv = {"useradd", "-m", "bob"}}));
  EXPECT_TRUE(timedOut().timedOut);
  // journalctl, cat and useradd twice: failed runs are recorded as well.
  EXPECT_EQ(fake.calls().size(), 4u);
}

}  // namespace
}  // namespace pelmora::runner
