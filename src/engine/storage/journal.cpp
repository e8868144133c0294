/*
 * Saves the progress of a download as one JSON object and loads it back, so that a later run can
 * resume it. journal_of gathers the values, journal_text serialises them and write_journal puts
 * the text in place of the old file. read_journal goes the other way through Stored, turning plain
 * number pairs back into RangeSets and cutting them to the known size. It reports an unreadable
 * file, broken JSON and a foreign version alike as no journal, which lets find_journal pass over
 * such files while it searches a folder.
 */
#include "engine/storage/journal.hpp"

#include <system_error>
#include <utility>

#include "base/files.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"
#include "base/url/url.hpp"

namespace kelp::engine {

namespace json = base::json;

namespace {

// Must stay equal to kPartSuffix followed by kJournalSuffix, which scan_finished joins for its own
// search; otherwise the two searches look for different files.
constexpr std::string_view kJournalEnding = ".kelp-journal";
// Far above any real journal (ranges merge as they touch); a bound on what a
// stray file can make us read.
constexpr std::size_t kMaxJournalBytes = 64u << 20;

using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The JSON's plain shape: ranges are still the raw pairs from the file, and nothing here has been
// checked against the size.
struct Stored {
  std::uint32_t version = 0;
  std::vector<std::string> urls;
  std::optional<std::uint64_t> size;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::string file_name;
  Pairs done;
  std::optional<std::string> final_name;
  std::optional<std::string> owner;
  std::optional<std::string> part_id;
  std::optional<Pairs> sampled;
  std::optional<std::string> sample_sha256;
};

// The keys must match those of journal_text. The four required ones are always written there; the
// others can be null or left out.
json::ReadResult read(const json::Value& v, Stored& s) {
  return json::RecordReader(v, "struct Journal")
      .required("version", &s.version)
      .required("urls", &s.urls)
      .field("size", &s.size)
      .field("etag", &s.etag)
      .field("last_modified", &s.last_modified)
      .required("file_name", &s.file_name)
      .required("done", &s.done)
      .field("final_name", &s.final_name)
      .field("owner", &s.owner)
      .field("part_id", &s.part_id)
      .field("sampled", &s.sampled)
      .field("sample_sha256", &s.sample_sha256)
      .finish();
}

}  // namespace

// Leaves final_name, part_id, sampled and sample_sha256 unset for the caller to fill in. The order
// of `links` is kept and matters: searches compare only the first one.
Journal journal_of(const std::vector<base::Url>& links, std::optional<std::uint64_t> size,
                   std::optional<std::string> etag, std::optional<std::string> last_modified, std::string file_name,
                   RangeSet done, std::optional<std::string> owner) {
  Journal j;
  j.urls.reserve(links.size());
  for (const auto& link : links) j.urls.push_back(link.href());
  j.size = size;
  j.etag = std::move(etag);
  j.last_modified = std::move(last_modified);
  j.file_name = std::move(file_name);
  j.done = std::move(done);
  j.owner = std::move(owner);
  return j;
}

std::string journal_text(const Journal& journal) {
  json::Json j = json::Json::object();
  j["version"] = journal.version;
  json::Json urls = json::Json::array();
  for (const auto& u : journal.urls) urls.push_back(json::text(u));
  j["urls"] = std::move(urls);
  j["size"] = json::nullable(journal.size);
  j["etag"] = json::nullable(journal.etag);
  j["last_modified"] = json::nullable(journal.last_modified);
  j["file_name"] = json::text(journal.file_name);
  json::Json done = json::Json::array();
  for (const auto& r : journal.done) done.push_back(json::Json::array({r.start, r.end}));
  j["done"] = std::move(done);
  // From here on an unset value leaves its key out, whereas size, etag and last_modified are
  // written as null.
  if (journal.final_name) j["final_name"] = json::text(*journal.final_name);
  if (journal.owner) j["owner"] = json::text(*journal.owner);
  if (journal.part_id) j["part_id"] = json::text(*journal.part_id);
  if (journal.sampled) {
    json::Json sampled = json::Json::array();
    for (const auto& r : *journal.sampled) sampled.push_back(json::Json::array({r.start, r.end}));
    j["sampled"] = std::move(sampled);
  }
  if (journal.sample_sha256) j["sample_sha256"] = json::text(*journal.sample_sha256);
  return json::compact(j);
}

Result<void, IoError> write_journal(const std::filesystem::path& path, const Journal& journal) {
  // "<path>.tmp" is the job's own: only the job holding the part file writes
  // there, and a leftover of a cut-off run is cleared when a job takes the name.
  return base::write_private_file_atomically(path, journal_text(journal), {.temporary = base::Temporary::Owned});
}

std::optional<Journal> read_journal(const std::filesystem::path& path) {
  auto text = base::read_small_file(path, kMaxJournalBytes);
  if (!text) return std::nullopt;
  auto stored = json::from_text<Stored>(*text);
  // Another version may give the same keys another meaning, so it is not interpreted at all.
  if (!stored || stored->version != kJournalVersion) return std::nullopt;
  Journal j;
  j.version = stored->version;
  j.urls = std::move(stored->urls);
  j.size = stored->size;
  j.etag = std::move(stored->etag);
  j.last_modified = std::move(stored->last_modified);
  j.file_name = std::move(stored->file_name);
  j.final_name = std::move(stored->final_name);
  j.owner = std::move(stored->owner);
  j.part_id = std::move(stored->part_id);
  // emplace() comes before the loop so that an empty list stays distinct from a missing one.
  if (stored->sampled) {
    j.sampled.emplace();
    for (const auto& [start, end] : *stored->sampled) j.sampled->insert(start, end);
  }
  j.sample_sha256 = std::move(stored->sample_sha256);
  for (const auto& [start, end] : stored->done) j.done.insert(start, end);
  // Drops whatever lies past the end of the file: with size 1000, a stored [900, 1200] leaves 900
  // to 1000. Without a size there is no end to cut at.
  if (j.size) j.done.subtract(*j.size, ~std::uint64_t{0});
  return j;
}

bool find_journal(const std::filesystem::path& folder, std::string_view link) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return false;
  // An entry that cannot be read (a FIFO, a folder, a file closed to us) is
  // passed over. A listing the system breaks off ends the search as the end
  // of the folder would: there is no way past it.
  for (const std::filesystem::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Tested on the name alone, before any file is read; a leftover "<path>.tmp" fails the ending
    // test.
    if (!name.ends_with(kJournalEnding) || !base::is_valid_utf8(name)) continue;
    auto journal = read_journal(it->path());
    // The link must equal the stored href text exactly, and a match on a later link does not
    // count. A journal with no done ranges has nothing to resume, so the search goes on past it.
    if (journal && !journal->urls.empty() && journal->urls.front() == link && !journal->done.empty()) return true;
  }
  return false;
}

}  // namespace kelp::engine
