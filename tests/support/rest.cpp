/*
 * Sends one REST call through the curl program and takes the printed answer apart. The call's
 * fields become curl arguments, the authorization goes in on standard input, and the output, heads
 * included because of -i, is split into status, headers and body.
 */
#include "support/rest.h"

#include <sstream>

#include "core/text/ascii.h"
#include "support/process.h"

namespace pelmora::support {

HttpReply restCurl(const RestCall& c) {
  std::vector<std::string> args = {"-sk", "-i", "--globoff"};
  if (c.method == "HEAD") {
    // With -X HEAD curl would wait for a body that never comes; -I expects none.
    args.push_back("-I");
  } else {
    args.insert(args.end(), {"-X", c.method});
  }
  ProcessOptions opts;
  const std::string auth = !c.authorization.empty() ? c.authorization
                           : !c.token.empty()       ? "Bearer " + c.token
                                                    : "";
  if (!auth.empty()) {
    // -K - makes curl read the header from standard input, which keeps the token out of the
    // process list.
    args.insert(args.end(), {"-K", "-"});
    opts.stdinData = "header = \"Authorization: " + auth + "\"\n";
  }
  for (const std::string& h : c.headers) args.insert(args.end(), {"-H", h});
  if (!c.uploadFile.empty()) args.insert(args.end(), {"-T", c.uploadFile});
  if (!c.dataFile.empty()) args.insert(args.end(), {"--data-binary", "@" + c.dataFile});
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  args.push_back("https://127.0.0.1:" + std::to_string(RestPort) + c.target);
  ProcessResult r = runProcess("curl", args, opts);
  HttpReply out;
  out.curlErr = r.startError + r.err;
  std::string_view rest = r.out;
  // Interim answers (100 Continue) come first; the last head is the answer.
  while (true) {
    size_t end = rest.find("\r\n\r\n");
    // No complete head, as when nothing answered: the reply goes back with only curlErr filled in.
    if (end == std::string_view::npos) return out;
    std::string_view head = rest.substr(0, end);
    rest.remove_prefix(end + 4);
    std::istringstream lines{std::string(head)};
    std::string line;
    std::getline(lines, line);
    // "HTTP/1.1 200 OK" or, over HTTP/2, "HTTP/2 200".
    int status = 0;
    if (size_t sp = line.find(' '); sp != std::string::npos) status = std::atoi(line.c_str() + sp + 1);
    // After a "100 Continue" the next round reads the head that follows it.
    if (status >= 100 && status < 200) continue;
    out.status = status;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Names are lower-cased for lookup; a repeated header keeps its last value.
      out.headers[text::lowerASCII(line.substr(0, colon))] = value;
    }
    out.body = std::string(rest);
    return out;
  }
}

}  // namespace pelmora::support
