/*
 * Runs download jobs inside the test process and makes the known content their results are
 * compared with. A run opens a new control channel, empties the snapshot recorder and blocks its
 * caller until run_job ends, while control() reaches the job through the sender kept under the
 * mutex. The route list is made once and serves every run of a harness. Pattern derives each block
 * from the seed and the block's index, so slice and write agree on the bytes at any offset.
 */
#include "job_harness.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <variant>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/text/hex.hpp"
#include "engine/storage/checksum.hpp"
#include "support/bytes.hpp"
#include "support/routes.hpp"
#include "support/url.hpp"

namespace kelp::engine::test_job {

namespace fs = std::filesystem;

// The sender is kept beside the receiver so that the route channel has a live sender for as long
// as the harness exists.
JobHarness::JobHarness() {
  auto [tx, rx] = test::default_routes();
  routes_tx_.emplace(std::move(tx));
  routes_rx_.emplace(std::move(rx));
}

JobHarness::~JobHarness() = default;

JobRequest JobHarness::request(const std::vector<std::string>& links, const fs::path& dir,
                               std::optional<std::string_view> checksum) {
  JobRequest r;
  for (const auto& link : links) r.urls.push_back(test::url(link));
  r.dir = dir;
  if (checksum) {
    r.checksum = parse_checksum(*checksum);
    // Passed on empty, a mistyped checksum would look like a request without one, and the job
    // would run unverified.
    if (!r.checksum) throw std::invalid_argument("not a checksum");
  }
  return r;
}

// Each call makes its own limiter, so a rate set on one config doesn't slow starts that use
// another.
JobConfig JobHarness::config() { return JobConfig::for_start(8, std::make_shared<RateLimiter>(0)); }

JobResult JobHarness::run(JobRequest request, JobConfig config, std::function<void(const Snapshot&)> on_snapshot) {
  std::optional<base::WatchReceiver<JobControl>> control_rx;
  {
    // Held only while the sender is replaced: if the lock lasted through block_on, a snapshot
    // callback that calls control() would wait for it forever.
    std::lock_guard lock(mutex_);
    auto [tx, rx] = base::make_watch<JobControl>(JobControl::Run);
    control_.emplace(std::move(tx));
    control_rx.emplace(std::move(rx));
  }
  snapshots_.clear();
  ProgressSink sink = snapshots_.sink(std::move(on_snapshot));
  JobResult result = base::block_on(
      runtime_, run_job(std::move(request), std::move(config), std::move(*control_rx), *routes_rx_, sink));
  test::record_completion(result);
  std::lock_guard lock(mutex_);
  // From here on control() finds no sender and drops its value, so a late Pause can't reach the
  // next start.
  control_.reset();
  return result;
}

void JobHarness::control(JobControl value) {
  std::lock_guard lock(mutex_);
  if (control_) control_->send(value);
}

std::vector<Snapshot> JobHarness::snapshots() const { return snapshots_.all(); }

void expect_done_never_falls(const std::vector<Snapshot>& snapshots) {
  for (std::size_t i = 1; i < snapshots.size(); ++i) {
    EXPECT_GE(snapshots[i].done, snapshots[i - 1].done) << "snapshot " << i;
  }
}

Pattern::Pattern(std::uint64_t seed) : base_(test::random_bytes(kBlock, seed)) {}

void Pattern::block(std::uint64_t index, char* out) const {
  // The base is copied first because the stamps overwrite parts of it; out must have room for
  // kBlock bytes.
  std::memcpy(out, base_.data(), kBlock);
  // The index at the start and in the middle of the block.
  std::memcpy(out, &index, 8);
  std::memcpy(out + kBlock / 2, &index, 8);
}

std::string Pattern::slice(std::uint64_t offset, std::size_t n) const {
  std::string out;
  out.reserve(n);
  std::string buf(kBlock, '\0');
  while (out.size() < n) {
    const std::uint64_t at = offset + out.size();
    block(at / kBlock, buf.data());
    const std::size_t from = at % kBlock;
    // Takes the rest of this block or what is still wanted, whichever is less. For offset 1048570
    // and n 10 that is 6 bytes of block 0, then 4 of block 1.
    out.append(buf, from, std::min(kBlock - from, n - out.size()));
  }
  return out;
}

std::string Pattern::write(const fs::path& path, std::uint64_t size) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::string buf(kBlock, '\0');
  for (std::uint64_t at = 0; at < size; at += kBlock) {
    block(at / kBlock, buf.data());
    // The last block may be cut short: a size of 1.5 MiB writes 1 MiB, then 512 KiB.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - at));
    out.write(buf.data(), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
  }
  // Closing flushes what is still buffered, so the check below also catches a write that fails
  // only then.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return base::hex_encode(std::span<const std::uint8_t>(digest, len));
}

bool same_content(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::string ba(Pattern::kBlock, '\0');
  std::string bb(Pattern::kBlock, '\0');
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount()) return false;
    const auto n = static_cast<std::size_t>(fa.gcount());
    if (std::memcmp(ba.data(), bb.data(), n) != 0) return false;
    // A short read means both files ended together. Files of exactly 2 MiB take a third read,
    // which gets 0 bytes from each and ends here.
    if (n < ba.size()) return true;
  }
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // A directory is listed in no set order, so the names are sorted for tests to compare with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kelp::engine::test_job
