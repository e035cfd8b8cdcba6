/*
 * Turns a RestCall into a curl command line, runs it and parses the printed headers and body into
 * an HttpReply.
 */
#include "support/clients/rest.h"

#include "support/process.h"

namespace pelmora::support {

HttpReply restCurl(const RestCall& c) {
  // With --globoff, curl takes brackets and braces in the target literally instead of expanding
  // them.
  std::vector<std::string> args = {"-sk", "-i", "--globoff"};
  if (c.method == "HEAD") {
    // With -X HEAD curl would still wait for a body; -I expects none.
    args.push_back("-I");
  } else {
    args.insert(args.end(), {"-X", c.method});
  }
  ProcessOptions opts;
  const std::string auth = !c.authorization.empty() ? c.authorization
                           : !c.token.empty()       ? "Bearer " + c.token
                                                    : "";
  if (!auth.empty()) {
    // "-K -" makes curl read options from standard input, where the header line is put.
    args.insert(args.end(), {"-K", "-"});
    opts.stdinData = "header = \"Authorization: " + auth + "\"\n";
  }
  for (const std::string& h : c.headers) args.insert(args.end(), {"-H", h});
  if (!c.uploadFile.empty()) args.insert(args.end(), {"-T", c.uploadFile});
  if (!c.dataFile.empty()) args.insert(args.end(), {"--data-binary", "@" + c.dataFile});
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  args.push_back("https://127.0.0.1:" + std::to_string(RestPort) + c.target);
  ProcessResult r = runProcess("curl", args, opts);
  HttpReply out = parseCurlReply(r.out);
  out.curlErr = r.startError + r.err;
  return out;
}

}  // namespace pelmora::support
