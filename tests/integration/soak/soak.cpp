// The soak: a seeded random sequence of what users and the world do to
// downloads, run against real Manager processes (kelp_soak_child, one per
// state folder, both on one download folder) and real servers (nginx with
// limit_rate, the scriptable server with and without ranges, of unknown
// size, coded, behind a mirror), with what must always hold checked after
// every step. Each operation is a row of kOperations, each invariant a
// small function of Soak.
//
//   kelp_soak [--seed N] [--minutes M] [--steps N] [--without KIND,...] [--only KIND,...]
//
// Every step prints one line. The run ends with
// "soak: N operations (K kinds), seed S, 0 invariants broken" and exit 0, or,
// at the first broken invariant, with the invariant, the steps that led to
// it and the command line that replays them, exit 1 (its folder is kept).
// Nothing here waits for a time to pass in order to judge: each wait is for
// a condition, bounded generously; the only sleeps are the random moments
// of a kill and the pause between two looks at the lists.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/storage/journal.hpp"
#include "support/bytes.hpp"
#include "support/http_server.hpp"
#include "support/nginx.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace kelp::soak {
namespace {

constexpr auto kAnswerBound = 60s;          // a child's answer to one command
constexpr auto kSettleBound = 120s;         // an item reaching the state an operation waits for
constexpr auto kStallBound = 90s;           // a running item without a new byte while its server serves
constexpr auto kFinishBound = 300s;         // every item ending at the close of the run
constexpr auto kLook = 25ms;                // between two looks at the lists
constexpr std::uint64_t kMargin = 2 << 20;  // what a resume may fetch again beyond its durable ranges
constexpr std::size_t kRate = 400'000;      // bytes per second on each connection of the scriptable server

// ---------------------------------------------------------------------------
// What went wrong, with the invariant's number (0: the program itself ended
// or stopped answering).

struct Broken {
  int invariant;
  std::string what;
};

[[noreturn]] void broken(int invariant, std::string what) { throw Broken{invariant, std::move(what)}; }

const char* invariant_text(int n) {
  switch (n) {
    case 0:
      return "the program answers and ends only when told";
    case 1:
      return "a completed item's file is byte for byte the server's file";
    case 2:
      return "no item completes on a file that another item or another program wrote";
    case 3:
      return "a live item's part file and journal change only by its own operations";
    case 4:
      return "progress is not thrown away";
    case 5:
      return "once every item is completed or removed, only completed files and the state's own files are left";
    case 6:
      return "nothing stalls past its time-outs, every stop ends within its grace";
    case 7:
      return "nothing is written outside the download and state folders";
    default:
      return "?";
  }
}

// ---------------------------------------------------------------------------
// The served files.

struct Source {
  std::string kind;  // ranged, noranges, unknown, coded, nginx
  std::string name;  // the file's name in its links
  // Every content served so far, the current last: a completed file must be
  // one that was current at or after its item's add.
  std::vector<std::shared_ptr<const std::string>> versions;
  std::shared_ptr<test::Resource> resource;  // the scriptable server's; swapped whole on a change
};

class Servers {
 public:
  explicit Servers(const fs::path& www)
      : www_(www),
        primary_([this](const test::HttpRequest& q, test::Reply& r) { answer(q, r); }),
        mirror_([this](const test::HttpRequest& q, test::Reply& r) { answer(q, r); }),
        nginx_(www, nullptr, "127.0.0.1", "limit_rate 1m;") {}

  Source& add(std::string kind, std::string name, std::string data) {
    std::lock_guard lock(mu_);
    Source& s = sources_.emplace_back();
    s.kind = std::move(kind);
    s.name = std::move(name);
    put(s, std::move(data));
    return s;
  }

  // A new content with a new validator, as a file replaced on the server.
  void change(Source& s, std::string data) {
    std::lock_guard lock(mu_);
    put(s, std::move(data));
  }

  std::string url(const Source& s, bool mirror = false) const {
    const std::string path = "/" + s.kind + "/" + s.name;
    if (s.kind == "nginx") return nginx_.url("/" + s.name);
    return mirror ? mirror_.url(path) : primary_.url(path);
  }

  // The next `n` answers of the scriptable servers break off.
  void cut(int n) { cuts_ = n; }
  // The next `n` answers of the scriptable servers are 503 with Retry-After.
  void busy(int n) { busy_ = n; }

 private:
  void put(Source& s, std::string data) {
    auto bytes = std::make_shared<const std::string>(std::move(data));
    s.versions.push_back(bytes);
    const std::string etag = "\"" + s.name + "-" + std::to_string(s.versions.size()) + "\"";
    if (s.kind == "nginx") {
      // Renamed into place with a later time, so that nginx's validators
      // change with the bytes and a reader never sees half of each.
      const fs::path tmp = www_ / (s.name + ".new");
      test::write_file(tmp, *bytes);
      const timespec times[2] = {{static_cast<time_t>(1'600'000'000 + s.versions.size() * 100), 0},
                                 {static_cast<time_t>(1'600'000'000 + s.versions.size() * 100), 0}};
      ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
      fs::rename(tmp, www_ / s.name);
    } else {
      std::string last_modified = "Wed, 21 Oct 2015 07:" + std::to_string(10 + s.versions.size() % 50) + ":00 GMT";
      s.resource = std::make_shared<test::Resource>(*bytes, etag, last_modified);
    }
  }

  static bool take(std::atomic<int>& left) {
    int c = left.load();
    while (c > 0 && !left.compare_exchange_weak(c, c - 1)) {
    }
    return c > 0;
  }

  void answer(const test::HttpRequest& q, test::Reply& reply) {
    std::string path = q.target.substr(0, q.target.find('?'));
    const auto slash = path.find('/', 1);
    if (slash == std::string::npos) return (void)reply.respond(404);
    const std::string kind = path.substr(1, slash - 1);
    const std::string name = path.substr(slash + 1);
    std::shared_ptr<test::Resource> resource;
    {
      std::lock_guard lock(mu_);
      for (const auto& s : sources_) {
        if (s.name == name && s.kind == kind) resource = s.resource;
      }
    }
    if (!resource) return (void)reply.respond(404);
    test::ServeOptions options;
    options.throttle = kRate;
    if (take(busy_)) return (void)reply.respond(503, {{"Retry-After", "1"}});
    const bool cut = take(cuts_);
    if (kind == "noranges") options.ranges = false;
    if (kind == "coded") options.coded_whole = "gzip";
    if (cut) {
      if (kind == "ranged" && q.header("Range")) {
        options.reset_after = 32 << 10;
      } else {
        return (void)reply.reset();
      }
    }
    if (kind == "unknown") {
      // No length: the body ends when the connection does.
      auto data = resource->data();
      reply.head(200, {{"Content-Type", "application/octet-stream"}, {"Connection", "close"}});
      if (q.method != "HEAD") reply.throttle(kRate).send(*data);
      reply.close();
      return;
    }
    test::serve_resource(q, reply, *resource, options);
  }

  fs::path www_;
  std::mutex mu_;
  std::deque<Source> sources_;  // stable addresses
  std::atomic<int> cuts_{0};
  std::atomic<int> busy_{0};
  test::TestServer primary_;
  test::TestServer mirror_;
  test::NginxServer nginx_;
};

// ---------------------------------------------------------------------------
// One state folder and the program on it.

struct Home {
  std::string label;
  fs::path state;
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string buffer;
  bool up() const { return pid > 0; }
};

// ---------------------------------------------------------------------------
// The soak's own record of an item.

struct Kept {  // what a paused item has on disk, which nothing else may change
  std::optional<fs::path> journal;
  std::string journal_text;
  fs::path part;
  ino_t ino = 0;
  std::uintmax_t size = 0;
  std::uint64_t durable = 0;  // the journal's done bytes
};

struct Floor {  // what a resumed item must not fall below
  std::uint64_t durable = 0;
  std::string name;
  std::string after;  // what came before the resume
};

struct Item {
  std::size_t home = 0;
  std::uint64_t id = 0;
  std::vector<std::string> urls;
  Source* source = nullptr;
  std::size_t first_version = 0;
  std::uint64_t added_at = 0;
  bool removed = false;
  bool tampered = false;  // its part file replaced or deleted by another program
  bool changed = false;   // its server file changed since it started
  std::string status = "queued";
  std::string name;
  std::string phase;
  std::optional<std::string> path;
  std::optional<std::string> error;
  std::uint64_t done = 0;
  Clock::time_point progressed = Clock::now();
  std::optional<Kept> kept;
  std::optional<Floor> floor;
  std::string verified;  // the completed file last found right ("path:ino:size:mtime")

  bool active() const { return status == "queued" || status == "running"; }
  bool live() const { return !removed && status != "completed"; }
  std::string label() const { return "#" + std::to_string(id); }
};

struct Options {
  std::uint64_t seed = 0;
  double minutes = 2;
  std::optional<std::size_t> steps;
  std::set<std::string> without;
  std::set<std::string> only;
};

class Soak;
struct Operation {
  const char* kind;
  int weight;
  // Whether it can run now; then runs it and says what it did.
  std::function<bool(Soak&)> can;
  std::function<std::string(Soak&)> run;
};

std::string sizes(std::uint64_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f MiB", static_cast<double>(n) / (1 << 20));
  return text;
}

class Soak {
 public:
  Soak(Options options, fs::path root, fs::path logs)
      : options_(std::move(options)),
        gen_(options_.seed),
        root_(std::move(root)),
        logs_(std::move(logs)),
        downloads_(root_ / "downloads"),
        outside_(root_ / "outside"),
        servers_(logs_ / "www") {
    fs::create_directories(downloads_);
    fs::create_directories(outside_);
    for (const char* label : {"a", "b"}) {
      Home& h = homes_.emplace_back();
      h.label = label;
      h.state = root_ / (std::string("state-") + label);
    }
  }

  ~Soak() {
    for (auto& h : homes_) end_child(h, true);
  }

  std::mt19937_64& gen() { return gen_; }
  std::uint64_t pick(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(gen_);
  }
  bool coin(int in = 2) { return pick(1, static_cast<std::uint64_t>(in)) == 1; }

  // ---- the programs

  void start(Home& h) {
    int to_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int from_child[2];
    if (::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    test::ChildIo io;
    io.copy(STDIN_FILENO, to_child[0])
        .copy(STDOUT_FILENO, from_child[1])
        .to_file(STDERR_FILENO, logs_ / ("child-" + h.label + ".err"), true);
    h.pid = test::spawn_program({KELP_SOAK_CHILD, h.state.string(), downloads_.string()}, io, child_env());
    ::close(to_child[0]);
    ::close(from_child[1]);
    h.in = to_child[1];
    h.out = from_child[0];
    h.buffer.clear();
    const json ready = read_answer(h);
    if (!ready.contains("ready")) broken(0, "the program on " + h.label + " did not open: " + ready.dump());
  }

  json ask(Home& h, const std::string& command) {
    const std::string line = command + "\n";
    if (::write(h.in, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      broken(0, "the program on " + h.label + " ended by itself (" + exit_text(h) + ")" + err_tail(h));
    }
    return read_answer(h);
  }

  // Kills (or reaps, once it has ended) the program on `h`.
  void end_child(Home& h, bool kill) {
    if (!h.up()) return;
    if (kill) ::kill(h.pid, SIGKILL);
    test::wait_program(h.pid);
    ::close(h.in);
    ::close(h.out);
    h.pid = -1;
  }

  // Waits for a program told to end; none that does within the grace is a stall.
  void wait_exit(Home& h) {
    const auto deadline = Clock::now() + kAnswerBound;
    int status = 0;
    while (::waitpid(h.pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) broken(6, "the program on " + h.label + " did not end after its stop");
      std::this_thread::sleep_for(kLook);
    }
    ::close(h.in);
    ::close(h.out);
    h.pid = -1;
  }

  // ---- looking

  // Reads every program's list into the items, and checks what is judged
  // while items run (progress floors, stalls).
  void look() {
    for (std::size_t hi = 0; hi < homes_.size(); ++hi) {
      Home& h = homes_[hi];
      if (!h.up()) continue;
      const json list = ask(h, "list");
      std::set<std::uint64_t> seen;
      for (const auto& j : list) {
        const std::uint64_t id = j["id"];
        seen.insert(id);
        Item* item = find(hi, id);
        if (!item) continue;
        update(*item, j);
      }
      for (auto& item : items_) {
        if (item.home != hi || item.removed || seen.count(item.id)) continue;
        // An item whose add no save had recorded before a kill: the program
        // rightly does not know it. Whatever it left must still go.
        item.removed = true;
        item.status = "lost";
        note("  " + item.label() + " was not saved before the program ended; it is gone");
      }
    }
  }

  void update(Item& item, const json& j) {
    const std::string status = j["status"];
    const std::uint64_t done = j["done"];
    if (done != item.done || status != item.status) item.progressed = Clock::now();
    item.status = status;
    item.done = done;
    item.name = j["name"];
    item.phase = j["phase"].is_null() ? "" : j["phase"].get<std::string>();
    item.added_at = j["added_at"];
    item.path = j["path"].is_null() ? std::nullopt : std::optional<std::string>(j["path"].get<std::string>());
    item.error = j["error"].is_null() ? std::nullopt : std::optional<std::string>(j["error"].get<std::string>());
    check_floor(item);
    check_stall(item);
  }

  // ---- invariants judged as items run

  // 4: a resumed item goes on from its durable bytes, under its own name.
  void check_floor(Item& item) {
    if (!item.floor) return;
    if (item.tampered || item.changed || item.removed) return (void)item.floor.reset();
    const Floor& f = *item.floor;
    if (item.status == "completed") {
      if (item.path && fs::path(*item.path).filename() != f.name) {
        broken(4, item.label() + " had " + sizes(f.durable) + " durable in \"" + f.name + "\" (" + f.after +
                      ") and completed as " + *item.path + " instead");
      }
      item.floor.reset();
      return;
    }
    // Held until its job runs again.
    if (item.status != "running") return;
    // Before its job's first report the list shows the record's count, and
    // while its first request waits out a refusal ("retrying") the job shows
    // 0: neither says what the job will take up.
    if ((item.phase != "downloading" && item.phase != "verifying") || item.name.empty()) return;
    if (item.name != f.name) {
      broken(4, item.label() + " had " + sizes(f.durable) + " durable in \"" + f.name + "\" (" + f.after +
                    ") and went on as \"" + item.name + "\" at " + sizes(item.done));
    }
    if (item.done + kMargin < f.durable) {
      broken(4, item.label() + " had " + sizes(f.durable) + " durable (" + f.after + ") and went on from " +
                    sizes(item.done));
    }
    item.floor.reset();
  }

  // 6: a running item whose server serves gets bytes.
  void check_stall(const Item& item) {
    if (item.status != "running") return;
    if (Clock::now() - item.progressed > kStallBound) {
      broken(6, item.label() + " has been running without a new byte at " + sizes(item.done) + " for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStallBound).count()) + " s");
    }
  }

  // Looks until `ready` holds; false when `bound` passed first.
  bool wait_for(const std::function<bool()>& ready, std::chrono::seconds bound = kSettleBound) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      look();
      if (ready()) return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(kLook);
    }
  }

  // ---- invariants judged after every step

  void check_all() {
    check_completed_files();
    check_no_shared_file();
    check_kept();
    check_outside();
    if (std::none_of(items_.begin(), items_.end(), [](const Item& i) { return i.live(); })) check_left_over();
  }

  // 1
  void check_completed_files() {
    for (auto& item : items_) {
      if (item.removed || item.status != "completed") continue;
      if (!item.path) broken(1, item.label() + " completed without a path");
      struct stat st{};
      if (::stat(item.path->c_str(), &st) != 0)
        broken(1, item.label() + " completed but " + *item.path + " is missing");
      const std::string mark = *item.path + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
      if (mark == item.verified) continue;
      const std::string got = test::read_file(*item.path);
      const auto& versions = item.source->versions;
      bool right = false;
      for (std::size_t v = item.first_version; v < versions.size() && !right; ++v) right = got == *versions[v];
      if (!right) {
        const std::string& last = *versions.back();
        std::size_t at = 0;
        while (at < got.size() && at < last.size() && got[at] == last[at]) ++at;
        bool older = false;
        for (std::size_t v = 0; v < item.first_version; ++v) older = older || got == *versions[v];
        broken(1, item.label() + " completed as " + *item.path + " with " + std::to_string(got.size()) +
                      " bytes that are not the server's file (" + std::to_string(last.size()) +
                      " bytes; first difference at " + std::to_string(at) + ")" +
                      (older ? ": a version from before it was added" : ""));
      }
      item.verified = mark;
    }
  }

  // 2
  void check_no_shared_file() {
    std::map<std::string, std::string> owners;
    for (const auto& item : items_) {
      if (item.removed || item.status != "completed" || !item.path) continue;
      const std::string home = homes_[item.home].label;
      auto [it, fresh] = owners.emplace(*item.path, home + " " + item.label());
      if (!fresh) broken(2, home + " " + item.label() + " and " + it->second + " both completed as " + *item.path);
      if (foreign_.count(*item.path))
        broken(2, item.label() + " completed on " + *item.path + ", another program's file");
      if (kept_files_.count(*item.path)) {
        broken(2, item.label() + " completed on " + *item.path + ", the file of an item removed before it");
      }
    }
    for (const auto& [path, bytes] : foreign_) {
      std::error_code ec;
      if (!fs::exists(path, ec)) broken(2, "another program's file " + path + " was deleted or moved");
      if (test::read_file(path) != bytes) broken(2, "another program's file " + path + " was written to");
    }
  }

  // 3
  void check_kept() {
    for (const auto& item : items_) {
      if (!item.kept || item.tampered || item.removed || item.status != "paused") continue;
      const Kept& k = *item.kept;
      const std::string who = homes_[item.home].label + " " + item.label();
      if (k.journal) {
        std::error_code ec;
        if (!fs::exists(*k.journal, ec))
          broken(3, "the journal " + k.journal->string() + " of paused " + who + " is gone");
        if (test::read_file(*k.journal) != k.journal_text) {
          broken(3, "the journal " + k.journal->string() + " of paused " + who + " was rewritten");
        }
      }
      struct stat st{};
      if (::stat(k.part.c_str(), &st) != 0)
        broken(3, "the part file " + k.part.string() + " of paused " + who + " is gone");
      if (st.st_ino != k.ino || static_cast<std::uintmax_t>(st.st_size) != k.size) {
        broken(3, "the part file " + k.part.string() + " of paused " + who + " was replaced or changed");
      }
    }
  }

  // 7
  void check_outside() {
    std::set<std::string> allowed = {downloads_.filename(), outside_.filename()};
    for (const auto& h : homes_) allowed.insert(h.state.filename());
    for (const auto& e : fs::directory_iterator(root_)) {
      if (!allowed.count(e.path().filename()))
        broken(7, e.path().string() + " was written outside the download and state folders");
    }
    for (const auto& e : fs::recursive_directory_iterator(outside_)) {
      broken(7, e.path().string() + " was written in the home and temp folders");
    }
  }

  // 5, waiting a while for what is removed after a save.
  void check_left_over() {
    std::vector<std::string> extra;
    const auto leftovers = [&] {
      extra.clear();
      std::set<std::string> allowed = kept_files_;
      allowed.insert(may_finish_.begin(), may_finish_.end());
      for (const auto& item : items_) {
        if (!item.removed && item.status == "completed" && item.path) allowed.insert(*item.path);
      }
      for (const auto& [path, bytes] : foreign_) allowed.insert(path);
      for (const auto& e : fs::directory_iterator(downloads_)) {
        if (!allowed.count(e.path().string())) extra.push_back(e.path().string());
      }
      for (const auto& h : homes_) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(h.state, ec)) {
          const std::string name = e.path().filename();
          if (name != "downloads.json" && name != "kelp.lock") extra.push_back(e.path().string());
        }
      }
      return extra.empty();
    };
    if (wait_for(leftovers, 30s)) return;
    std::string list;
    for (const auto& e : extra) list += "\n    " + e;
    broken(5, "every item is completed or removed, and these are left:" + list);
  }

  // ---- what the operations share

  std::vector<Item*> items_where(const std::function<bool(const Item&)>& f) {
    std::vector<Item*> out;
    for (auto& item : items_) {
      if (!item.removed && homes_[item.home].up() && f(item)) out.push_back(&item);
    }
    return out;
  }

  template <class T>
  T* any_of(const std::vector<T*>& v) {
    return v.empty() ? nullptr : v[pick(0, v.size() - 1)];
  }

  Home& any_home() {
    std::vector<Home*> up;
    for (auto& h : homes_) {
      if (h.up()) up.push_back(&h);
    }
    return *any_of(up);
  }

  std::size_t index_of(const Home& h) const { return static_cast<std::size_t>(&h - homes_.data()); }

  Item* find(std::size_t home, std::uint64_t id) {
    for (auto& item : items_) {
      if (item.home == home && item.id == id && !item.removed) return &item;
    }
    return nullptr;
  }

  // The item's part file and journal as they are now: its journal is the one
  // that names its link and its owner key (which ends in its id and its add
  // time); without one, the part file of its name.
  std::optional<Kept> files_of(const Item& item) {
    Kept k;
    const std::string suffix = "-" + std::to_string(item.id) + "-" + std::to_string(item.added_at);
    int found = 0;
    for (const auto& e : fs::directory_iterator(downloads_)) {
      const std::string name = e.path().filename();
      if (!name.ends_with(".kelp-journal")) continue;
      const auto j = engine::read_journal(e.path());
      if (!j || j->urls.empty() || j->urls.front() != item.urls.front()) continue;
      if (!j->owner || !j->owner->ends_with(suffix)) continue;
      ++found;
      k.journal = e.path();
      k.journal_text = test::read_file(e.path());
      k.durable = j->done.total();
      k.part = e.path().parent_path() / name.substr(0, name.size() - std::string("-journal").size());
    }
    if (found > 1) return std::nullopt;  // two state folders' items alike: cannot tell whose
    if (!found) {
      // A name tells whose part file it is only while no other item has the
      // same link (and so the same name in mind).
      const bool twin = std::any_of(items_.begin(), items_.end(), [&](const Item& other) {
        return &other != &item && !other.removed && other.urls.front() == item.urls.front();
      });
      if (item.name.empty() || twin) return std::nullopt;
      k.part = downloads_ / (item.name + ".kelp");
    }
    struct stat st{};
    if (::stat(k.part.c_str(), &st) != 0) return std::nullopt;
    k.ino = st.st_ino;
    k.size = static_cast<std::uintmax_t>(st.st_size);
    return k;
  }

  void keep_files(Item& item) { item.kept = item.tampered ? std::nullopt : files_of(item); }

  // The floor a resume of `item` must keep, from what it had durable.
  void set_floor(Item& item, const std::string& after) {
    item.floor.reset();
    if (item.tampered || item.changed || !item.kept || !item.kept->journal || item.kept->durable == 0) return;
    // Only a server that answers ranges lets a resume keep anything.
    if (item.source->kind != "ranged" && item.source->kind != "nginx") return;
    std::string name = item.kept->part.filename();
    name.resize(name.size() - std::string(".kelp").size());
    item.floor = Floor{item.kept->durable, name, after};
  }

  // Ends the program on `h` in one of the ways it can end, and starts it
  // again: kill (a random moment), stop (everything paused first) or close
  // (saved, jobs cut off). Each item that was under way is resumed with the
  // floor of what it had durable.
  std::string restart(Home& h, const std::string& how, const std::function<void()>& between = {}) {
    look();
    std::vector<Item*> under_way = items_where([&](const Item& i) { return i.home == index_of(h) && i.active(); });
    std::string said;
    if (how == "kill") {
      const auto after = std::chrono::milliseconds(pick(0, 1500));
      std::this_thread::sleep_for(after);
      end_child(h, true);
      said = "after " + std::to_string(after.count()) + " ms";
    } else {
      const json r = ask(h, how);
      if (how == "stop" && !r.value("stopped", false))
        broken(6, "a stop on " + h.label + " did not end within its grace");
      if (!r.value("saved", false)) said = "(the list was not saved)";
      wait_exit(h);
    }
    for (Item* item : under_way) keep_files(*item);
    if (between) between();
    start(h);
    for (Item* item : under_way) set_floor(*item, how + " of " + h.label);
    look();
    for (Item* item : under_way) {
      if (item->removed) continue;
      if (item->status == "paused" || item->status == "failed") ask(h, "resume " + std::to_string(item->id));
      item->kept.reset();
    }
    return said;
  }

  // Lets the downloads run on until they have fetched `bytes` more, or
  // nothing runs.
  void run_on(std::uint64_t bytes) {
    auto total = [&] {
      std::uint64_t t = 0;
      for (const auto& i : items_) t += i.removed ? 0 : i.done;
      return t;
    };
    look();
    const std::uint64_t from = total();
    wait_for([&] {
      return total() >= from + bytes ||
             std::none_of(items_.begin(), items_.end(), [](const Item& i) { return !i.removed && i.active(); });
    });
  }

  void note(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    steps_.push_back(line);
  }

  // ---- the operations' bodies

  std::string add(const std::string& kind) {
    Home& h = any_home();
    Item item;
    item.home = index_of(h);
    json request;
    if (kind == "present") {
      // Mostly one still under way or paused: a finished one is only a name.
      auto others = items_where([](const Item& i) { return i.live(); });
      if (others.empty() || coin(4)) others = items_where([](const Item&) { return true; });
      Item* other = any_of(others);
      if (!other) return "";
      item.urls = other->urls;
      item.source = other->source;
    } else {
      const std::string server_kind = kind == "mirrors" || kind == "checksum" || kind == "link" ? "ranged" : kind;
      const std::string name = server_kind.substr(0, 1) + std::to_string(++made_) + ".bin";
      Source& s = servers_.add(server_kind, name, test::random_bytes(pick(256 << 10, 6 << 20), pick(1, 1u << 30)));
      item.source = &s;
      item.urls = {servers_.url(s)};
      if (kind == "mirrors") item.urls.push_back(servers_.url(s, true));
      if (kind == "checksum") request["checksum"] = "sha256:" + test::sha256_hex(*s.versions.back());
    }
    item.first_version = item.source->versions.size() - 1;
    request["urls"] = item.urls;
    // A link already present is often added to wait, as a user queues it
    // again; it then never starts before its removal.
    const bool paused = coin(kind == "present" ? 2 : 4);
    if (paused) request["paused"] = true;
    const json r = ask(h, "add " + request.dump());
    if (!r.contains("id")) broken(0, "add on " + h.label + " refused: " + r.dump());
    item.id = r["id"];
    items_.push_back(item);
    return h.label + " " + items_.back().label() + " " + item.urls.front() + (item.urls.size() > 1 ? " + mirror" : "") +
           (paused ? " paused" : "");
  }

  std::string pause() {
    Item* item = any_of(items_where([](const Item& i) { return i.active(); }));
    if (!item) return "";
    Home& h = homes_[item->home];
    ask(h, "pause " + std::to_string(item->id));
    if (!wait_for([&] { return item->removed || !item->active(); })) {
      broken(6, "a pause of " + h.label + " " + item->label() + " did not end");
    }
    if (item->status == "paused") keep_files(*item);
    return h.label + " " + item->label() + " at " + sizes(item->done) + " -> " + item->status;
  }

  std::string resume() {
    Item* item = any_of(items_where([](const Item& i) { return i.status == "paused" || i.status == "failed"; }));
    if (!item) return "";
    Home& h = homes_[item->home];
    set_floor(*item, "a pause");
    item->kept.reset();
    ask(h, "resume " + std::to_string(item->id));
    return h.label + " " + item->label() + " from " + sizes(item->done) +
           (item->error ? " (failed: " + *item->error + ")" : "");
  }

  std::string remove() {
    Item* item = any_of(items_where([](const Item&) { return true; }));
    if (!item) return "";
    Home& h = homes_[item->home];
    const bool with_file = coin();
    const std::string was = item->status;
    const std::uint64_t id = item->id;
    ask(h, "remove " + std::to_string(id) + (with_file ? " 1" : " 0"));
    item->removed = true;
    const std::size_t home = item->home;
    if (!wait_for([&] {
          for (const auto& j : ask(homes_[home], "list")) {
            if (j["id"] == id) return false;
          }
          return true;
        })) {
      broken(6, "the removal of " + h.label + " " + item->label() + " did not end");
    }
    if (was == "completed" && !with_file && item->path) kept_files_.insert(*item->path);
    // A job told to stop for a removal may finish first: its file, which the
    // removal was not asked to delete, may stay.
    if ((was == "running" || was == "queued") && !with_file && !item->name.empty()) {
      may_finish_.insert((downloads_ / item->name).string());
    }
    return h.label + " " + item->label() + " (" + was + ")" + (with_file ? " with its file" : "");
  }

  std::string tamper() {
    Item* item = any_of(items_where([](const Item& i) { return i.live() && !i.tampered; }));
    if (!item) return "";
    const auto files = files_of(*item);
    if (!files) return "";
    item->tampered = true;
    item->kept.reset();
    item->floor.reset();
    if (coin()) {
      std::error_code ec;
      fs::remove(files->part, ec);
      return homes_[item->home].label + " " + item->label() + ": " + files->part.filename().string() + " deleted";
    }
    std::string bytes = test::random_bytes(pick(1, 3 << 20), pick(1, 1u << 30));
    const fs::path tmp = downloads_ / "other-program.tmp";
    test::write_file(tmp, bytes);
    fs::rename(tmp, files->part);
    foreign_[files->part.string()] = std::move(bytes);
    return homes_[item->home].label + " " + item->label() + ": " + files->part.filename().string() +
           " replaced by another file of " + sizes(foreign_[files->part.string()].size());
  }

  std::string change() {
    auto candidates = items_where([](const Item& i) { return i.live(); });
    Item* item = any_of(candidates);
    if (!item) return "";
    Source& s = *item->source;
    servers_.change(s, test::random_bytes(pick(256 << 10, 6 << 20), pick(1, 1u << 30)));
    for (auto& other : items_) {
      if (other.source == &s) other.changed = true;
    }
    return s.kind + "/" + s.name + " now " + sizes(s.versions.back()->size());
  }

  std::string cut() {
    const int n = static_cast<int>(pick(1, 8));
    servers_.cut(n);
    return "the next " + std::to_string(n) + " answers break off";
  }

  std::string busy() {
    const int n = static_cast<int>(pick(1, 8));
    servers_.busy(n);
    return "the next " + std::to_string(n) + " answers are 503, retry after 1 s";
  }

  // The download and state folders' disk, a tmpfs of the soak's own, filled
  // by another program until at most a few MiB are free, for as long as the
  // downloads take to stop or fail on it, then freed.
  std::string fill() {
    struct statvfs fs_info{};
    if (::statvfs(downloads_.c_str(), &fs_info) != 0) return "";
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs_info.f_bavail) * fs_info.f_frsize;
    const std::uint64_t keep = pick(0, 4 << 20);
    if (free_bytes <= keep) return "";
    const fs::path filler = downloads_ / "other-program.fill";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return "";
    const int filled = ::posix_fallocate(fd, 0, static_cast<off_t>(free_bytes - keep));
    ::close(fd);
    std::set<const Item*> failed_before;
    for (const auto& item : items_) {
      if (item.status == "failed") failed_before.insert(&item);
    }
    wait_for(
        [&] { return std::none_of(items_.begin(), items_.end(), [](const Item& i) { return i.status == "running"; }); },
        20s);
    std::string said = "the disk filled to " + sizes(keep) + " free" + (filled ? " (short)" : "");
    for (const auto& item : items_) {
      if (!item.removed && item.status == "failed" && !failed_before.count(&item))
        said += "; " + item.label() + " failed";
    }
    std::error_code ec;
    fs::remove(filler, ec);
    return said + "; then freed";
  }

  std::string move_state() {
    Home& h = any_home();
    const fs::path from = h.state;
    const fs::path to = root_ / ("state-" + h.label + std::to_string(++moves_));
    const std::string how = coin() ? "stop" : "kill";
    const std::string said = restart(h, how, [&] {
      fs::rename(from, to);
      h.state = to;
    });
    return h.label + " " + from.filename().string() + " -> " + to.filename().string() + " after a " + how + " " + said;
  }

  std::string second() {
    Home& b = homes_[1];
    start(b);
    return "b on " + b.state.filename().string() + " beside a, on the same download folder";
  }

  // ---- the end: every item resumed until it completes or fails; the
  // failed ones removed with their files; then invariant 5.

  void finish() {
    note("finish: every item resumed until it ends");
    for (int round = 0; round < 2; ++round) {
      look();
      for (auto& item : items_) {
        if (item.removed || !homes_[item.home].up()) continue;
        if (item.status == "paused" || item.status == "failed") {
          set_floor(item, "a pause");
          item.kept.reset();
          ask(homes_[item.home], "resume " + std::to_string(item.id));
        }
      }
      if (!wait_for(
              [&] {
                return std::none_of(items_.begin(), items_.end(),
                                    [](const Item& i) { return !i.removed && i.active(); });
              },
              std::chrono::duration_cast<std::chrono::seconds>(kFinishBound))) {
        broken(6, "items still under way " + std::to_string(kFinishBound.count()) + " s into the finish");
      }
      check_all();
    }
    for (auto& item : items_) {
      if (item.removed || item.status != "failed") continue;
      note("finish: remove " + homes_[item.home].label + " " + item.label() +
           " with its file (failed: " + item.error.value_or("") + ")");
      const std::uint64_t id = item.id;
      Home& h = homes_[item.home];
      ask(h, "remove " + std::to_string(id) + " 1");
      item.removed = true;
    }
    check_all();
    check_left_over();
    for (auto& h : homes_) {
      if (!h.up()) continue;
      const json r = ask(h, "stop");
      if (!r.value("stopped", false)) broken(6, "the last stop on " + h.label + " did not end within its grace");
      wait_exit(h);
    }
    check_all();
  }

  bool second_started() const { return homes_[1].up(); }
  bool small_disk() const { return small_disk_; }
  bool small_disk_ = false;

  int run(const std::vector<Operation>& table);

 private:
  json read_answer(Home& h) {
    const auto deadline = Clock::now() + kAnswerBound;
    for (;;) {
      const auto nl = h.buffer.find('\n');
      if (nl != std::string::npos) {
        std::string line = h.buffer.substr(0, nl);
        h.buffer.erase(0, nl + 1);
        return json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) broken(0, "the program on " + h.label + " did not answer within 60 s");
      pollfd p{h.out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) < 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(h.out, chunk, sizeof chunk);
      if (n == 0) broken(0, "the program on " + h.label + " ended by itself (" + exit_text(h) + ")" + err_tail(h));
      if (n > 0) h.buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // This process's environment with the home, the desktop's folders and the
  // temp folder in `outside_`, which must stay empty.
  std::vector<std::string> child_env() const {
    static const std::set<std::string> moved = {"HOME",           "TMPDIR",         "XDG_DATA_HOME",  "XDG_CONFIG_HOME",
                                                "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!moved.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& name : moved) env.push_back(name + "=" + outside_.string());
    return env;
  }

  std::string exit_text(Home& h) {
    int status = 0;
    if (::waitpid(h.pid, &status, 0) != h.pid) return "?";
    h.pid = -1;
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
  }

  std::string err_tail(const Home& h) {
    std::string err = test::read_file(logs_ / ("child-" + h.label + ".err"));
    if (err.size() > 4000) err = err.substr(err.size() - 4000);
    return err.empty() ? "" : "; its stderr ends:\n" + err;
  }

 public:
  Options options_;
  std::vector<std::string> steps_;
  std::size_t operations_ = 0;

 private:
  std::mt19937_64 gen_;
  fs::path root_;
  fs::path logs_;
  fs::path downloads_;
  fs::path outside_;
  Servers servers_;
  std::vector<Home> homes_;
  std::deque<Item> items_;                      // stable addresses
  std::map<std::string, std::string> foreign_;  // another program's files: path -> bytes
  std::set<std::string> kept_files_;            // completed files left by a removal without them
  std::set<std::string> may_finish_;            // files of items removed while they ran, without them
  std::size_t made_ = 0;
  std::size_t moves_ = 0;
};

// The operations: kind, weight, when it can run, what it does.
const std::vector<Operation> kOperations = {
    {"link", 6, [](Soak&) { return true; }, [](Soak& s) { return s.add("link"); }},
    {"mirrors", 2, [](Soak&) { return true; }, [](Soak& s) { return s.add("mirrors"); }},
    {"present", 2, [](Soak&) { return true; }, [](Soak& s) { return s.add("present"); }},
    {"unknown", 2, [](Soak&) { return true; }, [](Soak& s) { return s.add("unknown"); }},
    {"noranges", 2, [](Soak&) { return true; }, [](Soak& s) { return s.add("noranges"); }},
    {"coded", 2, [](Soak&) { return true; }, [](Soak& s) { return s.add("coded"); }},
    {"nginx", 3, [](Soak&) { return true; }, [](Soak& s) { return s.add("nginx"); }},
    {"checksum", 2, [](Soak&) { return true; }, [](Soak& s) { return s.add("checksum"); }},
    {"pause", 5, [](Soak&) { return true; }, [](Soak& s) { return s.pause(); }},
    {"resume", 5, [](Soak&) { return true; }, [](Soak& s) { return s.resume(); }},
    {"remove", 3, [](Soak&) { return true; }, [](Soak& s) { return s.remove(); }},
    {"kill", 3, [](Soak&) { return true; },
     [](Soak& s) {
       Home& h = s.any_home();
       return h.label + " " + s.restart(h, "kill");
     }},
    {"stop", 2, [](Soak&) { return true; },
     [](Soak& s) {
       Home& h = s.any_home();
       return h.label + " " + s.restart(h, "stop");
     }},
    {"close", 2, [](Soak&) { return true; },
     [](Soak& s) {
       Home& h = s.any_home();
       return h.label + " " + s.restart(h, "close");
     }},
    {"change", 2, [](Soak&) { return true; }, [](Soak& s) { return s.change(); }},
    {"cut", 2, [](Soak&) { return true; }, [](Soak& s) { return s.cut(); }},
    {"busy", 1, [](Soak&) { return true; }, [](Soak& s) { return s.busy(); }},
    {"fill", 1, [](Soak& s) { return s.small_disk(); }, [](Soak& s) { return s.fill(); }},
    {"move", 1, [](Soak&) { return true; }, [](Soak& s) { return s.move_state(); }},
    {"second", 2, [](Soak& s) { return !s.second_started(); }, [](Soak& s) { return s.second(); }},
    {"tamper", 2, [](Soak&) { return true; }, [](Soak& s) { return s.tamper(); }},
};

int Soak::run(const std::vector<Operation>& table) {
  std::vector<const Operation*> enabled;
  for (const auto& op : table) {
    if ((options_.only.empty() || options_.only.count(op.kind)) && !options_.without.count(op.kind)) {
      enabled.push_back(&op);
    }
  }
  start(homes_[0]);
  const auto end = Clock::now() + std::chrono::duration<double, std::ratio<60>>(options_.minutes);
  std::size_t& count = operations_;
  std::set<std::string> kinds;
  // An operation with nothing to act on (a pause with nothing running) is
  // drawn again; the bound ends a run whose table can never act.
  for (std::size_t draws = 0; !enabled.empty() && draws < 100'000; ++draws) {
    if (options_.steps ? count >= *options_.steps : Clock::now() >= end) break;
    int total = 0;
    std::vector<const Operation*> now;
    for (const auto* op : enabled) {
      if (op->can(*this)) {
        now.push_back(op);
        total += op->weight;
      }
    }
    if (now.empty()) break;
    int at = static_cast<int>(pick(1, static_cast<std::uint64_t>(total)));
    const Operation* op = now.front();
    for (const auto* o : now) {
      if ((at -= o->weight) <= 0) {
        op = o;
        break;
      }
    }
    look();
    const std::string said = op->run(*this);
    if (said.empty()) continue;
    ++count;
    kinds.insert(op->kind);
    char head[32];
    std::snprintf(head, sizeof head, "%4zu %-8s ", count, op->kind);
    note(head + said);
    run_on(pick(0, 3 << 19));
    check_all();
  }
  finish();
  std::printf("soak: %zu operations (%zu kinds), seed %llu, 0 invariants broken\n", count, kinds.size(),
              static_cast<unsigned long long>(options_.seed));
  return 0;
}

std::set<std::string> kinds_of(std::string_view list) {
  std::set<std::string> out;
  std::string item;
  std::istringstream in{std::string(list)};
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.insert(item);
  }
  return out;
}

int usage(const std::string& message) {
  std::string kinds;
  for (const auto& op : kOperations) kinds += std::string(kinds.empty() ? "" : ",") + op.kind;
  std::fprintf(stderr,
               "%s\nusage: kelp_soak [--seed N] [--minutes M] [--steps N] [--without KIND,...] [--only KIND,...]\n"
               "kinds: %s\n",
               message.c_str(), kinds.c_str());
  return 2;
}

}  // namespace
}  // namespace kelp::soak

int main(int argc, char** argv) {
  using namespace kelp::soak;
  Options options;
  options.seed = std::random_device{}();
  std::string replay;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage("missing value after " + arg);
    const std::string value = argv[++i];
    try {
      if (arg == "--seed") {
        options.seed = std::stoull(value);
      } else if (arg == "--minutes") {
        options.minutes = std::stod(value);
      } else if (arg == "--steps") {
        options.steps = std::stoull(value);
      } else if (arg == "--without") {
        options.without = kinds_of(value);
      } else if (arg == "--only") {
        options.only = kinds_of(value);
      } else {
        return usage("unknown option " + arg);
      }
    } catch (const std::exception&) {
      return usage("bad value for " + arg + ": " + value);
    }
    if (arg != "--seed" && arg != "--minutes" && arg != "--steps") replay += " " + arg + " " + value;
  }
  for (const auto& set : {options.without, options.only}) {
    for (const auto& kind : set) {
      if (std::none_of(kOperations.begin(), kOperations.end(), [&](const Operation& op) { return kind == op.kind; })) {
        return usage("no operation kind " + kind);
      }
    }
  }
  std::printf("soak: seed %llu\n", static_cast<unsigned long long>(options.seed));
  std::fflush(stdout);

  // The run's folders: `root` holds only the download and state folders
  // (and the empty stand-in for home and temp); the servers' files and the
  // programs' stderr live beside it.
  char root_template[] = "/tmp/kelp-soak-XXXXXX";
  char logs_template[] = "/tmp/kelp-soak-logs-XXXXXX";
  if (!::mkdtemp(root_template) || !::mkdtemp(logs_template)) return usage("cannot make a temp folder");
  const fs::path root = root_template;
  const fs::path logs = logs_template;
  // nginx's workers (nobody) read the served files.
  fs::permissions(logs, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  fs::create_directories(logs / "www");
  // As root, the run's folders live on a tmpfs of their own in a mount
  // namespace of this process (made before any thread), so that the disk
  // can be filled without touching the machine's; the programs inherit it.
  bool small_disk = false;
  if (::geteuid() == 0 && !options.without.count("fill") && (options.only.empty() || options.only.count("fill"))) {
    small_disk = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=512m,mode=0700") == 0;
  }

  int status = 0;
  std::size_t steps = 0;
  {
    std::optional<Soak> soak;
    try {
      soak.emplace(options, root, logs);
      soak->small_disk_ = small_disk;
      status = soak->run(kOperations);
    } catch (const Broken& b) {
      if (soak) steps = soak->operations_;
      std::printf("\nsoak: invariant %d broken: %s\n  %s\n", b.invariant, invariant_text(b.invariant), b.what.c_str());
      if (soak) {
        std::printf("steps that led to it:\n");
        for (const auto& line : soak->steps_) std::printf("  %s\n", line.c_str());
      }
      std::printf("replay: scripts/soak --seed %llu --steps %zu%s\nfolders kept: %s %s%s\n",
                  static_cast<unsigned long long>(options.seed), steps, replay.c_str(), root.c_str(), logs.c_str(),
                  small_disk ? " (the first on a tmpfs that ends with this run: --without fill keeps it)" : "");
      std::fflush(stdout);
      status = 1;
    } catch (const std::exception& e) {
      // The soak's own failure, not the program's.
      std::printf("\nsoak: stopped by its own error: %s\nreplay: scripts/soak --seed %llu%s\nfolders kept: %s %s\n",
                  e.what(), static_cast<unsigned long long>(options.seed), replay.c_str(), root.c_str(), logs.c_str());
      std::fflush(stdout);
      status = 2;
    }
  }
  if (status == 0) {
    std::error_code ec;
    if (small_disk) ::umount2(root.c_str(), MNT_DETACH);
    fs::remove_all(root, ec);
    fs::remove_all(logs, ec);
  }
  return status;
}
