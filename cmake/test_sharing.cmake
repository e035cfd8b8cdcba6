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
  # account made beside it moves it (the other AccountE2E cases read
  # nothing machine-wide and run beside the rest)
  "^AccountE2E\\.RefusalsAndTheKeptHome$"
  # migrates the installed schema under its lock, which a command started
  # beside it could be waiting on
  "^DbMigrate\\."
  # bounds the daemon's peak memory, which other cases' load moves: with the
  # same binary 14.4 MiB alone, 16.8 MiB beside three others
  "^H2S3E2E\\.AGibibyteOnOneStreamRaisesPeakMemoryOnlyByTheWindows$"
)

# "regex=lock[,lock...]": cases holding a lock run one at a time.
set(PELMORA_CASE_LOCKS
  # the one smtp_settings row is the machine's
  "^Webhook(CommandsE2E|DeliverE2E|Netns)\\.=smtp-settings"
  # Linux users of uids 40000-46999 picked from the process id, not checked
  # for being free
  "^(AccessHost|AccountsHost)\\.=host-uids-40000"
)

# The lock of a case no rule above names ("none": it runs beside any).
set(PELMORA_CASE_DEFAULT_LOCK none)

# "regex=seconds": ctest starts the costliest cases first, so that the long
# waits (deadlines, daemon start-ups) overlap the many short cases instead of
# trailing them. Seconds each took with four cases and the unit and db tests
# at once on two cores; a case not named counts as short.
set(PELMORA_CASE_COSTS
  "^S3Multipart\\.AwsCliBothGenerations$=293"
  "^SharePageE2E\\.AFileOverFourGiBInTheZip$=171"
  "^SshShellEndToEnd\\.ScpFollowsTheIdentity$=115"
  "^VaultCycle\\.OperatorAndCustomerSpaceCommands$=110"
  "^SshShellEndToEnd\\.SftpWorksInsideTheRootAndNowhereElse$=94"
  "^WebhookDeliverE2E\\.QueuedEventsReachEveryChannel$=93"
  "^S3E2E\\.SyncClientsListAndRemoveTrees$=92"
  "^SshShellEndToEnd\\.CommandsOtherThanTransfersAreRefused$=90"
  "^H2S3E2E\\.AGibibyteOnOneStreamRaisesPeakMemoryOnlyByTheWindows$=79"
  "^S3ConformanceMultipart\\.CustomerKeyedWritesAreRefusedNotKeptInClear$=75"
  "^ConcurrentCreateE2E\\.OneAccessOfOneLoginAndItKeepsItsLinuxUser$=70"
  "^ConcurrentCreateE2E\\.OneAccountOfOneNameAndItKeepsItsLinuxUser$=70"
  "^VaultCommandsHost\\.EnableLockUnlockChangeAndDisable$=64"
  "^SshShellEndToEnd\\.RsyncInBothDirections$=64"
  "^S3Multipart\\.Boto3TwoThousandPartsAndRefusals$=62"
  "^S3E2E\\.DebianAwsCliS3cmdAndRclone$=61"
  "^S3Multipart\\.ChunkedFormsFromASmallClient$=58"
  "^SambaEndToEnd\\.SyncRendersTheShareThatSmbclientReachesUntilItsFolderLeadsOut$=58"
  "^VaultHost\\.EncryptLockUnlockChangeAndDecrypt$=55"
  "^ShareUploadBrowserE2E\\.TheUploadPageInFrenchAndEnglish$=51"
  "^SshShellEndToEnd\\.AFolderThatLeadsOutOrIsLockedIsRefused$=48"
  "^SharePageBrowserE2E\\.ThePasswordFormFromABrowser$=47"
  "^RestE2E\\.CurlDrivesEveryFileOperation$=46"
  "^H2E2E\\.SigtermDuringAnHttp2DownloadLetsItFinish$=45"
  "^FilesE2E\\.FilesTokenAndSetEmail$=44"
  "^WebDAVE2E\\.RefusesAnonymousAndWrongLoginsWithTheChallenge$=43"
  "^WebDAVE2E\\.TwoDownloadsOfOneAccountShareItsDownloadRate$=43"
  "^SharePageDaemonE2E\\.PagesLoadInChromiumWithoutErrors$=43"
  "^H2E2E\\.H2loadOnASmallFileEndsWithoutErrors$=41"
  "^VaultCommandsHost\\.AnEnableWhoseUnitFailsIsUndone$=41"
  "^WebDAVE2E\\.AChangedPasswordOrADisabledAccessRefusesTheNextRequestOnOneConnection$=41"
  "^S3E2E\\.RefusalsAndTheirTraces$=39"
  "^WebDAVE2E\\.LocksBelongToTheLoginNotToTheClient$=39"
  "^WebDAVE2E\\.FiftyRequestsInAMinuteMakeOneLoginEvent$=37"
  "^WebDAVE2E\\.SigtermLetsTheTransferInFlightFinish$=37"
  "^WebDAVE2E\\.AnUploadReplacesTheFileWhole$=36"
  "^H2E2E\\.ConcurrentS3StreamsOfTwoAccountsWriteEachAsItsOwn$=36"
  "^FilesE2E\\.CurlDrivesTheExplorerAndTheTrash$=35"
  "^S3Multipart\\.S3cmdAndRcloneInFiveMiBParts$=35"
  "^S3E2E\\.Boto3BucketsObjectsRangesAndAwkwardKeys$=35"
  "^ActivityEndToEnd\\.SshSftpAndSmbEventsReachTheHistoryWithTheirCountry$=34"
  "^VaultHost\\.DisableOfAnUnlockedVaultCopiesWhileNobodyCanWrite$=34"
  "^FtpE2E\\.RefusalsAndLimits$=34"
  "^WebDAVE2E\\.CurlUsesEveryMethodAndTheHistoryFollows$=34"
  "^H2E2E\\.S3OverHttp2WithCurl$=32"
  "^WebhookNetns\\.SendHTTPRoundTrips$=31"
  "^WebhookDeliverE2E\\.RelayRefusalsAreRecorded$=31"
  "^FtpE2E\\.DownloadRateIsSharedWithWebDAV$=31"
  "^AccessHost\\.AnSmbAccessLivesInSambaAndTheSharesFile$=31"
  "^SshShellEndToEnd\\.OnlyTheDatabaseKeysLogIn$=30"
)
