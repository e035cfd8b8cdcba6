/*
 * Checks the readers that turn /proc-style files, tool output and address lists into host facts,
 * and Collect, which runs them in a fixed order. Fixture files go into a Scratch folder, a reader
 * gets the path, and its value or exact error text is compared. Commands are answered by a
 * FakeRunner and the wait between two CPU readings is a callback, so neither depends on the
 * machine. Disk usage, core count and server time do come from the machine and are checked only by
 * bounds or form. The last test passes everything to Collect through one Sources, then breaks one
 * input at a time.
 */
#include "internal/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "core/netutil/ip.h"
#include "support/fakes/fake_runner.h"
#include "support/scratch.h"

namespace pelmora::sysinfo {
namespace {

using runner::exited;
using runner::FakeRunner;

// Dereferences the parse result without a check, so the argument must be a valid address literal.
netutil::IP ip(const char* s) { return *netutil::ParseIP(s); }

// List order decides: each function returns the first address of its own family that it does not
// skip, as text, or an empty string when none is left.
TEST(PrimaryAddress, PicksTheFirstUsableOfEachFamily) {
  struct Case {
    const char* name;
    std::vector<const char*> addrs;
    std::string v4, v6;
  };
  const Case cases[] = {
      {"none", {}, "", ""},
      {"loopback only", {"127.0.0.1", "::1"}, "", ""},
      {"link-local IPv4 counts, link-local IPv6 does not",
       {"127.0.0.1", "::1", "169.254.10.20", "fe80::5"},
       "169.254.10.20",
       ""},
      {"kernel order decides", {"10.0.0.5", "192.0.2.7", "fe80::1", "2001:db8::7", "2001:db8::8"}, "10.0.0.5",
       "2001:db8::7"},
      {"mapped address is IPv4", {"::ffff:198.51.100.4", "2001:db8::1"}, "198.51.100.4", "2001:db8::1"},
      {"loopback of the other block skipped", {"127.8.8.8", "fd00::2"}, "", "fd00::2"},
      {"canonical IPv6 text", {"2001:0db8:0000:0000:0000:0000:0000:0007"}, "", "2001:db8::7"},
  };
  for (const auto& c : cases) {
    std::vector<netutil::IP> list;
    for (const char* a : c.addrs) list.push_back(ip(a));
    EXPECT_EQ(primaryIP(list), c.v4) << c.name;
    EXPECT_EQ(primaryIPv6(list), c.v6) << c.name;
  }
}

TEST(HostFacts, PrettyNameAndCPUModel) {
  support::Scratch tmp;
  struct Case {
    const char* content;
    std::string os;
  };
  // The key has to start the line, so the indented one is not found. Quotes are stripped from both
  // ends even when doubled, a last line without a newline still counts, and the first of two
  // matches wins.
  const Case os[] = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Plain name\n", "Plain name"},
      {"PRETTY_NAME=\"\"quoted twice\"\"", "quoted twice"},
      {"NAME=Debian\n", ""},
      {" PRETTY_NAME=\"indented\"\n", ""},
      {"PRETTY_NAME=first\nPRETTY_NAME=second\n", "first"},
  };
  for (const auto& c : os) {
    tmp.put("os-release", c.content);
    EXPECT_EQ(osPrettyName(tmp.at("os-release")), c.os) << c.content;
  }
  // A file that cannot be opened gives an empty string rather than an error, so callers cannot
  // tell it from a file without the key.
  EXPECT_EQ(osPrettyName(tmp.at("missing")), "");
  // A line past the scanner's 64 KiB ends the file there.
  tmp.put("os-release", "ID=x\n" + std::string(70000, 'x') + "\nPRETTY_NAME=after\n");
  EXPECT_EQ(osPrettyName(tmp.at("os-release")), "");

  // The value of the first "model name" is taken and trimmed of the blanks around it; the second
  // processor's "other" must not replace it.
  tmp.put("cpuinfo", "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t:  AMD EPYC 7B13 \nprocessor\t: 1\n"
                     "model name\t: other\n");
  EXPECT_EQ(cpuModel(tmp.at("cpuinfo")), "AMD EPYC 7B13");
  tmp.put("cpuinfo", "processor\t: 0\nFeatures\t: fp asimd\n");
  EXPECT_EQ(cpuModel(tmp.at("cpuinfo")), "");
  EXPECT_EQ(cpuModel(tmp.at("missing")), "");
}

// systemd-detect-virt exits nonzero when it finds no virtualization but still prints "none", so
// platform has to use the output without looking at the status.
TEST(HostFacts, PlatformIsTheToolsWordWhateverItsStatus) {
  FakeRunner bare;
  bare.on({"systemd-detect-virt"}, exited(1, "none\n"));
  EXPECT_EQ(platform(bare), "none");
  FakeRunner vm;
  vm.on({"systemd-detect-virt"}, exited(0, "  docker\n"));
  EXPECT_EQ(platform(vm), "docker");
  // Output that is blank once trimmed counts as no answer and gives the same "unknown" as a tool
  // that is not installed.
  FakeRunner silent;
  silent.on({"systemd-detect-virt"}, exited(0, "\n"));
  EXPECT_EQ(platform(silent), "unknown");
  FakeRunner none;
  none.missing("systemd-detect-virt");
  EXPECT_EQ(platform(none), "unknown");
}

TEST(ProcFacts, UptimeAndLoad) {
  support::Scratch tmp;
  tmp.put("uptime", "5376.93 40000.10\n");
  // The fraction is cut off, not rounded: 5376.93 gives 5376.
  EXPECT_EQ(uptimeSeconds(tmp.at("uptime")).value(), 5376);
  // Blank content has no first field to parse, so the error quotes the whole content with its
  // newline escaped; a field that is there but is no number gives the parse error instead.
  tmp.put("uptime", "  \n");
  EXPECT_EQ(uptimeSeconds(tmp.at("uptime")).error().message(), "unexpected /proc/uptime content: \"  \\n\"");
  tmp.put("uptime", "abc 1\n");
  EXPECT_EQ(uptimeSeconds(tmp.at("uptime")).error().message(), "strconv.ParseFloat: parsing \"abc\": invalid syntax");

  // Only the first three fields are parsed; "2/345" is no number and must not cause an error.
  tmp.put("loadavg", "0.25 1.50 16.17 2/345 6789\n");
  auto load = loadAverage(tmp.at("loadavg"));
  ASSERT_TRUE(load) << load.error().message();
  EXPECT_DOUBLE_EQ(load->one, 0.25);
  EXPECT_DOUBLE_EQ(load->five, 1.5);
  EXPECT_DOUBLE_EQ(load->fifteen, 16.17);
  tmp.put("loadavg", "0.25 1.50\n");
  EXPECT_EQ(loadAverage(tmp.at("loadavg")).error().message(), "unexpected /proc/loadavg content: \"0.25 1.50\\n\"");
  // Three fields pass the count check that "0.25 1.50" failed, so here the second field's parse
  // error is reported.
  tmp.put("loadavg", "0.25 x 1\n");
  EXPECT_EQ(loadAverage(tmp.at("loadavg")).error().message(), "strconv.ParseFloat: parsing \"x\": invalid syntax");
  EXPECT_EQ(loadAverage(tmp.at("missing")).error().message(),
            "open " + tmp.at("missing").string() + ": no such file or directory");
}

TEST(ProcFacts, CPUStatTakesTheAggregateLine) {
  support::Scratch tmp;
  struct Case {
    const char* name;
    std::string content;
    // Without a value the reading must fail, with err as its whole message.
    std::optional<cpuStat> want;
    std::string err;
  };
  // The total is the sum of the columns and idle is the fourth alone: 10+20+30+400+50+6+7 = 523,
  // with the 50 after idle not counted as idle. A "cpu" line with too few fields is passed over
  // and the search goes on, while a bad number in a long enough line ends it with an error. The
  // value in the last case is above the 64-bit maximum of 18446744073709551615.
  const Case cases[] = {
      {"aggregate line", "cpu  10 20 30 400 50 6 7 0 0 0\ncpu0 1 2 3 4 5 6 7 0 0 0\n", cpuStat{.idle = 400, .total = 523},
       ""},
      {"per-CPU lines only", "cpu0 1 2 3 4 5\nintr 1 2\n", std::nullopt, "no \"cpu \" line found in /proc/stat"},
      {"too few fields skipped", "cpu 1 2 3\ncpu 1 2 3 4 5\n", cpuStat{.idle = 4, .total = 15}, ""},
      {"empty file", "", std::nullopt, "no \"cpu \" line found in /proc/stat"},
      {"bad number", "cpu 1 2 x 4 5\n", std::nullopt, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"negative number", "cpu 1 2 -3 4 5\n", std::nullopt, "strconv.ParseUint: parsing \"-3\": invalid syntax"},
      {"too big", "cpu 1 2 3 99999999999999999999 5\n", std::nullopt,
       "strconv.ParseUint: parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    tmp.put("stat", c.content);
    auto got = readCPUStat(tmp.at("stat"));
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->idle, c.want->idle) << c.name;
      EXPECT_EQ(got->total, c.want->total) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
}

TEST(ProcFacts, BusyShareBetweenReadings) {
  // Equal totals leave nothing to divide by, so the share is defined as 0.
  EXPECT_DOUBLE_EQ(busyPercent({.idle = 400, .total = 1000}, {.idle = 400, .total = 1000}), 0);
  // The total grew by 100 and idle by 75, so 25 of 100 ticks were busy.
  EXPECT_DOUBLE_EQ(busyPercent({.idle = 400, .total = 1000}, {.idle = 475, .total = 1100}), 25);
  EXPECT_DOUBLE_EQ(busyPercent({.idle = 400, .total = 1000}, {.idle = 400, .total = 1100}), 100);
  // A counter that went back never gives a share outside 0..100.
  EXPECT_DOUBLE_EQ(busyPercent({.idle = 400, .total = 1000}, {.idle = 10, .total = 500}), 0);
  // Idle fell by 100 while the total rose by 100, which unclamped would be 200 percent.
  EXPECT_DOUBLE_EQ(busyPercent({.idle = 400, .total = 1000}, {.idle = 300, .total = 1100}), 100);

  support::Scratch tmp;
  tmp.put("stat", "cpu 1 2 3 4 5\n");
  int slept = 0;
  // The callback runs between the two readings, so whatever it writes to the file is what the
  // second reading sees. The same numbers again must give 0.
  auto same = cpuPercent(tmp.at("stat"), [&](std::chrono::milliseconds d) {
    slept = static_cast<int>(d.count());
    tmp.put("stat", "cpu 1 2 3 4 5\n");
  });
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, 0);
  EXPECT_EQ(slept, 250);
  // The total goes from 15 to 115 and idle from 4 to 54, so 50 of 100 ticks were busy.
  auto busy = cpuPercent(tmp.at("stat"), [&](std::chrono::milliseconds) { tmp.put("stat", "cpu 51 2 3 54 5\n"); });
  ASSERT_TRUE(busy);
  EXPECT_DOUBLE_EQ(*busy, 50);
  // The first reading succeeds and only the second fails; its error must come through unchanged.
  auto gone = cpuPercent(tmp.at("stat"), [&](std::chrono::milliseconds) { tmp.put("stat", "intr 1\n"); });
  EXPECT_EQ(gone.error().message(), "no \"cpu \" line found in /proc/stat");
}

TEST(ProcFacts, MemoryUsage) {
  support::Scratch tmp;
  struct Case {
    const char* name;
    std::string content;
    uint64_t total, used;
    std::string err;
  };
  // Values are in units of 1024 bytes: (1000 - 250) * 1024 = 768000 used. Available memory above
  // the total gives 0 used, where an unsigned subtraction would wrap. Without MemAvailable all
  // memory counts as used, even if MemFree is there, and a file with neither key is a success with
  // zeros.
  const Case cases[] = {
      {"both", "MemTotal:       1000 kB\nMemFree:  100 kB\nMemAvailable:    250 kB\n", 1024000, 768000, ""},
      {"available above total", "MemTotal: 1000 kB\nMemAvailable: 4000 kB\n", 1024000, 0, ""},
      {"no MemAvailable", "MemTotal: 1000 kB\nMemFree: 10 kB\n", 1024000, 1024000, ""},
      {"nothing known", "Buffers: 5 kB\n", 0, 0, ""},
      {"key alone is skipped", "MemTotal:\nMemTotal: 2 kB\n", 2048, 2048, ""},
      {"bad value", "MemTotal: lots kB\n", 0, 0, "strconv.ParseUint: parsing \"lots\": invalid syntax"},
  };
  for (const auto& c : cases) {
    tmp.put("meminfo", c.content);
    auto got = memoryUsage(tmp.at("meminfo"));
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->total, c.total) << c.name;
      EXPECT_EQ(got->used, c.used) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    }
  }
}

TEST(ProcFacts, DiskUsageOfAFolder) {
  support::Scratch tmp;
  // The figures are those of the real filesystem under the scratch folder, so only their relation
  // can be checked.
  auto got = diskUsage(tmp.root());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_GT(got->total, 0u);
  EXPECT_LE(got->used, got->total);
  EXPECT_EQ(diskUsage(tmp.at("missing")).error().message(),
            "statfs " + tmp.at("missing").string() + ": no such file or directory");
}

// Collect over fixtures: each failing step names itself and stops the
// collection; what came before it is kept.
TEST(HostSnapshot, StepsInOrderAndTheFailingOneNamed) {
  support::Scratch tmp;
  tmp.put("os-release", "PRETTY_NAME=\"Test OS 1\"\n");
  tmp.put("cpuinfo", "model name : Test CPU\n");
  tmp.put("uptime", "12.9 1\n");
  tmp.put("loadavg", "1.5 2.5 3.5 1/1 1\n");
  tmp.put("stat", "cpu 1 2 3 4 5\n");
  tmp.put("meminfo", "MemTotal: 4 kB\nMemAvailable: 1 kB\n");
  FakeRunner fake;
  fake.on({"systemd-detect-virt"}, exited(0, "kvm\n"));
  fake.on({"uname", "-r"}, exited(0, "6.1.0-test\n"));
  // Prints a plausible name but fails: for uname a nonzero status discards the output, unlike for
  // systemd-detect-virt.
  fake.on({"uname", "-m"}, exited(1, "x86_64\n"));
  // The runner is held by pointer, so the copies of src made below share this fake. The empty
  // sleep leaves the stat file alone, which makes the CPU share 0.
  Sources src{.osRelease = tmp.at("os-release"),
              .cpuinfo = tmp.at("cpuinfo"),
              .uptime = tmp.at("uptime"),
              .loadavg = tmp.at("loadavg"),
              .stat = tmp.at("stat"),
              .meminfo = tmp.at("meminfo"),
              .root = tmp.root(),
              .run = &fake,
              .addresses = [] { return std::vector<netutil::IP>{ip("127.0.0.1"), ip("192.0.2.9"), ip("2001:db8::9")}; },
              .sleep = [](std::chrono::milliseconds) {}};
  Info info;
  ASSERT_TRUE(Collect(info, src));
  EXPECT_EQ(info.IP, "192.0.2.9");
  EXPECT_EQ(info.IPv6, "2001:db8::9");
  EXPECT_EQ(info.OS, "Test OS 1");
  EXPECT_EQ(info.Platform, "kvm");
  EXPECT_EQ(info.CPUModel, "Test CPU");
  EXPECT_GE(info.CPUCores, 1);
  EXPECT_EQ(info.Kernel, "6.1.0-test");
  EXPECT_EQ(info.Architecture, "");  // its run failed
  EXPECT_EQ(info.UptimeSeconds, 12);
  EXPECT_DOUBLE_EQ(info.LoadAvg15, 3.5);
  EXPECT_EQ(info.CPUPercent, 0);
  EXPECT_EQ(info.MemTotalBytes, 4096u);
  // (4 - 1) * 1024 = 3072.
  EXPECT_EQ(info.MemUsedBytes, 3072u);
  EXPECT_GT(info.DiskTotalBytes, 0u);
  EXPECT_TRUE(RE2::FullMatch(info.ServerTime, R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+)")) << info.ServerTime;

  // Names the file to spoil and its new content; prefix is compared with the whole error message,
  // not just its start.
  struct Failing {
    const char* file;
    const char* content;
    std::string prefix;
  };
  const Failing steps[] = {
      {"uptime", "", "reading uptime: unexpected /proc/uptime content: \"\""},
      {"loadavg", "1 2", "reading load average: unexpected /proc/loadavg content: \"1 2\""},
      {"stat", "cpu0 1 2 3 4 5\n", "reading CPU usage: no \"cpu \" line found in /proc/stat"},
      {"meminfo", "MemTotal: x kB\n", "reading memory usage: strconv.ParseUint: parsing \"x\": invalid syntax"},
  };
  for (const auto& s : steps) {
    // Each round starts from good copies of the four files and spoils one, so no failure carries
    // over to the next round.
    support::Scratch again;
    for (const char* f : {"uptime", "loadavg", "stat", "meminfo"}) again.put(f, tmp.read(f));
    again.put(s.file, s.content);
    Sources bad = src;
    bad.uptime = again.at("uptime");
    bad.loadavg = again.at("loadavg");
    bad.stat = again.at("stat");
    bad.meminfo = again.at("meminfo");
    Info partial;
    auto r = Collect(partial, bad);
    ASSERT_FALSE(r) << s.file;
    EXPECT_EQ(r.error().message(), s.prefix);
    EXPECT_EQ(partial.OS, "Test OS 1") << s.file;
    // Memory is read after uptime, load and CPU, so its total is still zero whichever of the four
    // steps fails.
    EXPECT_EQ(partial.MemTotalBytes, 0u) << s.file;
  }
  // Disk usage comes after memory, so when it fails the memory total is already filled in.
  Sources noRoot = src;
  noRoot.root = tmp.at("gone");
  Info partial;
  auto r = Collect(partial, noRoot);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reading disk usage: statfs " + tmp.at("gone").string() + ": no such file or directory");
  EXPECT_EQ(partial.MemTotalBytes, 4096u);
}

}  // namespace
}  // namespace pelmora::sysinfo
