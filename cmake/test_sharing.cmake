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
  # the broker serves the machine's /run/pelmora and holds /run/pelmora.lock
  "^BrokerE2E\\.=broker-run"
  # the HTTP API's cases start a broker of their own on /run/pelmora
  "^APIE2E\\.=broker-run"
  # count the notifications each enabled operator gets, so no operator may
  # come or go meanwhile; the broker cases start a broker of their own
  "^OperatorsE2E\\.=operators"
  "^OperatorsBrokerE2E\\.=broker-run,operators"
)

# The lock of a case no rule above names ("none": it runs beside any).
set(PELMORA_CASE_DEFAULT_LOCK none)

# "regex=seconds": ctest starts the costliest cases first, so that the long
# waits (deadlines, daemon start-ups) overlap the many short cases instead of
# trailing them. Seconds each took (10 or more) with two cases at once on
# two cores that other work shared; only the order matters, and a case not
# named counts as short.
set(PELMORA_CASE_COSTS
  "^S3Multipart\\.AwsCliBothGenerations$=447"
  "^SharePageE2E\\.AFileOverFourGiBInTheZip$=165"
  "^SshShellEndToEnd\\.ScpFollowsTheIdentity$=130"
  "^S3E2E\\.SyncClientsListAndRemoveTrees$=67"
  "^S3Multipart\\.Boto3TwoThousandPartsAndRefusals$=66"
  "^SshShellEndToEnd\\.RsyncInBothDirections$=61"
  "^SshShellEndToEnd\\.AFolderThatLeadsOutOrIsLockedIsRefused$=52"
  # two exports of 32 MiB through the sanitized binary
  "^BackupE2E\\.CreateListExportDeleteAndTheRotationSettings$=51"
  "^S3E2E\\.DebianAwsCliS3cmdAndRclone$=50"
  "^SshShellEndToEnd\\.CommandsOtherThanTransfersAreRefused$=39"
  "^SharePageDaemonE2E\\.PagesLoadInChromiumWithoutErrors$=37"
  "^ShareUploadBrowserE2E\\.TheUploadPageInFrenchAndEnglish$=36"
  "^S3Multipart\\.ChunkedFormsFromASmallClient$=36"
  "^SharePageBrowserE2E\\.ThePasswordFormFromABrowser$=34"
  "^SshShellEndToEnd\\.SftpWorksInsideTheRootAndNowhereElse$=33"
  "^VaultCycle\\.OperatorAndCustomerSpaceCommands$=32"
  "^RestE2E\\.CurlDrivesEveryFileOperation$=31"
  "^ConcurrentCreateE2E\\.OneAccountOfOneNameAndItKeepsItsLinuxUser$=31"
  "^ConcurrentCreateE2E\\.OneAccessOfOneLoginAndItKeepsItsLinuxUser$=30"
  "^H2E2E\\.H2loadOnASmallFileEndsWithoutErrors$=29"
  "^ActivityEndToEnd\\.SshSftpAndSmbEventsReachTheHistoryWithTheirCountry$=29"
  "^H2E2E\\.SigtermDuringAnHttp2DownloadLetsItFinish$=27"
  "^VaultHost\\.EncryptLockUnlockChangeAndDecrypt$=27"
  "^S3E2E\\.RefusalsAndTheirTraces$=26"
  "^AccountE2E\\.AnAccountFromCreationToDeletion$=26"
  "^WebDAVE2E\\.AChangedPasswordOrADisabledAccessRefusesTheNextRequestOnOneConnection$=25"
  # one apt-cache run per package the case checks against (a second each)
  "^ServerPackagesE2E\\.MatchesDpkgAndApt$=25"
  "^VaultCommandsHost\\.EnableLockUnlockChangeAndDisable$=23"
  "^WebDAVE2E\\.TwoDownloadsOfOneAccountShareItsDownloadRate$=22"
  "^WebhookDeliverE2E\\.QueuedEventsReachEveryChannel$=22"
  "^FtpE2E\\.RefusalsAndLimits$=21"
  "^WebDAVE2E\\.SigtermLetsTheTransferInFlightFinish$=21"
  "^WebDAVE2E\\.RefusesAnonymousAndWrongLoginsWithTheChallenge$=21"
  "^DbStall\\.AStoppedServerFailsLookupsWithinTheBoundAndNobodyIsBlamed$=21"
  "^S3Multipart\\.S3cmdAndRcloneInFiveMiBParts$=21"
  "^SshShellEndToEnd\\.OnlyTheDatabaseKeysLogIn$=19"
  "^S3E2E\\.Boto3BucketsObjectsRangesAndAwkwardKeys$=16"
  "^H2E2E\\.ConcurrentS3StreamsOfTwoAccountsWriteEachAsItsOwn$=16"
  "^H2S3E2E\\.RcloneS3RemoteCopiesATreeUpAndDownOverHttp2$=16"
  "^S3ConformanceMultipart\\.CustomerKeyedWritesAreRefusedNotKeptInClear$=15"
  "^WebhookNetns\\.SendHTTPRoundTrips$=14"
  "^H2E2E\\.RcloneCopiesATreeUpAndDownOverHttp2$=14"
  "^H2E2E\\.S3OverHttp2WithCurl$=14"
  "^SambaEndToEnd\\.SyncRendersTheShareThatSmbclientReachesUntilItsFolderLeadsOut$=13"
  "^RestE2E\\.ALockedVaultIsRefusedEvenForMe$=13"
  "^S3E2E\\.PresignedUrlsWithCurl$=13"
  "^RestE2E\\.OneKeptAliveClientMeetsTheWindowAndTheReadOnlyAccess$=13"
  "^FtpE2E\\.DownloadRateIsSharedWithWebDAV$=13"
  "^WebDAVE2E\\.LocksBelongToTheLoginNotToTheClient$=13"
  "^AntivirusE2E\\.FolderSwappedForALinkWhileScanning$=13"
  "^WebDAVE2E\\.CurlUsesEveryMethodAndTheHistoryFollows$=12"
  "^H2E2E\\.CurlAndNghttpSpeakHttp2OnWebDAVAndHttp11StaysOffered$=12"
  "^WebDAVE2E\\.FiftyRequestsInAMinuteMakeOneLoginEvent$=12"
  "^FilesE2E\\.FilesTokenAndSetEmail$=12"
  "^S3E2E\\.GatewayDebugLogsTheCanonicalRequestOfAMismatchOnlyWhenOne$=12"
  "^H2E2E\\.ConcurrentStreamsOfTwoAccountsWriteEachAsItsOwn$=11"
  "^WebDAVE2E\\.AnUploadReplacesTheFileWhole$=11"
  "^H2E2E\\.AResetPutLeavesNoFileWhileTheOthersFinish$=11"
  "^AccessHost\\.AnSftpAccessIsALinuxUserOfTheAccountOnItsFolder$=11"
  "^AccountsHost\\.EncryptedCreationShowsTheVaultSecretsAndUndoesTheVaultFirst$=11"
  "^FilesE2E\\.CurlDrivesTheExplorerAndTheTrash$=10"
  "^FtpE2E\\.RcloneCopiesBothWaysAndChecks$=10"
  "^RestE2E\\.AnAccessFolderSwappedForALinkIsUnavailable$=10"
  "^ActivityEndToEnd\\.PruneListAndTheTextForm$=10"
  "^VaultCommandsHost\\.AnEnableWhoseUnitFailsIsUndone$=10"
  "^FtpE2E\\.CurlUploadsListsDownloadsAndResumes$=10"
  "^RootAccessE2E\\.TwoWritersAtOnceKeepEveryKey$=20"
  # both clients wait out the broker's 15-second read deadline
  "^BrokerE2E\\.SlowClientsAreRefusedAtTheReadDeadline$=17"
)

# The firewall's end-to-end case empties and restores the installed
# database's firewall_ports and firewall_ips.
list(APPEND PELMORA_CASE_LOCKS "^FirewallE2E\\.=firewall-tables")

# The real cron runs the scheduled-task probe at the next minute boundary.
list(APPEND PELMORA_CASE_COSTS "^PanelCronHost\\.TheRealCronRunsACreatedTaskBesideAStoredScheduleItCannotRead$=60")

# The customer-space cases start a broker of their own on /run/pelmora.
list(APPEND PELMORA_CASE_LOCKS "^PortalE2E\\.=broker-run")

# The ban cases start a fail2ban server of their own (and the gateway) in
# namespaces of their own; nothing machine-wide, only their start-up costs.
list(APPEND PELMORA_CASE_COSTS
  "^Fail2banServerHost\\.ThresholdsAfterConfigureAndReset$=11"
  "^SmbBanHost\\.EightGuessesBanTheGuesserNotTheAddressesInItsNames$=10"
  "^IpbanE2E\\.ABlockBanGuardsTheRequesterAndRefusesTheWholeBlock$=10")

# The remote copies against a test sshd: about thirty runs of the sanitized
# binary, each copy through ssh and rsync.
list(APPEND PELMORA_CASE_COSTS
  "^BackupRemoteE2E\\.ConfigureMirrorCopyAndForget$=21"
  "^BackupRemoteE2E\\.FailedCopiesFailAndNotifyOncePerDay$=14")

# The self-update end to end: each installation downloads, checks and
# unpacks a release holding a copy of the built executable.
list(APPEND PELMORA_CASE_COSTS
  "^UpdateE2E\\.ApplyInstallsMigratesAndRestarts$=16"
  "^UpdateE2E\\.RefusalsInstallNothing$=14"
  "^UpdateE2E\\.AFailedMigrationKeepsTheCopyAndRestartsNothing$=10")
