// The soak: a seeded random sequence of what users and the world do to
// downloads, run against real Manager processes (kelp_soak_child, one per
// state folder, all on one download folder) and real servers (nginx with
// limit_rate, the scriptable server with and without ranges, of unknown
// size, coded, late to answer, answering few connections, closing after
// every answer, a stored gzip of a gzip, behind a mirror), with what must
// always hold checked after every step. Each operation is a row of
// kOperations, each invariant a small function of Soak.
//
//   kelp_soak [--seed N] [--minutes M] [--steps N] [--without KIND,...] [--only KIND,...]
//             [--child PATH] [--disk tmpfs|ext4|ext4-128|xfs]
//
// --child drives another build of the child (an older commit's, say) with
// this soak's operations and invariants. --disk puts the download folder on
// a loop image of that filesystem ("ext4-128": 128-byte inodes, so no birth
// times); the default is the run's tmpfs.
//
// Every step prints one line. The run ends with a count of each operation
// kind run and each invariant checked on a live item, then
// "soak: N operations (K kinds), seed S, 0 invariants broken" and exit 0
// (its folders removed), or, at the first broken invariant, with the
// invariant, the steps that led to it, the command line that replays them
// and where its folders are kept, exit 1. A stall that the whole machine
// shared (the soak's own clock stood still, or every running item of every
// program stalled at once) is said as such and ends with exit 3.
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
#include "support/codings.hpp"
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

constexpr auto kAnswerBound = 60s;   // a child's answer to one command
constexpr auto kSettleBound = 120s;  // an item reaching the state an operation waits for
// A running item without a new byte is stalled past the engine's own
// bounds: a connect, a response head and a wait for body data in a row,
// plus, for each refusal or cut-off answer the servers were told to give
// since its last byte, the longest back-off the engine waits after one
// (doubling from 2 s to 60 s, jittered by up to 1.2), plus a slack for
// the look itself.
constexpr auto kOwnTimeouts = 10s + 20s + 20s;
constexpr auto kStallSlack = 40s;
constexpr auto kFrozen = 3s;                  // the soak's own clock standing still this long is the machine's pause
constexpr auto kFinishBound = 300s;           // every item ending at the close of the run
constexpr auto kLook = 25ms;                  // between two looks at the lists
constexpr std::uint64_t kMargin = 256 << 10;  // what a resume may fetch again of its durable ranges
constexpr std::size_t kRate = 400'000;        // bytes per second on each connection of the scriptable server

// ---------------------------------------------------------------------------
// What went wrong, with the invariant's number (0: the program itself ended
// or stopped answering).

struct Broken {
  int invariant;
  std::string what;
};

[[noreturn]] void broken(int invariant, std::string what) { throw Broken{invariant, std::move(what)}; }

// A stall the whole machine shared: not the program's.
struct Frozen {
  std::string what;
};

std::chrono::seconds stall_bound(int refusals) {
  auto bound = std::chrono::duration_cast<std::chrono::seconds>(kOwnTimeouts + kStallSlack);
  for (int k = 1; k <= refusals; ++k) bound += std::chrono::seconds(std::min(2 << std::min(k, 5), 60) * 6 / 5 + 1);
  return bound;
}

// The soak's own clock: a thread that ticks every 100 ms and adds up the
// time it stood still beyond kFrozen (the machine paused, swapping, or
// every core taken for seconds). A stall is judged on live time only.
class Heartbeat {
 public:
  Heartbeat()
      : thread_([this] {
          auto last = Clock::now();
          while (!done_.load()) {
            std::this_thread::sleep_for(100ms);
            const auto now = Clock::now();
            if (now - last > kFrozen)
              frozen_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
            last = now;
          }
        }) {}
  ~Heartbeat() {
    done_ = true;
    thread_.join();
  }
  std::chrono::nanoseconds frozen() const { return std::chrono::nanoseconds(frozen_ns_.load()); }

 private:
  std::atomic<bool> done_{false};
  std::atomic<std::int64_t> frozen_ns_{0};
  std::thread thread_;
};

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
  // ranged, noranges, unknown, coded, nginx; late (every answer starts 2-5 s
  // late), few (only its first connections are answered, later ones are
  // held without a word), closing (the connection ends after every answer),
  // dblgz (a stored gzip of a gzip, labelled x-gzip, with a length and
  // ranges: the saved file is the stored bytes)
  std::string kind;
  std::string name;  // the file's name in its links
  // The SHA-256 of every content served so far, the current last: a
  // completed file must be one that was current at or after its item's add.
  // Only the current content is held (by the scriptable server's resource,
  // or in nginx's folder), and not once no live item needs it.
  std::vector<std::string> versions;
  std::shared_ptr<test::Resource> resource;  // the scriptable server's; swapped whole on a change
  bool held = true;
  std::uint64_t size = 0;              // the current content's
  std::atomic<std::uint64_t> sent{0};  // body bytes the scriptable servers wrote for it
  // Where in the file each piece of them was, in the order sent (under the
  // servers' lock).
  std::vector<engine::ByteRange> pieces;
  std::set<std::size_t> connections;  // the connections a "few" source answers (under the servers' lock)
  std::size_t answers = 3;            // how many those are (set before its link is given out)
};

class Servers {
 public:
  explicit Servers(const fs::path& www)
      : www_(www),
        primary_([this](const test::HttpRequest& q, test::Reply& r) { answer(q, r, 0); }),
        mirror_([this](const test::HttpRequest& q, test::Reply& r) { answer(q, r, 1); }),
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

  // The current content (empty once released).
  std::string current(const Source& s) {
    std::lock_guard lock(mu_);
    if (!s.held) return {};
    if (s.kind == "nginx") return test::read_file(www_ / s.name);
    return *s.resource->data();
  }

  // No live item needs it: its bytes go, later requests get 404.
  void release(Source& s) {
    std::lock_guard lock(mu_);
    if (!s.held) return;
    s.held = false;
    s.resource.reset();
    std::error_code ec;
    if (s.kind == "nginx") fs::remove(www_ / s.name, ec);
  }

  std::string url(const Source& s, bool mirror = false) const {
    const std::string path = "/" + s.kind + "/" + s.name;
    if (s.kind == "nginx") return nginx_.url("/" + s.name);
    return mirror ? mirror_.url(path) : primary_.url(path);
  }

  // How many of `s`'s sent pieces fell inside `done` from its piece `from` on.
  std::uint64_t sent_inside(const Source& s, std::size_t from, const engine::RangeSet& done) {
    std::lock_guard lock(mu_);
    std::uint64_t inside = 0;
    for (std::size_t i = from; i < s.pieces.size(); ++i) {
      for (const auto& r : done) {
        const auto lo = std::max(r.start, s.pieces[i].start);
        const auto hi = std::min(r.end, s.pieces[i].end);
        if (lo < hi) inside += hi - lo;
      }
    }
    return inside;
  }
  std::size_t pieces(const Source& s) {
    std::lock_guard lock(mu_);
    return s.pieces.size();
  }

  // A job started again (a resume, a program started again): a "few"
  // source answers its first connections as it did the last job's.
  void forget_connections() {
    std::lock_guard lock(mu_);
    for (auto& s : sources_) s.connections.clear();
  }

  // The next `n` answers of the scriptable servers break off.
  void cut(int n) { cuts_ = n; }
  // The next `n` answers of the scriptable servers are 503 with Retry-After.
  void busy(int n) { busy_ = n; }

 private:
  void put(Source& s, std::string data) {
    s.versions.push_back(test::sha256_hex(data));
    s.size = data.size();
    const std::string etag = "\"" + s.name + "-" + std::to_string(s.versions.size()) + "\"";
    if (s.kind == "nginx") {
      // Renamed into place with a later time, so that nginx's validators
      // change with the bytes and a reader never sees half of each.
      const fs::path tmp = www_ / (s.name + ".new");
      test::write_file(tmp, data);
      const timespec times[2] = {{static_cast<time_t>(1'600'000'000 + s.versions.size() * 100), 0},
                                 {static_cast<time_t>(1'600'000'000 + s.versions.size() * 100), 0}};
      ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
      fs::rename(tmp, www_ / s.name);
    } else {
      std::string last_modified = "Wed, 21 Oct 2015 07:" + std::to_string(10 + s.versions.size() % 50) + ":00 GMT";
      s.resource = std::make_shared<test::Resource>(std::move(data), etag, last_modified);
    }
  }

  static bool take(std::atomic<int>& left) {
    int c = left.load();
    while (c > 0 && !left.compare_exchange_weak(c, c - 1)) {
    }
    return c > 0;
  }

  // `built`'s steps into `reply`, each body write counted into the
  // source's `sent` and `pieces` once it is on the wire (in pieces, so that
  // a cut-off answer counts what went).
  void counted(const test::Reply& built, test::Reply& reply, Source& source) {
    constexpr std::size_t kPiece = 64 << 10;
    std::uint64_t base = 0;
    for (const auto& step : built.steps()) {
      if (const auto* send = std::get_if<test::Reply::Send>(&step)) {
        if (send->bytes.starts_with("HTTP/")) {
          // A 206's body starts where its Content-Range says.
          const auto range = send->bytes.find("Content-Range: bytes ");
          base = range == std::string::npos ? 0 : std::stoull(send->bytes.substr(range + 21));
          reply.send(send->bytes);
          continue;
        }
        for (std::size_t at = 0; at < send->bytes.size(); at += kPiece) {
          const std::size_t n = std::min(kPiece, send->bytes.size() - at);
          const engine::ByteRange piece{base + at, base + at + n};
          reply.send(send->bytes.substr(at, n)).then([this, &source, piece](test::Reply&) {
            source.sent += piece.length();
            std::lock_guard lock(mu_);
            source.pieces.push_back(piece);
          });
        }
        base += send->bytes.size();
      } else if (const auto* t = std::get_if<test::Reply::Throttle>(&step)) {
        reply.throttle(t->bytes_per_second);
      } else if (const auto* p = std::get_if<test::Reply::Pause>(&step)) {
        reply.pause(p->duration);
      } else if (std::holds_alternative<test::Reply::Reset>(step)) {
        reply.reset();
      } else if (std::holds_alternative<test::Reply::Close>(step)) {
        reply.close();
      } else if (std::holds_alternative<test::Reply::Stall>(step)) {
        reply.stall();
      } else {
        throw std::logic_error("a step the soak does not count");
      }
    }
  }

  void answer(const test::HttpRequest& q, test::Reply& reply, std::size_t server) {
    std::string path = q.target.substr(0, q.target.find('?'));
    const auto slash = path.find('/', 1);
    if (slash == std::string::npos) return (void)reply.respond(404);
    const std::string kind = path.substr(1, slash - 1);
    const std::string name = path.substr(slash + 1);
    std::shared_ptr<test::Resource> resource;
    Source* source = nullptr;
    bool answered = true;
    {
      std::lock_guard lock(mu_);
      for (auto& s : sources_) {
        if (s.name != name || s.kind != kind || !s.held) continue;
        resource = s.resource;
        source = &s;
        if (kind == "few") {
          // The first few connections of this link (each on its own
          // server) are all it answers.
          const std::size_t conn = q.connection * 2 + server;
          if (s.connections.size() < s.answers) s.connections.insert(conn);
          answered = s.connections.count(conn) > 0;
        }
      }
    }
    if (!resource) return (void)reply.respond(404);
    if (!answered) return (void)reply.stall();
    test::ServeOptions options;
    options.throttle = kRate;
    if (take(busy_)) return (void)reply.respond(503, {{"Retry-After", "1"}});
    const bool cut = take(cuts_);
    if (kind == "noranges") options.ranges = false;
    if (kind == "coded") options.coded_whole = "gzip";
    if (kind == "dblgz") options.coding_label = "x-gzip";
    if (kind == "late") {
      // 2-5 s, the same for the same request.
      const auto late = 2000 + (std::hash<std::string>{}(q.raw) + q.connection * 7919) % 3000;
      reply.pause(std::chrono::milliseconds(late));
    }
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
    test::Reply built;
    test::serve_resource(q, built, *resource, options);
    if (kind == "closing") built.close();
    counted(built, reply, *source);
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
  bool ended = false;  // told to end (a kill, a stop, a close): how it ended is read
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  std::string buffer;
  bool up() const { return pid > 0; }
};

// ---------------------------------------------------------------------------
// The soak's own record of an item.

struct Kept {  // what a live item has on disk, which only its own operations may change
  std::optional<fs::path> journal;
  std::string journal_text;
  fs::path part;
  ino_t ino = 0;
  std::uintmax_t size = 0;
  std::uint64_t durable = 0;  // the journal's done bytes
  engine::RangeSet done;      // and its ranges
  // The item as the list showed it when these were read: a change of
  // either is its own doing, and the files are read again.
  std::string status;
  std::uint64_t shown_done = 0;
};

struct Floor {  // what a resumed item must not fall below
  std::uint64_t durable = 0;
  engine::RangeSet done;
  std::string name;
  std::string after;            // what came before the resume
  std::size_t pieces_from = 0;  // its source's pieces sent from here on are the resume's
  bool named = false;           // its running name was judged
};

struct Item {
  std::size_t home = 0;
  std::uint64_t id = 0;
  std::vector<std::string> urls;
  Source* source = nullptr;
  std::size_t first_version = 0;
  std::uint64_t added_at = 0;
  bool removed = false;
  bool saved = false;           // in a list its program said it saved
  bool wrong_checksum = false;  // added with a checksum of other bytes: it must never complete
  bool cleared = false;         // completed, found right, and its file removed by the soak
  bool copy = false;            // in a copied state folder's list: the original's item, left alone there
  bool tampered = false;        // its part file replaced or deleted by another program
  bool changed = false;         // its server file changed since it started
  std::string status = "queued";
  std::string name;
  std::string phase;
  std::optional<std::string> path;
  std::optional<std::string> error;
  std::uint64_t done = 0;
  Clock::time_point progressed = Clock::now();
  std::chrono::nanoseconds frozen_at{};  // the soak's frozen time at `progressed`
  int refusals_at = 0;                   // refusals and cuts told to the servers by then
  std::optional<Kept> kept;
  std::optional<Floor> floor;
  std::string verified;  // the completed file last found right ("path:ino:size:mtime")

  bool active() const { return status == "queued" || status == "running"; }
  bool live() const { return !removed && status != "completed"; }
  std::string label() const { return "#" + std::to_string(id); }
};

struct Options {
  std::string child = KELP_SOAK_CHILD;
  std::string disk = "tmpfs";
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
  Soak(Options options, fs::path root, fs::path logs, fs::path downloads)
      : options_(std::move(options)),
        gen_(options_.seed),
        root_(std::move(root)),
        logs_(std::move(logs)),
        downloads_(std::move(downloads)),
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
    for (auto& h : homes_) end_child(h, true, false);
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
    h.pid = test::spawn_program({options_.child, h.state.string(), downloads_.string()}, io, child_env());
    ::close(to_child[0]);
    ::close(from_child[1]);
    h.in = to_child[1];
    h.out = from_child[0];
    h.buffer.clear();
    h.ended = false;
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

  // Kills the program on `h` and reads how it ended: by the kill, or by
  // itself before it (a sanitizer's abort, a crash), which is judged.
  void end_child(Home& h, bool kill, bool judge = true) {
    if (!h.up()) return;
    int status = 0;
    const bool before = ::waitpid(h.pid, &status, WNOHANG) == h.pid;
    if (!before) {
      if (kill) ::kill(h.pid, SIGKILL);
      ::waitpid(h.pid, &status, 0);
    }
    ::close(h.in);
    ::close(h.out);
    h.pid = -1;
    h.ended = true;
    if (!judge) return;
    ++checked_[0];
    if (before || !WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      broken(0, "the program on " + h.label + " ended by itself before its kill (" + status_text(status) + ")" +
                    err_tail(h));
    }
  }

  // Waits for a program told to end; none that does within the grace is a
  // stall, and any end but exit 0 is the program's fault.
  void wait_exit(Home& h, const std::string& after) {
    const auto deadline = Clock::now() + kAnswerBound;
    int status = 0;
    while (::waitpid(h.pid, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) broken(6, "the program on " + h.label + " did not end after its " + after);
      std::this_thread::sleep_for(kLook);
    }
    ::close(h.in);
    ::close(h.out);
    h.pid = -1;
    h.ended = true;
    ++checked_[0];
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      broken(0,
             "the program on " + h.label + " ended with " + status_text(status) + " after its " + after + err_tail(h));
    }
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
        if (item.saved) {
          broken(4, homes_[hi].label + " " + item.label() + " (" + item.status +
                        ") was in a list its program said it saved, and the list it started with has lost it");
        }
        // An item whose add no save had recorded before a kill: the program
        // rightly does not know it. Whatever it left must still go.
        item.removed = true;
        item.status = "lost";
        note("  " + item.label() + " was not saved before the program ended; it is gone");
      }
    }
    for (auto& item : items_) check_stall(item);
  }

  void update(Item& item, const json& j) {
    const std::string status = j["status"];
    const std::uint64_t done = j["done"];
    if (done != item.done || status != item.status) mark_progress(item);
    item.status = status;
    item.done = done;
    item.name = j["name"];
    item.phase = j["phase"].is_null() ? "" : j["phase"].get<std::string>();
    item.added_at = j["added_at"];
    item.path = j["path"].is_null() ? std::nullopt : std::optional<std::string>(j["path"].get<std::string>());
    item.error = j["error"].is_null() ? std::nullopt : std::optional<std::string>(j["error"].get<std::string>());
    check_floor(item);
  }

  void mark_progress(Item& item) {
    item.progressed = Clock::now();
    item.frozen_at = heartbeat_.frozen();
    item.refusals_at = refusals_;
  }

  // ---- invariants judged as items run

  // Whether another item ever fetched the same file (a job of a removed
  // one may still be on its way out), so that a byte sent cannot be told to
  // be this one's.
  bool shared_source(const Item& item) const {
    return std::any_of(items_.begin(), items_.end(),
                       [&](const Item& other) { return &other != &item && other.source == item.source; });
  }

  // 4, on the bytes sent: a resume fetches again at most a little of what
  // its journal had durable (a probe's first bytes, a piece in flight).
  void check_sent(Item& item, const Floor& f) {
    if (item.source->kind == "nginx" || shared_source(item) || !item.source->held) return;
    const std::uint64_t again = servers_.sent_inside(*item.source, f.pieces_from, f.done);
    ++checked_[4];
    if (again > kMargin) {
      broken(4, item.label() + " had " + sizes(f.durable) + " durable in \"" + f.name + "\" (" + f.after + ") of " +
                    sizes(item.source->size) + ", and its server has sent " + sizes(again) + " of those bytes again");
    }
  }

  // 4: a resumed item goes on from its durable bytes, under its own name.
  void check_floor(Item& item) {
    if (!item.floor) return;
    if (item.tampered || item.changed || item.removed) return (void)item.floor.reset();
    Floor& f = *item.floor;
    check_sent(item, f);
    if (item.status == "completed") {
      ++checked_[4];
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
    if (f.named) return;  // the name was judged; the bytes are judged on
    ++checked_[4];
    if (item.name != f.name) {
      broken(4, item.label() + " had " + sizes(f.durable) + " durable in \"" + f.name + "\" (" + f.after +
                    ") and went on as \"" + item.name + "\" at " + sizes(item.done));
    }
    // nginx's requests are not seen here: its report is judged instead.
    if (item.source->kind == "nginx" && item.done + kMargin < f.durable) {
      broken(4, item.label() + " had " + sizes(f.durable) + " durable (" + f.after + ") and went on from " +
                    sizes(item.done));
    }
    f.named = true;
  }

  // 6: a running item whose server serves gets bytes within the engine's
  // own time-outs and back-off, on live time.
  void check_stall(const Item& item) {
    if (item.removed || item.status != "running" || !homes_[item.home].up()) return;
    const auto frozen = heartbeat_.frozen() - item.frozen_at;
    const auto still = Clock::now() - item.progressed - frozen;
    const auto bound = stall_bound(refusals_ - item.refusals_at);
    ++checked_[6];
    if (still <= bound) return;
    const auto secs = [](auto d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
    const std::string what =
        homes_[item.home].label + " " + item.label() + " has been running without a new byte at " + sizes(item.done) +
        " for " + secs(still) + " s of live time (bound " + secs(bound) + " s), phase " +
        (item.phase.empty() ? "none" : item.phase) + ", last error " + item.error.value_or("none") + ", on " +
        item.source->kind + "/" + item.source->name +
        (item.source->kind == "few"
             ? " (which answers only the first " + std::to_string(item.source->answers) + " connections of each job)"
             : "");
    // Every running item of two or more programs stalled at once is the
    // machine's (or the soak's), not one download's.
    std::set<std::size_t> programs;
    bool all = true;
    for (const auto& other : items_) {
      if (other.removed || other.status != "running" || !homes_[other.home].up()) continue;
      programs.insert(other.home);
      const auto other_still = Clock::now() - other.progressed - (heartbeat_.frozen() - other.frozen_at);
      all = all && other_still > bound / 2;
    }
    if (frozen > bound / 4) throw Frozen{what + "; the soak's own clock stood still for " + secs(frozen) + " s"};
    if (all && programs.size() > 1) {
      throw Frozen{what + "; every running item of " + std::to_string(programs.size()) + " programs stalled with it"};
    }
    broken(6, what);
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
    keep_all();
    release_sources();
    if (std::none_of(items_.begin(), items_.end(), [](const Item& i) { return i.live(); })) check_left_over();
  }

  // 1
  void check_completed_files() {
    for (auto& item : items_) {
      if (item.removed || item.copy || item.cleared || item.status != "completed") continue;
      if (item.wrong_checksum) {
        broken(1, item.label() + " completed though its checksum is not its file's (" + item.source->kind + "/" +
                      item.source->name + ")");
      }
      if (!item.path) broken(1, item.label() + " completed without a path");
      struct stat st{};
      if (::stat(item.path->c_str(), &st) != 0)
        broken(1, item.label() + " completed but " + *item.path + " is missing");
      const std::string mark = *item.path + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
                               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
      if (mark == item.verified) continue;
      ++checked_[1];
      const std::string got = test::read_file(*item.path);
      const std::string hash = test::sha256_hex(got);
      const auto& versions = item.source->versions;
      bool right = false;
      for (std::size_t v = item.first_version; v < versions.size() && !right; ++v) right = hash == versions[v];
      if (!right) {
        const std::string last = servers_.current(*item.source);
        std::size_t at = 0;
        while (at < got.size() && at < last.size() && got[at] == last[at]) ++at;
        bool older = false;
        for (std::size_t v = 0; v < item.first_version; ++v) older = older || hash == versions[v];
        broken(1, item.label() + " completed as " + *item.path + " with " + std::to_string(got.size()) +
                      " bytes that are not the server's file (" + item.source->kind + ", " +
                      std::to_string(last.size()) + " bytes; first difference at " + std::to_string(at) + ")" +
                      (older ? ": a version from before it was added" : ""));
      }
      item.verified = mark;
      // Checked: a long run keeps its disk's room by removing it, as a user
      // moves a finished download away (half of them; all once the disk is
      // half full).
      if (coin() || disk_half_full()) {
        std::error_code ec;
        fs::remove(*item.path, ec);
        item.cleared = true;
      }
    }
  }

  bool disk_half_full() const {
    struct statvfs info{};
    if (::statvfs(downloads_.c_str(), &info) != 0) return false;
    return info.f_bavail * 2 < info.f_blocks;
  }

  // 2
  void check_no_shared_file() {
    std::map<std::string, std::string> owners;
    std::map<ino_t, std::string> foreign_inodes;
    for (const auto& [path, file] : foreign_) foreign_inodes[file.ino] = path;
    for (const auto& item : items_) {
      if (item.removed || item.copy || item.cleared || item.status != "completed" || !item.path) continue;
      ++checked_[2];
      const std::string home = homes_[item.home].label;
      auto [it, fresh] = owners.emplace(*item.path, home + " " + item.label());
      if (!fresh) broken(2, home + " " + item.label() + " and " + it->second + " both completed as " + *item.path);
      struct stat st{};
      if (::stat(item.path->c_str(), &st) == 0) {
        const auto other = foreign_inodes.find(st.st_ino);
        if (other != foreign_inodes.end()) {
          struct stat there{};
          if (::stat(other->second.c_str(), &there) != 0 || there.st_ino != st.st_ino) {
            broken(2, item.label() + " completed as " + *item.path + " on another program's file, put at " +
                          other->second);
          }
        }
      }
      if (kept_files_.count(*item.path)) {
        broken(2, item.label() + " completed on " + *item.path + ", the file of an item removed before it");
      }
    }
    for (const auto& [path, file] : foreign_) {
      ++checked_[2];
      std::error_code ec;
      if (!fs::exists(path, ec)) broken(2, "another program's file " + path + " was deleted or moved");
      if (test::sha256_hex(test::read_file(path)) != file.hash)
        broken(2, "another program's file " + path + " was written to");
    }
  }

  // 3: whatever its state, a live item's files change only with what the
  // list shows of it (its status or its count). A running item's files are
  // judged by their being there: its own job writes them.
  void check_kept() {
    for (auto& item : items_) {
      if (!item.kept || item.tampered || !item.live() || item.copy || !homes_[item.home].up()) continue;
      if (item.kept->status != item.status || item.kept->shown_done != item.done) {
        item.kept.reset();
        continue;
      }
      const std::string fault = kept_fault(item);
      if (fault.empty()) continue;
      // Read again with the list: a change it shows was the item's own.
      const std::string status = item.status;
      const std::uint64_t done = item.done;
      if (status == "running") {
        wait_for([&] { return item.removed || item.status != "running"; }, 30s);
      } else {
        look();
      }
      if (item.removed || item.status == "completed" || item.status == "failed" ||
          (status != "running" && (item.status != status || item.done != done)) || kept_fault(item).empty()) {
        item.kept.reset();
        continue;
      }
      broken(3, fault);
    }
  }

  std::string kept_fault(Item& item) {
    const Kept& k = *item.kept;
    ++checked_[3];
    const std::string who = item.status + " " + homes_[item.home].label + " " + item.label();
    const bool running = k.status == "running";
    if (k.journal) {
      std::error_code ec;
      if (!fs::exists(*k.journal, ec)) return "the journal " + k.journal->string() + " of " + who + " is gone";
      if (!running && test::read_file(*k.journal) != k.journal_text) {
        return "the journal " + k.journal->string() + " of " + who + " was rewritten";
      }
    }
    struct stat st{};
    if (::stat(k.part.c_str(), &st) != 0) return "the part file " + k.part.string() + " of " + who + " is gone";
    if (st.st_ino != k.ino || (!running && static_cast<std::uintmax_t>(st.st_size) != k.size)) {
      return "the part file " + k.part.string() + " of " + who + " was replaced or changed";
    }
    return "";
  }

  // Every live item whose files are not yet known has them read, so that
  // the next steps are judged against them.
  void keep_all() {
    for (auto& item : items_) {
      if (item.kept || item.tampered || !item.live() || item.copy || !homes_[item.home].up()) continue;
      // A server file changed under a running item may make its job start
      // over in a new file: its own doing.
      if (item.changed && item.status == "running") continue;
      keep_files(item);
    }
  }

  // 7
  void check_outside() {
    ++checked_[7];
    std::set<std::string> allowed = {downloads_top_, outside_.filename()};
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
    ++checked_[5];
    std::vector<std::string> extra;
    const auto leftovers = [&] {
      extra.clear();
      std::set<std::string> allowed = kept_files_;
      allowed.insert(may_finish_.begin(), may_finish_.end());
      for (const auto& item : items_) {
        if (!item.removed && item.status == "completed" && item.path) allowed.insert(*item.path);
      }
      for (const auto& [path, file] : foreign_) allowed.insert(path);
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

  // A served file no live item needs is let go (a long run would hold every
  // one it ever served).
  void release_sources() {
    std::set<const Source*> needed;
    for (const auto& item : items_) {
      if (!item.removed && item.status != "completed") needed.insert(item.source);
    }
    for (auto& item : items_) {
      if (!needed.count(item.source)) servers_.release(*item.source);
    }
  }

  // ---- what the operations share

  std::vector<Item*> items_where(const std::function<bool(const Item&)>& f) {
    std::vector<Item*> out;
    for (auto& item : items_) {
      if (!item.removed && !item.copy && homes_[item.home].up() && f(item)) out.push_back(&item);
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

  std::size_t index_of(const Home& h) const {
    for (std::size_t i = 0; i < homes_.size(); ++i) {
      if (&homes_[i] == &h) return i;
    }
    throw std::logic_error("no such home");
  }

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
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(downloads_, ec)) {
      const std::string name = e.path().filename();
      if (!name.ends_with(".kelp-journal")) continue;
      const auto j = engine::read_journal(e.path());
      if (!j || j->urls.empty() || j->urls.front() != item.urls.front()) continue;
      if (!j->owner || !j->owner->ends_with(suffix)) continue;
      ++found;
      k.journal = e.path();
      k.journal_text = test::read_file(e.path());
      k.durable = j->done.total();
      k.done = j->done;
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
    k.status = item.status;
    k.shown_done = item.done;
    return k;
  }

  void keep_files(Item& item) { item.kept = item.tampered ? std::nullopt : files_of(item); }

  // The floor a resume of `item` must keep, from what it had durable.
  void set_floor(Item& item, const std::string& after) {
    item.floor.reset();
    if (item.tampered || item.changed || !item.kept || !item.kept->journal || item.kept->durable == 0) return;
    // Only a server that answers ranges lets a resume keep anything.
    static const std::set<std::string> ranged = {"ranged", "nginx", "late", "few", "closing", "dblgz"};
    if (!ranged.count(item.source->kind)) return;
    std::string name = item.kept->part.filename();
    name.resize(name.size() - std::string(".kelp").size());
    item.floor = Floor{item.kept->durable, item.kept->done, name, after, servers_.pieces(*item.source)};
  }

  // Ends the programs on `homes` in one of the ways a program can end, and
  // starts them again: kill (a random moment), stop (everything paused
  // first; the manager's own shutdown runs) or close (saved, jobs cut off,
  // as the window's close). Each item that was under way is resumed with
  // the floor of what it had durable; each in a list said saved must be
  // there again.
  std::string restart(const std::vector<Home*>& homes, const std::string& how,
                      const std::function<void()>& between = {}) {
    look();
    std::vector<Item*> under_way;
    std::string said;
    for (Home* h : homes) {
      auto mine = items_where([&](const Item& i) { return i.home == index_of(*h) && i.active(); });
      under_way.insert(under_way.end(), mine.begin(), mine.end());
      if (how == "kill") {
        const auto after = std::chrono::milliseconds(pick(0, 1500));
        std::this_thread::sleep_for(after);
        end_child(*h, true);
        said += "after " + std::to_string(after.count()) + " ms";
      } else {
        const json r = ask(*h, how);
        if (how == "stop" && !r.value("stopped", false))
          broken(6, "a stop on " + h->label + " did not end within its grace");
        const bool saved = r.value("saved", false);
        if (!saved) said += "(the list of " + h->label + " was not saved)";
        wait_exit(*h, how);
        if (saved) {
          for (auto& item : items_) {
            if (item.home == index_of(*h) && !item.removed) item.saved = true;
          }
        }
      }
    }
    for (Item* item : under_way) keep_files(*item);
    if (between) between();
    servers_.forget_connections();
    for (Home* h : homes) start(*h);
    for (Item* item : under_way) set_floor(*item, how);
    look();
    for (Item* item : under_way) {
      if (item->removed) continue;
      if (item->status == "paused" || item->status == "failed")
        ask(homes_[item->home], "resume " + std::to_string(item->id));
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
      auto others = items_where([](const Item& i) { return i.live() && i.source->held; });
      if (others.empty() || coin(4)) others = items_where([](const Item& i) { return i.source->held; });
      Item* other = any_of(others);
      if (!other) return "";
      item.urls = other->urls;
      item.source = other->source;
    } else {
      static const std::set<std::string> on_ranged = {"link", "mirrors", "checksum", "badsum"};
      const std::string server_kind = on_ranged.count(kind) ? "ranged" : kind;
      const std::string name =
          server_kind.substr(0, 1) + std::to_string(++made_) + (server_kind == "dblgz" ? ".gz" : ".bin");
      std::string data = test::random_bytes(pick(256 << 10, 6 << 20), pick(1, 1u << 30));
      // A log compressed twice, stored as it is: the saved file must be
      // these bytes, not one layer undone.
      if (server_kind == "dblgz") data = test::gzip_coded(test::gzip_coded(data));
      Source& s = servers_.add(server_kind, name, std::move(data));
      if (server_kind == "few") s.answers = pick(1, 4);
      item.source = &s;
      item.urls = {servers_.url(s)};
      if (kind == "mirrors") item.urls.push_back(servers_.url(s, true));
      if (kind == "checksum") request["checksum"] = "sha256:" + s.versions.back();
      if (kind == "badsum") {
        request["checksum"] = "sha256:" + test::sha256_hex(name);
        item.wrong_checksum = true;
      }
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
    if (!item->kept) keep_files(*item);
    set_floor(*item, "a pause");
    item->kept.reset();
    servers_.forget_connections();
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
    if (was == "completed" && !with_file && item->path && !item->cleared) kept_files_.insert(*item->path);
    // A job told to stop for a removal may finish first: its file, which the
    // removal was not asked to delete, may stay.
    if ((was == "running" || was == "queued") && !with_file && !item->name.empty()) {
      may_finish_.insert((downloads_ / item->name).string());
    }
    return h.label + " " + item->label() + " (" + was + ")" + (with_file ? " with its file" : "");
  }

  // Another program's file put where a part file was: of another size, of
  // the same size renamed over it, or the part file deleted and another of
  // its size made under its name (which on a disk that hands out a freed
  // inode number again has the same number); or the part file deleted.
  std::string tamper(bool remake = false) {
    Item* item = any_of(
        items_where([&](const Item& i) { return i.live() && !i.tampered && (!remake || i.status == "paused"); }));
    if (!item) return "";
    const auto files = files_of(*item);
    if (!files) return "";
    item->tampered = true;
    item->kept.reset();
    item->floor.reset();
    const std::string who = homes_[item->home].label + " " + item->label() + ": " + files->part.filename().string();
    const auto how = remake ? 3 : pick(0, 3);
    std::error_code ec;
    if (how == 0) {
      fs::remove(files->part, ec);
      return who + " deleted";
    }
    const std::size_t size = how == 1 ? pick(1, 3 << 20) : files->size;
    std::string bytes = test::random_bytes(size, pick(1, 1u << 30));
    std::string said;
    if (how == 3) {
      fs::remove(files->part, ec);
      test::write_file(files->part, bytes);
      said = " deleted and made again by another program at its size";
    } else {
      const fs::path tmp = downloads_ / "other-program.tmp";
      test::write_file(tmp, bytes);
      fs::rename(tmp, files->part);
      said = " replaced by another file of " + sizes(size) + (how == 2 ? " (its size)" : "");
    }
    struct stat st{};
    ::stat(files->part.c_str(), &st);
    foreign_[files->part.string()] = Foreign{test::sha256_hex(bytes), st.st_ino};
    return who + said + (st.st_ino == files->ino ? ", the same inode number" : "");
  }

  // A paused item's part file restored from a copy with the same bytes (a
  // backup put back): a new file, the same download.
  std::string restore() {
    Item* item = any_of(items_where([](const Item& i) { return i.status == "paused" && !i.tampered; }));
    if (!item) return "";
    const auto files = files_of(*item);
    if (!files || !files->journal) return "";
    const fs::path copy = downloads_ / "backup.tmp";
    std::error_code ec;
    fs::copy_file(files->part, copy, fs::copy_options::overwrite_existing, ec);
    if (ec) return "";
    fs::remove(files->part, ec);
    fs::rename(copy, files->part);
    keep_files(*item);
    return homes_[item->home].label + " " + item->label() + ": " + files->part.filename().string() +
           " restored from a copy with its bytes";
  }

  // The whole download folder restored from a copy while every program is
  // stopped: new inodes, the same names, sizes, times and bytes.
  std::string restore_folder() {
    std::vector<Home*> up;
    for (auto& h : homes_) {
      if (h.up()) up.push_back(&h);
    }
    const std::string said = restart(up, "stop", [&] {
      const fs::path copy = downloads_.parent_path() / "downloads.copy";
      run_command("cp -a '" + downloads_.string() + "' '" + copy.string() + "' && rm -rf '" + downloads_.string() +
                  "' && mv '" + copy.string() + "' '" + downloads_.string() + "'");
      for (auto& item : items_) {
        if (item.kept) item.kept->ino = 0;  // read again below
        if (item.kept && !item.tampered) {
          struct stat st{};
          if (::stat(item.kept->part.c_str(), &st) == 0) item.kept->ino = st.st_ino;
        }
      }
      for (auto& [path, file] : foreign_) {
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) file.ino = st.st_ino;
      }
    });
    return "the download folder restored from a copy with every program stopped " + said;
  }

  // The state folder of a copied whole beside it (`cp -a`, a backup put
  // back beside the original, a second profile made by copying) and a
  // program started on the copy, on the same download folder. The copy's
  // items are the original's: left alone there, and removed at the end.
  std::string copy_state() {
    Home& a = homes_[0];
    if (!a.up()) return "";
    const fs::path to = root_ / ("state-c" + std::to_string(++moves_));
    const std::string said =
        restart({&a}, "stop", [&] { run_command("cp -a '" + a.state.string() + "' '" + to.string() + "'"); });
    Home& c = homes_.emplace_back();
    c.label = "c";
    c.state = to;
    start(c);
    std::size_t copies = 0;
    for (const auto& j : ask(c, "list")) {
      Item copy;
      copy.home = homes_.size() - 1;
      copy.id = j["id"];
      copy.copy = true;
      copy.status = j["status"];
      copy.urls = j["urls"].get<std::vector<std::string>>();
      for (const auto& item : items_) {
        if (item.home == 0 && item.id == copy.id) copy.source = item.source;
      }
      if (!copy.source) continue;
      items_.push_back(copy);
      ++copies;
    }
    return "a " + a.state.filename().string() + " copied to " + to.filename().string() + " after a stop " + said +
           ", c started on it with " + std::to_string(copies) + " items";
  }

  std::string change() {
    auto candidates = items_where([](const Item& i) { return i.live(); });
    Item* item = any_of(candidates);
    if (!item) return "";
    Source& s = *item->source;
    if (s.kind == "dblgz") return "";
    servers_.change(s, test::random_bytes(pick(256 << 10, 6 << 20), pick(1, 1u << 30)));
    for (auto& other : items_) {
      if (other.source == &s) other.changed = true;
    }
    return s.kind + "/" + s.name + " now " + std::to_string(s.versions.size()) + "th version";
  }

  std::string cut() {
    const int n = static_cast<int>(pick(1, 8));
    servers_.cut(n);
    refusals_ += n;
    return "the next " + std::to_string(n) + " answers break off";
  }

  std::string busy() {
    const int n = static_cast<int>(pick(1, 8));
    servers_.busy(n);
    refusals_ += n;
    return "the next " + std::to_string(n) + " answers are 503, retry after 1 s";
  }

  // The download folder's disk filled by another program until at most a
  // few MiB are free, for as long as the downloads take to stop or fail on
  // it, then freed.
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
    const std::string said = restart({&h}, how, [&] {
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
  // failed ones removed with their files, the copies' items without; then
  // invariant 5.

  void finish() {
    note("finish: every item resumed until it ends");
    for (int round = 0; round < 2; ++round) {
      look();
      for (auto& item : items_) {
        if (item.removed || item.copy || !homes_[item.home].up()) continue;
        if (item.status == "paused" || item.status == "failed") {
          if (!item.kept) keep_files(item);
          set_floor(item, "a pause");
          item.kept.reset();
          servers_.forget_connections();
          ask(homes_[item.home], "resume " + std::to_string(item.id));
        }
      }
      if (!wait_for(
              [&] {
                return std::none_of(items_.begin(), items_.end(),
                                    [](const Item& i) { return !i.removed && !i.copy && i.active(); });
              },
              std::chrono::duration_cast<std::chrono::seconds>(kFinishBound))) {
        broken(6, "items still under way " + std::to_string(kFinishBound.count()) + " s into the finish");
      }
      check_all();
    }
    for (auto& item : items_) {
      if (item.removed || !homes_[item.home].up()) continue;
      if (item.copy) {
        note("finish: remove c " + item.label() + ", a copy, without its file");
        ask(homes_[item.home], "remove " + std::to_string(item.id) + " 0");
        item.removed = true;
        continue;
      }
      if (item.status != "failed") continue;
      note("finish: remove " + homes_[item.home].label + " " + item.label() +
           " with its file (failed: " + item.error.value_or("") + ")");
      ask(homes_[item.home], "remove " + std::to_string(item.id) + " 1");
      item.removed = true;
    }
    check_all();
    check_left_over();
    for (auto& h : homes_) {
      if (!h.up()) continue;
      const json r = ask(h, "stop");
      if (!r.value("stopped", false)) broken(6, "the last stop on " + h.label + " did not end within its grace");
      wait_exit(h, "last stop");
    }
    check_all();
  }

  bool second_started() const { return homes_[1].up(); }
  bool copied() const { return homes_.size() > 2; }
  bool small_disk() const { return small_disk_; }
  bool small_disk_ = false;
  std::string downloads_top_ = "downloads";

  int run(const std::vector<Operation>& table);

  void print_counts() const {
    std::printf("operations run:");
    for (const auto& [kind, n] : ran_) std::printf(" %s %zu", kind.c_str(), n);
    std::printf("\ninvariants checked on a live item:");
    for (int i = 0; i <= 7; ++i) {
      const auto it = checked_.find(i);
      std::printf(" %d: %zu", i, it == checked_.end() ? std::size_t{0} : it->second);
    }
    std::printf("\n");
    std::fflush(stdout);
  }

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

  static void run_command(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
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

  static std::string status_text(int status) {
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
  }

  std::string exit_text(Home& h) {
    int status = 0;
    if (::waitpid(h.pid, &status, 0) != h.pid) return "?";
    h.pid = -1;
    return status_text(status);
  }

  std::string err_tail(const Home& h) {
    std::string err = test::read_file(logs_ / ("child-" + h.label + ".err"));
    if (err.size() > 4000) err = err.substr(err.size() - 4000);
    return err.empty() ? "" : "; its stderr ends:\n" + err;
  }

  struct Foreign {
    std::string hash;
    ino_t ino = 0;
  };

 public:
  Options options_;
  std::vector<std::string> steps_;
  std::size_t operations_ = 0;
  std::map<std::string, std::size_t> ran_;
  std::map<int, std::size_t> checked_;

 private:
  std::mt19937_64 gen_;
  fs::path root_;
  fs::path logs_;
  fs::path downloads_;
  fs::path outside_;
  Heartbeat heartbeat_;
  Servers servers_;
  std::deque<Home> homes_;                  // stable addresses
  std::deque<Item> items_;                  // stable addresses
  std::map<std::string, Foreign> foreign_;  // another program's files: path -> what it wrote
  std::set<std::string> kept_files_;        // completed files left by a removal without them
  std::set<std::string> may_finish_;        // files of items removed while they ran, without them
  std::size_t made_ = 0;
  std::size_t moves_ = 0;
  int refusals_ = 0;  // refusals and cut-off answers the servers were told to give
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
    {"badsum", 1, [](Soak&) { return true; }, [](Soak& s) { return s.add("badsum"); }},
    {"late", 2, [](Soak&) { return true; }, [](Soak& s) { return s.add("late"); }},
    {"few", 2, [](Soak&) { return true; }, [](Soak& s) { return s.add("few"); }},
    {"closing", 2, [](Soak&) { return true; }, [](Soak& s) { return s.add("closing"); }},
    {"dblgz", 1, [](Soak&) { return true; }, [](Soak& s) { return s.add("dblgz"); }},
    {"pause", 5, [](Soak&) { return true; }, [](Soak& s) { return s.pause(); }},
    {"resume", 5, [](Soak&) { return true; }, [](Soak& s) { return s.resume(); }},
    {"remove", 3, [](Soak&) { return true; }, [](Soak& s) { return s.remove(); }},
    {"kill", 3, [](Soak&) { return true; },
     [](Soak& s) {
       Home& h = s.any_home();
       return h.label + " " + s.restart({&h}, "kill");
     }},
    {"stop", 2, [](Soak&) { return true; },
     [](Soak& s) {
       Home& h = s.any_home();
       return h.label + " " + s.restart({&h}, "stop");
     }},
    {"close", 2, [](Soak&) { return true; },
     [](Soak& s) {
       Home& h = s.any_home();
       return h.label + " " + s.restart({&h}, "close");
     }},
    {"change", 2, [](Soak&) { return true; }, [](Soak& s) { return s.change(); }},
    {"cut", 2, [](Soak&) { return true; }, [](Soak& s) { return s.cut(); }},
    {"busy", 1, [](Soak&) { return true; }, [](Soak& s) { return s.busy(); }},
    {"fill", 1, [](Soak& s) { return s.small_disk(); }, [](Soak& s) { return s.fill(); }},
    {"move", 1, [](Soak&) { return true; }, [](Soak& s) { return s.move_state(); }},
    {"second", 2, [](Soak& s) { return !s.second_started(); }, [](Soak& s) { return s.second(); }},
    {"tamper", 2, [](Soak&) { return true; }, [](Soak& s) { return s.tamper(); }},
    // A paused item's part file deleted and another of its size made under
    // its name: with no file open on it, its inode number is free again.
    {"remake", 2, [](Soak&) { return true; }, [](Soak& s) { return s.tamper(true); }},
    {"restore", 2, [](Soak&) { return true; }, [](Soak& s) { return s.restore(); }},
    {"restoredl", 1, [](Soak&) { return true; }, [](Soak& s) { return s.restore_folder(); }},
    {"copystate", 1, [](Soak& s) { return !s.copied(); }, [](Soak& s) { return s.copy_state(); }},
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
    ++ran_[op->kind];
    char head[32];
    std::snprintf(head, sizeof head, "%4zu %-8s ", count, op->kind);
    note(head + said);
    run_on(pick(0, 3 << 19));
    check_all();
  }
  finish();
  print_counts();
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
               "                 [--child PATH] [--disk tmpfs|ext4|ext4-128|xfs]\n"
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
      } else if (arg == "--child") {
        options.child = value;
      } else if (arg == "--disk") {
        if (value != "tmpfs" && value != "ext4" && value != "ext4-128" && value != "xfs")
          return usage("no disk " + value);
        options.disk = value;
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
  // A loop image of another filesystem holds the download folder when
  // --disk names one.
  const bool own_disk = options.disk != "tmpfs";
  if (own_disk && ::geteuid() != 0) return usage("--disk " + options.disk + " needs root");
  const bool fill = !options.without.count("fill") && (options.only.empty() || options.only.count("fill"));
  bool small_disk = false;
  bool in_namespace = false;
  if (::geteuid() == 0 && (fill || own_disk)) {
    in_namespace = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    small_disk = in_namespace && ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=512m,mode=0700") == 0;
  }
  fs::path downloads = root / "downloads";
  std::string downloads_top = "downloads";
  if (own_disk) {
    if (!in_namespace) return usage("cannot make a mount namespace for --disk");
    const fs::path image = logs / "disk.img";
    const fs::path disk = root / "disk";
    fs::create_directories(disk);
    const std::string make = options.disk == "xfs"        ? "mkfs.xfs -q -f"
                             : options.disk == "ext4-128" ? "mkfs.ext4 -q -F -I 128"
                                                          : "mkfs.ext4 -q -F";
    const std::string command = "truncate -s 640M '" + image.string() + "' && " + make + " '" + image.string() +
                                "' >/dev/null && mount -o loop '" + image.string() + "' '" + disk.string() + "'";
    if (std::system(command.c_str()) != 0) return usage("cannot make the disk: " + command);
    downloads = disk / "downloads";
    downloads_top = "disk";
  }

  // A run on a mount of its own keeps its folders by copying them beside
  // its logs: the mount ends with this process.
  const auto kept_at = [&]() -> std::string {
    if (!in_namespace) return root.string() + " " + logs.string();
    const fs::path copy = logs / "run";
    const std::string command = "cp -a '" + root.string() + "' '" + copy.string() + "'";
    if (std::system(command.c_str()) != 0) return logs.string() + " (copying the run's folders failed)";
    return copy.string() + " (the run's folders, copied from its own mount) and " + logs.string();
  };
  const std::string bound_by_time =
      options.steps ? ""
                    : "\n  (this run was bound by time: the replay makes the same draws for as many steps, but kills"
                      " and completions fall where the machine's speed puts them, so it may not follow the same path)";

  int status = 0;
  std::size_t steps = 0;
  {
    std::optional<Soak> soak;
    const auto replay_line = [&] {
      std::printf("replay: scripts/soak --seed %llu --steps %zu%s%s\nfolders kept: %s\n",
                  static_cast<unsigned long long>(options.seed), steps, replay.c_str(), bound_by_time.c_str(),
                  kept_at().c_str());
    };
    try {
      soak.emplace(options, root, logs, downloads);
      soak->small_disk_ = small_disk || own_disk;
      soak->downloads_top_ = downloads_top;
      status = soak->run(kOperations);
    } catch (const Broken& b) {
      if (soak) steps = soak->operations_;
      std::printf("\nsoak: invariant %d broken: %s\n  %s\n", b.invariant, invariant_text(b.invariant), b.what.c_str());
      if (soak) {
        std::printf("steps that led to it:\n");
        for (const auto& line : soak->steps_) std::printf("  %s\n", line.c_str());
        soak->print_counts();
      }
      replay_line();
      std::fflush(stdout);
      status = 1;
    } catch (const Frozen& f) {
      if (soak) steps = soak->operations_;
      std::printf("\nsoak: the machine, not the program, stood still: %s\n", f.what.c_str());
      replay_line();
      std::fflush(stdout);
      status = 3;
    } catch (const std::exception& e) {
      // The soak's own failure, not the program's.
      if (soak) steps = soak->operations_;
      std::printf("\nsoak: stopped by its own error: %s\n", e.what());
      replay_line();
      std::fflush(stdout);
      status = 2;
    }
  }
  if (status == 0) {
    std::error_code ec;
    if (own_disk) ::umount2((root / "disk").c_str(), MNT_DETACH);
    if (small_disk) ::umount2(root.c_str(), MNT_DETACH);
    fs::remove_all(root, ec);
    fs::remove_all(logs, ec);
  }
  return status;
}
