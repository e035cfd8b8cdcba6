/*
 * Makes, fills, reads and removes one test's folder on disk.
 */
#include "support/scratch.h"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace pelmora::support {

Scratch::Scratch(std::string_view prefix) {
  std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
  // mkdtemp replaces the X's in tmpl itself. After a throw here the destructor does not run, so
  // nothing is removed.
  if (!::mkdtemp(tmpl.data()))
    throw std::system_error(errno, std::generic_category(), "make the scratch folder " + tmpl);
  root_ = tmpl;
}

Scratch::~Scratch() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

void Scratch::put(std::string_view rel, std::string_view content) const {
  std::filesystem::create_directories(at(rel).parent_path());
  std::ofstream(at(rel), std::ios::binary) << content;
}

std::string Scratch::read(std::string_view rel) const {
  std::ifstream in(at(rel), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace pelmora::support
