#pragma once
// A watch on the durable steps of one download folder, seen at the system
// calls themselves: an executable that links sync_watch.cpp defines fsync,
// ftruncate and unlink, which every library linked into it calls, and passes
// each on to the kernel after a look at the folder.
//
// It records, for each time the part file is emptied (ftruncate to 0),
// whether a journal naming it was there; for each deletion of the journal,
// whether the part file was still there (a part file left without a journal
// is one no start takes up); and whether the folder was synced after the last
// deletion. Optionally it ends the process (SIGKILL) at one of the switch's
// steps, for kill tests.

#include <filesystem>

namespace kelp::test {

enum class SyncStep {
  None,
  // The sync of the folder that finds the journal with nothing done after the
  // part file was emptied, before it runs.
  JournalReplacedSync,
  // The part file emptied, before and just after.
  BeforeEmptying,
  AfterEmptying,
};

struct SyncRecord {
  int emptied = 0;  // times the part file was truncated to 0
  int unsafe = 0;   // of them, with no journal naming the part file
  int journals_removed = 0;
  int journal_before_part = 0;        // journals deleted while the part file was still there
  bool synced_after_removal = false;  // the folder synced after the last deletion
};

// Watches `part` and its journal ("<part>-journal") in their folder; at
// `kill_at`, the process ends.
void watch_syncs(const std::filesystem::path& part, SyncStep kill_at = SyncStep::None);
SyncRecord sync_record();
void stop_watching_syncs();

}  // namespace kelp::test
