#include "internal/gateway/ftp/verbs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora::gateway::ftp {
namespace {

struct Row {
  std::string verb;
  bool loggedIn;
  bool protP;
  bool dataReady;
  int code;  // 0: the handler runs
  std::string text;
};

// The reply a verb meets before its handler runs, in the dialogue's order
// (its path, between the two checks, taken to resolve); nothing when the
// handler runs.
std::optional<Reply> admission(const std::string& verb, bool loggedIn, bool protP, bool dataReady) {
  const Needs* n = needsOf(verb);
  if (auto r = entryRefusal(n, loggedIn, protP)) return r;
  return dataRefusal(*n, dataReady);
}

constexpr int kRuns = 0;
const std::string kLogIn = "Please log in with USER and PASS";
const std::string kProt = "Send PROT P before opening a data connection";
const std::string kPasv = "Use PASV or EPSV first";

TEST(FtpVerbs, EachVerbMeetsItsNeedsInTheDialoguesOrder) {
  const std::vector<Row> rows = {
      // answered before the login, whatever the state
      {"SYST", false, false, false, kRuns, ""},
      {"FEAT", false, false, false, kRuns, ""},
      {"AUTH", false, false, false, kRuns, ""},
      {"PBSZ", false, false, false, kRuns, ""},
      {"PROT", false, false, false, kRuns, ""},
      {"USER", false, false, false, kRuns, ""},
      {"PASS", false, false, false, kRuns, ""},
      {"OPTS", true, true, true, kRuns, ""},
      // a login first; a verb the server lacks reads alike until then
      {"PWD", false, true, true, 530, kLogIn},
      {"XCWD", false, false, false, 530, kLogIn},
      {"RNTO", false, false, false, 530, kLogIn},
      {"RETR", false, true, true, 530, kLogIn},
      {"PASV", false, true, false, 530, kLogIn},
      {"SITE", false, false, false, 530, kLogIn},
      {"SITE", true, true, true, 502, "Command not implemented"},
      {"PWD", true, false, false, kRuns, ""},
      {"REST", true, false, false, kRuns, ""},
      {"PORT", true, false, false, kRuns, ""},
      // a passive listener needs PROT P, before anything else of it
      {"PASV", true, false, false, 522, kProt},
      {"EPSV", true, false, true, 522, kProt},
      {"EPSV", true, true, false, kRuns, ""},
      // transfers need the listener; PROT P itself they leave to PASV
      {"RETR", true, true, false, 425, kPasv},
      {"STOR", true, false, false, 425, kPasv},
      {"APPE", true, true, false, 425, kPasv},
      {"LIST", true, true, false, 425, kPasv},
      {"NLST", true, true, false, 425, kPasv},
      {"MLSD", true, true, false, 425, kPasv},
      {"RETR", true, false, true, kRuns, ""},
      {"MLSD", true, true, true, kRuns, ""},
      // single answers need none
      {"MLST", true, false, false, kRuns, ""},
      {"SIZE", true, false, false, kRuns, ""},
      {"ABOR", true, false, false, kRuns, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.verb + (r.loggedIn ? " logged in" : "") + (r.protP ? " PROT P" : "") +
                 (r.dataReady ? " PASV" : ""));
    auto got = admission(r.verb, r.loggedIn, r.protP, r.dataReady);
    if (r.code == kRuns) {
      EXPECT_FALSE(got.has_value()) << got->code << " " << got->text;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->code, r.code);
    EXPECT_EQ(got->text, r.text);
  }
}

// How each verb's argument reaches its handler, and which take the REST
// offset: a RETR after a refused one must not resume at the old offset.
TEST(FtpVerbs, ArgumentsAndRestOffsets) {
  struct ArgRow {
    std::string verb;
    Arg arg;
    bool rest;
  };
  const std::vector<ArgRow> rows = {
      {"CWD", Arg::Path, false},   {"MKD", Arg::Path, false},          {"RMD", Arg::Path, false},
      {"DELE", Arg::Path, false},  {"RNFR", Arg::Path, false},         {"SIZE", Arg::Path, false},
      {"MDTM", Arg::Path, false},  {"RETR", Arg::Path, true},          {"STOR", Arg::Path, true},
      {"APPE", Arg::Path, true},   {"LIST", Arg::ListPath, false},     {"NLST", Arg::ListPath, false},
      {"MLSD", Arg::ListPath, false}, {"MLST", Arg::OptionalPath, false}, {"RNTO", Arg::Text, false},
      {"REST", Arg::Text, false},  {"USER", Arg::Text, false},
  };
  for (const ArgRow& r : rows) {
    const Needs* n = needsOf(r.verb);
    ASSERT_NE(n, nullptr) << r.verb;
    EXPECT_EQ(n->arg, r.arg) << r.verb;
    EXPECT_EQ(n->rest, r.rest) << r.verb;
  }
  // Every feature FEAT names is a verb of the table.
  for (const char* v : {"AUTH", "PBSZ", "PROT", "OPTS", "EPSV", "SIZE", "MDTM", "REST", "MLST", "MLSD"})
    EXPECT_NE(needsOf(v), nullptr) << v;
  EXPECT_EQ(needsOf("pwd"), nullptr) << "the table holds upper-case verbs";
}

}  // namespace
}  // namespace pelmora::gateway::ftp
