#pragma once
// A disk that hangs or crawls, for one folder: pwrite (defined in
// write_gate.cpp for the whole executable) into a file under the gated folder
// waits until the test lets it through, one write per permit. Writes
// elsewhere go straight to the kernel.

#include <cstddef>
#include <filesystem>

namespace kelp::test {

// Writes under `dir` wait for permits from now on; none are given yet.
void gate_writes(const std::filesystem::path& dir);
// Lets `n` more gated writes through.
void allow_writes(std::size_t n);
// Every gated write goes through from now on, those waiting too.
void open_gate();
// Gated writes waiting for a permit now.
std::size_t writes_waiting();
// Gated writes that have gone through.
std::size_t writes_done();

}  // namespace kelp::test
