/*
 * Answers one API request: it checks the request, runs the command as a child of the same
 * executable and returns the child's JSON unchanged. Exec checks size, JSON form, allow-list and
 * arguments before a connection is opened, then the token, and starts the child last. The child
 * runs inside the db::withDB callback, so that call lasts until the child has ended. An envelope
 * whose "success" is false is still an answer and is passed on; Exec's own failures are for
 * requests it refused or children that gave no usable answer.
 */
#include "internal/api/exec.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <nlohmann/json.hpp>

#include "core/file.h"
#include "core/runner/runner.h"
#include "core/secret/secret.h"
#include "core/text/go.h"
#include "internal/api/scope.h"
#include "internal/broker/policy.h"
#include "internal/db/row.h"

namespace pelmora::api {

namespace {

AppError invalidArgs(std::string msg) { return {"validation_error", "invalid_args", std::move(msg)}; }

Result<Request> decodeAPIRequest(std::string_view bytes) {
  const auto notJSON = [] { return fail("validation_error", "invalid_request", "the request is not valid JSON"); };
  // The last argument turns exceptions off: malformed text gives a discarded value, tested on the
  // next line.
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return notJSON();
  Request r;
  // An absent or null key counts as fine and leaves the field empty; a number, list or other type
  // makes the whole request invalid.
  auto text = [&](const char* key, std::string& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (!text("token", r.Token) || !text("command", r.Command) || !text("action", r.Action) ||
      !text("remote_ip", r.RemoteIP))
    return notJSON();
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return notJSON();
    for (const auto& a : *it) {
      if (!a.is_string()) return notJSON();
      r.Args.push_back(a.get<std::string>());
    }
  }
  return r;
}

// Flags only, each "--" and something more: a bare "--" would end the
// child's flags, and the actor, address and output mode appended after the
// request's arguments would become ignored words. --output is the one flag
// the request may not set at all: the answer must stay JSON.
Status checkArgs(const std::vector<std::string>& args) {
  // Exactly MaxArgs arguments still pass.
  if (args.size() > MaxArgs) return fail(invalidArgs("too many arguments"));
  for (const std::string& a : args) {
    // The length 3 is needed: without it the view would end at the NUL and that byte would not be
    // searched for.
    const bool control = a.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
    // The size limit counts the leading "--". The last test is on a prefix, so "--output=text" and
    // "--outputs=1" are both refused.
    if (!a.starts_with("--") || a.size() == 2 || a.size() > MaxArgBytes || control || a.starts_with("--output"))
      return fail(invalidArgs("arguments must be --flag=value strings"));
  }
  return ok();
}

// An envelope of the command frame: a JSON object with a boolean "success".
bool isEnvelope(std::string_view out) {
  // The parsed copy serves the check alone; Exec returns the original bytes, so key order and
  // spacing survive.
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto it = j.find("success");
  return it != j.end() && it->is_boolean();
}

}  // namespace

Result<std::string> runSelf(const std::vector<std::string>& args) {
  char exe[PATH_MAX];
  // readlink writes no terminating NUL, so the string below is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n < 0) return fail("find the running executable: " + errnoText(errno));
  runner::Cmd cmd{.argv = {std::string(exe, static_cast<std::size_t>(n))}, .discardErr = true};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto out = runner::SystemRunner().run(cmd);
  if (!out) return std::unexpected(out.error());
  return std::move(out->out);
}

Result<std::string> authorizeAPIToken(db::Handle& h, std::string_view token, std::string_view command,
                                      std::string_view action) {
  // Answered before hashing, so a missing token has its own code and costs no query.
  if (token.empty()) return fail("unauthorized", "missing_token", "missing API token");
  const std::string digest = secret::Hash(token);
  // The row is found by digest because the plain token is not stored. The server compares the
  // expiry with its own UTC clock; the test is strict, so a token still works in the second it
  // expires, and a NULL expiry gives 0.
  auto row = db::queryRow(h,
                          "SELECT name, scope, expired_at IS NOT NULL AND expired_at < UTC_TIMESTAMP() "
                          "FROM api_tokens WHERE token_hash = ?",
                          {digest});
  if (!row) return fail("db_error", "query_failed", row.error().message());
  // Two layers: the outer result holds a failed query, the inner one is empty when no row matched.
  if (!*row) return fail("unauthorized", "invalid_token", "this API token does not exist or was revoked");
  if ((*row)->str(2) == "1") return fail("unauthorized", "token_expired", "this API token has expired");
  // A stored scope that no longer parses (an entry taken off the list since)
  // grants nothing.
  auto entries = parseAPIScope((*row)->str(1));
  // An unreadable stored scope and one that lacks the command get the same refusal, and both
  // return before last_used_at is set.
  if (!entries || !scopeAllows(*entries, command, action))
    return fail("unauthorized", "command_not_permitted", "this API token is not scoped to allow this command");
  (void)h.exec("UPDATE api_tokens SET last_used_at = UTC_TIMESTAMP() WHERE token_hash = ?", {digest});
  return (*row)->str(0);
}

std::vector<std::string> childArgs(const Request& req, std::string_view tokenName) {
  // Command and action come first, then the request's flags in their given order.
  std::vector<std::string> args{req.Command, req.Action};
  args.insert(args.end(), req.Args.begin(), req.Args.end());
  // A request argument may set --actor or --client-ip too: the broker's
  // frame appends its own later, which win.
  return broker::ChildArgs(std::move(args), "api:" + std::string(tokenName), broker::clientAddress(req.RemoteIP));
}

Result<std::string> Exec(const ExecDeps& d, const Result<std::string>& input) {
  // 65,536 bytes pass and 65,537 do not; the caller reads up to one byte over the limit so that an
  // oversized request shows.
  if (!input || input->size() > MaxRequestBytes)
    return fail("validation_error", "invalid_request", "the request is unreadable or too large");
  auto req = decodeAPIRequest(*input);
  if (!req) return std::unexpected(req.error());
  if (!allowedAction(req->Command, req->Action))
    return fail("not_found", "unknown_command", "unknown command " + text::quote(req->Command));
  if (auto st = checkArgs(req->Args); !st) return std::unexpected(st.error());
  return db::withDB(
      d.open,
      [&](db::Handle& h) -> Result<std::string> {
        auto name = authorizeAPIToken(h, req->Token, req->Command, req->Action);
        if (!name) return std::unexpected(name.error());
        // last_used_at has been updated by now, so a child that fails to run still counts as a use
        // of the token.
        auto out = d.run(childArgs(*req, *name));
        if (!out) return fail("system_error", "api_exec_failed", out.error().message());
        if (!isEnvelope(*out))
          return fail("system_error", "api_exec_failed", "the command returned an unreadable answer");
        return std::move(*out);
      },
      "connection_failed");
}

}  // namespace pelmora::api
