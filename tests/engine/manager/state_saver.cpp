// Test helper: saves the state in a loop until it is killed, writing
// one byte to stdout as each save begins. The crash-safety
// test starts it, kills it with SIGKILL at random moments and checks what is
// left on disk. Each state it writes is complete in itself: generation n holds
// the items up to id n and "next_id" n + 1, so a reader can tell a whole state from a torn one.

#include <unistd.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/manager/state_store.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s STATE_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  if (!kelp::engine::create_state_dir(dir)) return 1;
  const auto state_path = dir / kelp::engine::kStateFileName;
  std::uint64_t n = 0;
  auto read = kelp::engine::read_state_text(state_path);
  if (auto* text = std::get_if<std::string>(&read)) {
    auto doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_object()) n = doc.value("next_id", std::uint64_t{1}) - 1;
  }
  for (;;) {
    ++n;
    nlohmann::ordered_json state;
    state["next_id"] = n + 1;
    auto& items = state["items"] = nlohmann::ordered_json::array();
    // The newest 200 ids, so the file stays a few tens of KiB however long the test runs.
    for (std::uint64_t id = n > 200 ? n - 199 : 1; id <= n; ++id) {
      items.push_back({{"id", id}, {"url", "https://example.com/file-" + std::to_string(id) + ".bin"}});
    }
    // One byte on stdout before each save lets the test aim its kill into a save.
    if (::write(1, "s", 1) != 1) return 1;
    (void)kelp::engine::write_state_text(state_path, state.dump(2));
  }
}
