/*
 * Writes element tags: DAV: names get the prefix D, which an enclosing element must declare, and
 * other names carry their namespace on the opening tag.
 */
#include "internal/gateway/webdav/xml.h"

namespace pelmora::gateway::webdav {

std::string openTag(const Name& n) {
  if (n.ns == DAVNS) return "<D:" + n.local + ">";
  return "<" + n.local + " xmlns=\"" + escapeXML(n.ns) + "\">";
}

std::string closeTag(const Name& n) {
  if (n.ns == DAVNS) return "</D:" + n.local + ">";
  return "</" + n.local + ">";
}

std::string emptyElement(const Name& n) {
  if (n.ns == DAVNS) return "<D:" + n.local + "/>";
  return "<" + n.local + " xmlns=\"" + escapeXML(n.ns) + "\"/>";
}

}  // namespace pelmora::gateway::webdav
