// The `webhook` commands: destinations of notification events and their
// delivery queue (internal/webhook).
#include <string>
#include <utility>

#include "cmd/command.h"
#include "cmd/helpers.h"
#include "cmd/output.h"
#include "internal/webhook/commands.h"

namespace pelmora::cmd {

namespace {

// create and update bind the same values; enable, disable, delete and
// deliveries share one --id, update has its own.
struct {
  // Bound by destinationFlags for both commands. The header names are flags, while the header
  // values have no field here: headersStdin only says that they are to be read from standard
  // input.
  std::string name, eventTypes, email, url, httpMethod, header1Key, header2Key;
  bool headersStdin = false;
} destFlags;
// Kept apart from updateID, which only the update command binds and reads.
std::string webhookID;
std::string updateID;

// readLines is passed as a function, so standard input is read only if the webhook code calls it;
// a create without --headers-stdin need not wait for input.
webhook::Env env() {
  return {.open = installedDB,
          .readLines = [](size_t n) { return readStdinLines(n); },
          .secretKey = {}};
}

// For the reports labelled "webhook". The eventTypes and deliveries commands call PrintReport
// themselves because they use labels of their own.
Status print(Result<Report> r) { return PrintReport("webhook", std::move(r)); }

Status runCreate(Command&, const Args&) {
  // Values go over as they stand: a flag left out arrives as its default, which is "POST" for
  // httpMethod and empty for the other texts. The designated initialisers must keep the order in
  // which the fields are declared.
  return print(webhook::Create({.name = destFlags.name,
                                .eventTypes = destFlags.eventTypes,
                                .email = destFlags.email,
                                .url = destFlags.url,
                                .httpMethod = destFlags.httpMethod,
                                .header1Key = destFlags.header1Key,
                                .header2Key = destFlags.header2Key,
                                .headersStdin = destFlags.headersStdin},
                               env()));
}

// Separates a flag left out from one given an empty value, which the string alone cannot do. With
// "--url=" the result for url is an empty string, which clears the field; without the flag it is
// nullopt, which leaves the field as it is.
std::optional<std::string> given(const Command& c, const char* flag, const std::string& value) {
  return c.changed(flag) ? std::optional<std::string>(value) : std::nullopt;
}

// Needs its Command, unlike the other handlers, to ask which flags were given. This matters most
// for httpMethod: its variable holds "POST" even when the flag is left out, and passing that on
// would change a destination set to GET.
Status runUpdate(Command& c, const Args&) {
  return print(webhook::Update({.id = updateID,
                                .name = given(c, "name", destFlags.name),
                                .eventTypes = given(c, "eventTypes", destFlags.eventTypes),
                                .email = given(c, "email", destFlags.email),
                                .url = given(c, "url", destFlags.url),
                                .httpMethod = given(c, "httpMethod", destFlags.httpMethod),
                                .header1Key = given(c, "header1Key", destFlags.header1Key),
                                .header2Key = given(c, "header2Key", destFlags.header2Key),
                                .headersStdin = destFlags.headersStdin},
                               env()));
}

// The returned handler keeps the pointer and not a copy of the text, so action must outlive it.
// The callers pass string literals, which last for the whole run.
Handler setState(const char* action) {
  return [action](Command&, const Args&) { return print(webhook::SetState(webhookID, action, installedDB)); };
}

// Binds the same flags and defaults for create and update; the update argument changes only the
// help wording. The flag names must match those runUpdate passes to given(), or a changed value
// would not be recognised.
void destinationFlags(Command& c, bool update) {
  FlagSet& f = c.flags();
  f.str(&destFlags.name, "name", "", "label");
  f.str(&destFlags.eventTypes, "eventTypes", "",
        update ? "comma-separated event types" : "comma-separated event types to subscribe to");
  f.str(&destFlags.email, "email", "",
        update ? "recipient e-mail address" : "recipient e-mail address (sent through the SMTP relay)");
  f.str(&destFlags.url, "url", "", update ? "HTTP(S) endpoint" : "HTTP(S) endpoint to call");
  f.str(&destFlags.httpMethod, "httpMethod", "POST", update ? "GET or POST" : "GET or POST (with --url)");
  f.str(&destFlags.header1Key, "header1Key", "", update ? "first header name" : "first custom header name");
  f.str(&destFlags.header2Key, "header2Key", "", update ? "second header name" : "second custom header name");
  // The header values are kept out of the flags because arguments are visible in the process list.
  f.boolean(&destFlags.headersStdin, "headers-stdin", false,
            update ? "read the two header values from stdin" : "read the two header values from stdin, one per line");
}

const Registrar reg([](Tree& t) {
  Command& g = t.group("webhook");

  Command& create = g.add({.use = "create",
                           .short_help = "Add a destination for notification events; with --headers-stdin the two "
                                         "header values are read from stdin (one per line)",
                           .run = runCreate});
  destinationFlags(create, false);

  Command& update = g.add({.use = "update",
                           .short_help = "Change a destination: only the flags given change; an empty value (--url=) "
                                         "clears a field; --headers-stdin replaces both header values",
                           .run = runUpdate});
  // The id is bound here and not in destinationFlags, because create has no id to take.
  update.flags().str(&updateID, "id", "", "webhook id");
  destinationFlags(update, true);

  struct StateCmd {
    const char* use;
    const char* help;
  };
  // The word in use serves twice: as the name of the subcommand and as the action given to
  // webhook::SetState. Renaming a subcommand here therefore changes the action too.
  for (const StateCmd s : {StateCmd{"enable", "Send events to a destination again"},
                           StateCmd{"disable", "Stop sending events to a destination"},
                           StateCmd{"delete", "Delete a destination and its queue"}}) {
    Command& c = g.add({.use = s.use, .short_help = s.help, .run = setState(s.use)});
    c.flags().str(&webhookID, "id", "", "webhook id");
  }

  g.add({.use = "list",
         .short_help = "List the destinations (never a header value)",
         .run = [](Command&, const Args&) { return print(webhook::List(installedDB)); }});
  g.add({.use = "eventTypes",
         .short_help = "The event types a webhook can subscribe to",
         .run = [](Command&, const Args&) { return PrintReport("event_types", webhook::EventTypes()); }});
  Command& deliveries =
      g.add({.use = "deliveries",
             .short_help = "The latest deliveries of a webhook, with their status and last error",
             .run = [](Command&, const Args&) {
               // Reads the same webhookID as enable, disable and delete, bound to this command's
               // own --id just below.
               return PrintReport("deliveries", webhook::Deliveries(webhookID, installedDB));
             }});
  deliveries.flags().str(&webhookID, "id", "", "webhook id");
  g.add({.use = "deliverPending",
         .short_help = "Send the queued deliveries that are due (run every minute by the panel's scheduled tasks)",
         .run = [](Command&, const Args&) { return print(webhook::RunPending(installedDB)); }});
});

}  // namespace

}  // namespace pelmora::cmd
