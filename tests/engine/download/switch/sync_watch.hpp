#pragma once
// A watch on the durable steps of one download folder, seen at the system
// calls themselves: an executable that links sync_watch.cpp defines fsync and
// ftruncate, which every library linked into it calls, and passes each on to
// the kernel after a look at the folder.
//
// It records, for each time the part file is emptied (ftruncate to 0),
// whether its journal's done ranges were gone for good then: the journal
// deleted (or back with nothing done), and that made durable by a sync of
// the folder after it. Optionally it ends the process
// (SIGKILL) at one of those steps, for kill tests.

#include <filesystem>

namespace kelp::test {

enum class SyncStep {
  None,
  // The sync of the folder that finds the journal gone, before it runs.
  JournalGoneSync,
  // The part file emptied, before and just after.
  BeforeEmptying,
  AfterEmptying,
};

struct SyncRecord {
  int emptied = 0;  // times the part file was truncated to 0
  int unsafe = 0;   // of them, with a journal claiming bytes (or its deletion not yet synced)
};

// Watches `part` and its journal ("<part>-journal") in their folder; at
// `kill_at`, the process ends.
void watch_syncs(const std::filesystem::path& part, SyncStep kill_at = SyncStep::None);
SyncRecord sync_record();
void stop_watching_syncs();

}  // namespace kelp::test
