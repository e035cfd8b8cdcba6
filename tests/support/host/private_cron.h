// A tmpfs at /etc/cron.d for an end-to-end case that runs what writes the
// scheduled tasks' cron file at its fixed path (`db migrate`, `panelCron`):
// mounted in a private mount namespace of the calling process, so the
// machine's folder is never touched, the commands the case starts see it,
// and the case reads only what its own runs wrote.
//
// Mount it after anything else the case puts over /etc (an overlay would
// hide it). Call before any thread starts.
#pragma once

#include <string>

namespace pelmora::support {

// "" once the tmpfs stands, else why it cannot.
std::string privateCronFolder();

}  // namespace pelmora::support
