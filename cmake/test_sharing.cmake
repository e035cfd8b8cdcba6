# What the host and end-to-end cases share, for ctest to run them side by
# side (read by cmake/gtest_suites.cmake for the kinds of
# PELMORA_ISOLATED_CASES). Each case runs in namespaces of its own
# (tests/support/isolated): its own loopback, so the daemon's fixed ports,
# sshd and smbd never meet another case's; its own /tarnvale/pelmora/logs and
# a copy of /tarnvale/pelmora/config. The rest of the machine is shared: the
# installed database, Linux users and /home, /etc. Cases keep apart there by
# unique names (packages, accounts, users and folders with a random part);
# the rules below are for what a case reads or changes machine-wide.
#
# The rules match the ctest name "Suite.Case" (a regular expression).

# Cases that must have the machine to themselves (ctest's RUN_SERIAL).
set(PELMORA_CASES_ALONE
  # reads the installed next_uid before and after a refused create: any
  # account made beside it moves it
  "^AccountE2E\\."
  # migrates the installed schema under its lock, which a command started
  # beside it could be waiting on
  "^DbMigrate\\."
)

# "regex=lock[,lock...]": cases holding a lock run one at a time.
set(PELMORA_CASE_LOCKS
  # the one smtp_settings row is the machine's
  "^Webhook(CommandsE2E|DeliverE2E|Netns)\\.=smtp-settings"
  # Linux users of uids 40000-59999 picked from the process id, not checked
  # for being free
  "^(AccessHost|AccountsHost)\\.=host-uids-40000"
)

# The lock of a case no rule above names ("none": it runs beside any).
set(PELMORA_CASE_DEFAULT_LOCK none)

# "regex=seconds": ctest starts the costliest cases first, so that the long
# waits (deadlines, daemon start-ups) overlap the many short cases instead of
# trailing them. Seconds of one case alone on a loaded two-core machine.
set(PELMORA_CASE_COSTS
)
