// The built executable run inside a namespace holder (ns_holder.h) as an
// operator runs it: its text form, and its JSON envelope checked on the way
// (nothing on standard error, one envelope, the exit status its "success").
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/host/ns_holder.h"
#include "support/process.h"

namespace pelmora::support {

inline ProcessResult pelmoraInside(const NsHolder& ns, std::vector<std::string> args,
                                   const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), PELMORA_BIN);
  return ns.inside(args, "", env);
}

inline nlohmann::json pelmoraJsonInside(const NsHolder& ns, std::vector<std::string> args,
                                        const std::vector<std::string>& env = {}) {
  args.push_back("--output=json");
  ProcessResult r = pelmoraInside(ns, std::move(args), env);
  EXPECT_EQ(r.err, "");
  nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
  EXPECT_EQ(r.status, j.value("success", false) ? 0 : 1) << r.out;
  return j;
}

}  // namespace pelmora::support
