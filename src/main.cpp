/*
 * Sets the umask and fills out PATH before handing the arguments to the commands.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "cmd/command.h"

int main(int argc, char** argv) {
  ::umask(022);
  const char* path = std::getenv("PATH");
  std::string full = pelmora::cmd::withSystemPath(path ? path : "");
  ::setenv("PATH", full.c_str(), 1);
  return pelmora::cmd::Execute(argc, argv);
}
