// What the `webhook` and `smtp` commands do, apart from binding flags and
// printing: each checks its request (nothing is written before every check
// has passed), opens the database through the given opener and returns the
// result items with their message, or the command's failure (an AppError).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/report.h"
#include "internal/config/config.h"
#include "internal/db/opener.h"
#include "internal/webhook/deliver.h"

namespace pelmora::webhook {

// Where a command gets what is not in its flags: the database, the lines of
// standard input (read only at the step that needs them) and the
// installation secret key (read only when a value is sealed or opened).
struct Env {
  db::Opener open{};
  std::function<std::vector<std::string>(size_t)> readLines{};
  std::function<Result<config::Key>()> secretKey{};
};

// The `--eventTypes` text as the JSON array to store: pieces split at ",",
// trimmed, empty and repeated ones skipped, each one of notify::AllTypes.
Result<std::string> webhookEventTypes(std::string_view csv);

// The destination as it will be stored, header values in clear.
Status webhookChannel(std::string_view email, std::string_view url, std::string_view method,
                      std::string_view h1k, std::string_view h1v, std::string_view h2k,
                      std::string_view h2v);

struct CreateRequest {
  std::string name{}, eventTypes{}, email{}, url{}, httpMethod{"POST"}, header1Key{}, header2Key{};
  bool headersStdin = false;
};
Result<Report> Create(const CreateRequest& req, const Env& env);

// Only the flags given on the command line are set.
struct UpdateRequest {
  std::string id{};
  std::optional<std::string> name{}, eventTypes{}, email{}, url{}, httpMethod{}, header1Key{}, header2Key{};
  bool headersStdin = false;
};
Result<Report> Update(const UpdateRequest& req, const Env& env);

// enable, disable or delete (webhookSetState).
Result<Report> SetState(std::string_view id, std::string_view action, const db::Opener& open);
Result<Report> List(const db::Opener& open);
Report EventTypes();
Result<Report> Deliveries(std::string_view id, const db::Opener& open);
Result<Report> RunPending(const db::Opener& open, const Deps& deps = {});

// The relay setting (`smtp get|set`).
Result<Report> SMTPGet(const db::Opener& open);

struct SMTPSetRequest {
  std::string host{};
  int64_t port = 587;
  std::string encryption{"starttls"};
  std::string username{};
  std::string fromAddress{};
  bool passwordStdin = false;
  bool clearPassword = false;
};
Result<Report> SMTPSet(const SMTPSetRequest& req, const Env& env);

}  // namespace pelmora::webhook
