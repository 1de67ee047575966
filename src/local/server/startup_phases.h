// The start-up sequence of the background work, in the order it runs. Each subsystem adds its
// steps under these names; the order is only read here.
#pragma once

namespace kolm::local {

enum class StartupPhase {
  // Saved database profiles connect first: the hub's assistant may ask for them at once.
  kReconnectDatabases,
  // Printers come back before anything that matches them against spaces.
  kRestorePrinters,
  // Old desktop keys of this machine are removed before new ones are made.
  kPruneHubKeys,
  kWatchFolders,
  kFetchSpaces,
  // Reads the space list the step before fetched (or one already there).
  kMatchPrinterSpaces,
};

}  // namespace kolm::local
