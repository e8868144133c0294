/*
 * Turns a Saved into JSON text and back, and lends its settings and networks parts to other
 * callers. Writing builds an ordered tree from the bottom up: write_saved calls settings_json and
 * record_json, then prints the tree, and a path that cannot be converted stops it. Reading parses
 * the text into a Value tree and passes it down through small readers that return an error or fill
 * an out parameter; the first error travels back up unchanged. The writers and readers share the
 * two name tables, whose positions double as the values of Status and the network modes.
 */
#include "engine/manager/state_file.hpp"

#include <array>
#include <chrono>
#include <span>

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kelp::engine {

namespace {

using json::Error;
using json::Kind;
using json::ReadResult;
using json::Value;
using OJson = json::Json;

// Indexed by the value of Status: position 3 is "completed" and Status::Completed is 3. Reordering
// one side without the other would change what saved lists mean.
constexpr std::array<std::string_view, 5> kStatusNames = {"queued", "running", "paused", "completed", "failed"};
// The positions are the cases of networks_from: 0 is Auto, 1 is System and 2 falls to its default
// branch.
constexpr std::array<std::string_view, 3> kModeNames = {"auto", "system", "only"};

OJson headers_json(const Headers& headers) {
  OJson out = OJson::array();
  for (const auto& [name, value] : headers) out.push_back(OJson::array({name, value}));
  return out;
}

// Texts go in as they stand: `json::pretty` replaces a stray byte, so one
// bad text cannot cost the whole save.
OJson opt(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); }

// Converts both paths before building anything, as they are the steps that can fail; an error here
// makes write_saved give up on the whole list.
Result<OJson, Error> record_json(const Record& r) {
  auto path = json::nullable_path(r.path);
  if (!path) return path.error();
  auto dir = json::path(r.dir);
  if (!dir) return dir.error();
  // An ordered object keeps its members as inserted, so the order of these assignments is the
  // order in the file.
  OJson o = OJson::object();
  o["id"] = r.id.value;
  o["urls"] = r.urls;
  o["dir"] = std::move(*dir);
  o["file_name"] = opt(r.file_name);
  o["headers"] = headers_json(r.headers);
  o["sealed_headers"] = opt(r.sealed_headers);
  o["checksum"] = opt(r.checksum);
  o["status"] = status_text(r.status);
  o["error"] = opt(r.error);
  o["path"] = std::move(*path);
  o["size"] = json::nullable(r.size);
  o["done"] = r.done;
  o["added_at"] = r.added_at;
  o["finished_at"] = json::nullable(r.finished_at);
  o["shown_name"] = r.shown_name;
  // Builds the value side directly, leaving no choice between value and error to the conversions
  // of a very freely convertible JSON type.
  return Result<OJson, Error>(boost::system::in_place_value, std::move(o));
}

// --- readers -----------------------------------------------------------------
//
// This file's counts refuse every other kind of number as of the wrong type
// ("invalid type: integer `-1`, expected u64"), and show a floating point
// number by its value ("1e3" as `1000.0`), as files written so far were
// checked; the shared reader's own messages serve everything else.

std::string format_float(double d) {
  // Whole numbers show their fraction, as a float does ("1.0").
  std::string s = fmt::format("{}", d);
  // 1e3 formats as "1000" and becomes "1000.0"; 1e300 formats as "1e+300" and stays, since its
  // exponent already marks it as a float.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string shown(const Value& v) {
  switch (v.kind()) {
    case Kind::Float:
      return fmt::format("floating point `{}`", format_float(v.as_float().value));
    case Kind::Negative:  // "-0" is the integer 0
      return fmt::format("integer `{}`", v.as_negative());
    case Kind::String:
      // The dump adds the quotes and escapes. With the replace handler a stray byte becomes a
      // replacement character, where the default handler would throw while an error is being
      // reported.
      return "string " + nlohmann::json(v.as_string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    default:
      return json::describe(v);
  }
}

Error wrong_type(const Value& found, std::string_view expected) {
  return Error{fmt::format("invalid type: {}, expected {}", shown(found), expected)};
}

// Accepts the Unsigned kind alone, so -1, 1.0 and "1" are each refused instead of converted. On
// failure `out` keeps its value.
ReadResult read_u64(const Value& v, std::uint64_t& out) {
  if (v.kind() != Kind::Unsigned) return wrong_type(v, "u64");
  out = v.as_unsigned();
  return {};
}

ReadResult read_opt_u64(const Value& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  // Read into a local first, so a refused value leaves `out` as it was.
  std::uint64_t n = 0;
  if (auto r = read_u64(v, n); !r) return r;
  out = n;
  return {};
}

// The array form of a record: too few members fail with the length, too
// many with trailing elements, both before any member is read.
ReadResult check_elements(const Value& v, std::size_t min, std::size_t max, std::string_view length_expected) {
  // Any other kind passes through here untouched; the caller's own reader judges it.
  if (v.kind() != Kind::Array) return {};
  const std::size_t n = v.items().size();
  if (n < min) return json::invalid_length(n, length_expected);
  if (n > max) return Error{"trailing elements in array"};
  return {};
}

ReadResult read_header(const Value& v, Header& out) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (v.kind() != Kind::Array) return wrong_type(v, kExpected);
  // Exactly two elements from here on, which the indexes 0 and 1 below rely on.
  if (auto r = check_elements(v, 2, 2, kExpected); !r) return r;
  Header h;
  if (auto r = json::read(v.items()[0], h.first); !r) return r;
  if (auto r = json::read(v.items()[1], h.second); !r) return r;
  out = std::move(h);
  return {};
}

// Fills a local list and moves it out at the end, so one bad header fails the call without leaving
// half a list in `out`.
ReadResult read_headers(const Value& v, Headers& out) {
  if (v.kind() != Kind::Array) return wrong_type(v, "a sequence");
  Headers headers;
  headers.reserve(v.items().size());
  for (const auto& e : v.items()) {
    Header h;
    if (auto r = read_header(e, h); !r) return r;
    headers.push_back(std::move(h));
  }
  out = std::move(headers);
  return {};
}

// A unit variant; content other than null is refused before the name is
// looked up.
Result<std::size_t, Error> read_unit_variant(const Value& v, std::span<const std::string_view> names,
                                             std::string_view expected) {
  // {"paused": -1} fails here with "invalid type: integer `-1`, expected unit variant", and so
  // would an unknown name with such content. A sole member holding null goes on to the lookup.
  if (v.kind() == Kind::Object && v.members().size() == 1 && !v.members().front().value.is_null()) {
    return wrong_type(v.members().front().value, "unit variant");
  }
  return json::read_variant_index(v, names, expected);
}

ReadResult read_status(const Value& v, Status& out) {
  auto i = read_unit_variant(v, kStatusNames, "variant identifier");
  if (!i) return i.error();
  // The cast holds because the index is a position in kStatusNames, which follows the enum's
  // values.
  out = static_cast<Status>(*i);
  return {};
}

ReadResult read_limits(const Value& v, std::map<std::string, std::uint64_t>& out) {
  if (v.kind() != Kind::Object) return wrong_type(v, "a map");
  std::map<std::string, std::uint64_t> limits;
  for (const auto& m : v.members()) {
    std::uint64_t n = 0;
    if (auto r = read_u64(m.value, n); !r) return r;
    limits[m.key] = n;  // a route id given twice: the later value counts
  }
  out = std::move(limits);
  return {};
}

ReadResult read_record(const Value& v, Record& r) {
  // Fifteen is the number of fields below. Thirteen reaches added_at, the last required one, so an
  // array may leave out finished_at and shown_name. A new field has to be counted here too.
  if (auto ok = check_elements(v, 13, 15, "struct Record with 15 elements"); !ok) return ok;
  return json::RecordReader(v, "struct Record")
      .required("id", &r.id.value, read_u64)
      .required("urls", &r.urls)
      .required("dir", &r.dir)
      .field("file_name", &r.file_name)
      .field("headers", &r.headers, read_headers)
      .field("sealed_headers", &r.sealed_headers)
      .field("checksum", &r.checksum)
      .required("status", &r.status, read_status)
      .field("error", &r.error)
      .field("path", &r.path)
      .field("size", &r.size, read_opt_u64)
      .field("done", &r.done, read_u64)
      .required("added_at", &r.added_at, read_u64)
      .field("finished_at", &r.finished_at, read_opt_u64)
      .field("shown_name", &r.shown_name)
      .finish();
}

// Stops at the first bad record and leaves `out` untouched, so a list is read whole or not at all.
ReadResult read_records(const Value& v, std::vector<Record>& out) {
  if (v.kind() != Kind::Array) return wrong_type(v, "a sequence");
  std::vector<Record> records;
  records.reserve(v.items().size());
  for (const auto& e : v.items()) {
    Record r;
    if (auto ok = read_record(e, r); !ok) return ok;
    records.push_back(std::move(r));
  }
  out = std::move(records);
  return {};
}

// Shared by the saved file and read_settings. It reads straight into `s`, so a failure may leave
// it partly filled; callers drop the object then and return the error alone.
ReadResult read_settings_into(const Value& v, Settings& s, SettingsOrigin origin) {
  if (auto ok = check_elements(v, 0, 6, "struct Settings with 6 elements"); !ok) return ok;
  return json::RecordReader(v, "struct Settings")
      .field("download_dir", &s.download_dir)
      .field("max_concurrent", &s.max_concurrent, read_u64)
      .field("connections_per_network", &s.connections_per_network, read_u64)
      .field("speed_limit", &s.speed_limit, read_u64)
      .field("network_limits", &s.network_limits, read_limits)
      .field("networks", &s.networks,
             [origin](const Value& n, Networks& out) -> ReadResult {
               // Adapts read_networks, which returns its result, to the out parameter that field
               // readers use.
               auto r = read_networks(n, origin);
               if (!r) return r.error();
               out = std::move(*r);
               return {};
             })
      .finish();
}

// The key is only ever written as text; anything else (a hand edit) reads
// as no key instead of costing the list.
ReadResult read_state_key(const Value& v, std::optional<std::string>& out) {
  // Succeeds either way: for another kind `out` stays as the caller made it, which is empty in a
  // fresh Saved.
  if (v.kind() == Kind::String) out = v.as_string();
  return {};
}

ReadResult read_saved_value(const Value& v, Saved& saved) {
  if (auto ok = check_elements(v, 0, 3, "struct Saved with 3 elements"); !ok) return ok;
  return json::RecordReader(v, "struct Saved")
      .field("settings", &saved.settings,
             [](const Value& s, Settings& out) { return read_settings_into(s, out, SettingsOrigin::File); })
      .field("next_id", &saved.next_id, read_u64)
      .field("items", &saved.items, read_records)
      .field("state_key", &saved.state_key, read_state_key)
      .finish();
}

// The content of a variant without data: absent or null. `name` is the
// variant's name in messages ("Auto").
ReadResult read_unit_content(const Value* content, std::string_view name) {
  // A null pointer stands for a member that was not there, as opposed to one holding JSON null;
  // both are accepted.
  if (content == nullptr || content->is_null()) return {};
  return wrong_type(*content, std::string("unit variant Networks::") + std::string(name));
}

// `mode` is a position in kModeNames. The modes without data refuse content, while the last one
// needs it.
Result<Networks, Error> networks_from(std::size_t mode, const Value* content) {
  switch (mode) {
    case 0:
      if (auto r = read_unit_content(content, "Auto"); !r) return r.error();
      return Networks(Networks::Auto{});
    case 1:
      if (auto r = read_unit_content(content, "System"); !r) return r.error();
      return Networks(Networks::System{});
    default: {
      // Reached from the object form only, since the array form always passes a pointer to its
      // second element.
      if (content == nullptr) return json::missing_field("names");
      std::vector<std::string> names;
      if (auto r = json::read(*content, names); !r) return r.error();
      return Networks(Networks::Only{std::move(names)});
    }
  }
}

// `origin` changes nothing but the wording of what was expected; the accepted modes are the same
// for both.
Result<std::size_t, Error> read_mode(const Value& v, SettingsOrigin origin) {
  return read_unit_variant(v, kModeNames, origin == SettingsOrigin::Page ? "string or map" : "variant identifier");
}

}  // namespace

// The index is not checked, so `s` must be one of the five enumerators. The view refers to a
// string literal and stays valid for the whole run.
std::string_view status_text(Status s) { return kStatusNames[static_cast<std::size_t>(s)]; }

// json::path serves here only as the test for valid text; its result is dropped and the path's own
// bytes are returned.
std::optional<std::string> path_text(const std::filesystem::path& p) {
  if (!json::path(p)) return std::nullopt;
  return p.native();
}

OJson networks_json(const Networks& n) {
  OJson o = OJson::object();
  o["mode"] = mode_text(n.mode());
  // The member is left out, not written as null, when there is no list; read_networks then sees
  // its content as absent.
  if (const auto* names = n.only_names()) o["names"] = *names;
  return o;
}

Result<OJson, Error> settings_json(const Settings& s) {
  auto dir = json::path(s.download_dir);
  if (!dir) return dir.error();
  OJson o = OJson::object();
  o["download_dir"] = std::move(*dir);
  o["max_concurrent"] = s.max_concurrent;
  o["connections_per_network"] = s.connections_per_network;
  o["speed_limit"] = s.speed_limit;
  OJson limits = OJson::object();
  // The map iterates in key order, so equal limits give the same text whatever order they were set
  // in.
  for (const auto& [id, limit] : s.network_limits) limits[id] = limit;
  o["network_limits"] = std::move(limits);
  o["networks"] = networks_json(s.networks);
  return Result<OJson, Error>(boost::system::in_place_value, std::move(o));
}

// Yields the complete text or an error, never a shortened list: one item with a bad path fails the
// save before any text exists.
Result<std::string, Error> write_saved(const Saved& saved) {
  auto settings = settings_json(saved.settings);
  if (!settings) return settings.error();
  OJson items = OJson::array();
  for (const auto& r : saved.items) {
    auto o = record_json(r);
    if (!o) return o.error();
    items.push_back(std::move(*o));
  }
  OJson root = OJson::object();
  root["settings"] = std::move(*settings);
  root["next_id"] = saved.next_id;
  root["items"] = std::move(items);
  if (saved.state_key) root["state_key"] = *saved.state_key;
  return Result<std::string, Error>(boost::system::in_place_value, json::pretty(root));
}

// Takes two shapes: {"mode": "only", "names": ["a"]} and ["only", ["a"]] both give mode 2 and end
// in the Only branch of networks_from.
Result<Networks, Error> read_networks(const Value& v, SettingsOrigin origin) {
  static constexpr std::string_view kExpect = "adjacently tagged enum Networks";
  if (v.kind() == Kind::Array) {
    // The tag and the content, in that order.
    if (auto r = check_elements(v, 2, 2, kExpect); !r) return r.error();
    // The mode is read before the content, so when both are wrong the error names the mode.
    auto mode = read_mode(v.items()[0], origin);
    if (!mode) return mode.error();
    return networks_from(*mode, &v.items()[1]);
  }
  // The content's meaning depends on the tag, which may come after it: both
  // are borrowed first and read once the record is whole.
  const Value* mode_value = nullptr;
  // Stays null when the member is absent, which networks_from tells apart from a null value. Both
  // pointers lead into `v` and are used only during this call.
  const Value* names = nullptr;
  if (auto r = json::RecordReader(v, kExpect).required("mode", &mode_value).field("names", &names).finish(); !r) {
    return r.error();
  }
  auto mode = read_mode(*mode_value, origin);
  if (!mode) return mode.error();
  return networks_from(*mode, names);
}

Result<Settings, Error> read_settings(const Value& v, SettingsOrigin origin) {
  Settings s;
  if (auto r = read_settings_into(v, s, origin); !r) return r.error();
  return s;
}

// Syntax errors and wrong content come back the same way. is_our_temporary also uses success here
// as proof that a leftover file is a state file, so accepting more input widens what
// remove_stale_temporaries deletes.
Result<Saved, Error> read_saved(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  Saved saved;
  if (auto r = read_saved_value(*doc, saved); !r) return r.error();
  return saved;
}

std::uint64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before the epoch counts negative; -5 cast straight to unsigned would become
  // 18446744073709551611, so it is held at 0.
  return secs.count() > 0 ? static_cast<std::uint64_t>(secs.count()) : 0;
}

}  // namespace kelp::engine
