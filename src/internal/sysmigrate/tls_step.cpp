// The certificate step: tlscert::tlsMigrate on the installed system.
#include "internal/sysmigrate/sysmigrate.h"
#include "internal/tlscert/tlscert.h"

namespace pelmora::sysmigrate {

namespace {

const Step regTls("tlsMigrate", [] { tlscert::tlsMigrate(); });

}  // namespace

}  // namespace pelmora::sysmigrate
