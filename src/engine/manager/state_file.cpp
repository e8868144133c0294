#include "engine/manager/state_file.hpp"

#include <array>

namespace kelp::engine {

namespace {

using json::Field;
using json::Read;
using json::ReadError;
using json::Value;
using OJson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 5> kStatusNames = {"queued", "running", "paused", "completed", "failed"};
constexpr std::array<std::string_view, 3> kModeNames = {"auto", "system", "only"};

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = b(i);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return false;
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((b(i + k) & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

OJson opt(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); }
OJson opt(const std::optional<std::uint64_t>& n) { return n ? OJson(*n) : OJson(nullptr); }

OJson headers_json(const Headers& headers) {
  OJson out = OJson::array();
  for (const auto& [name, value] : headers) out.push_back(OJson::array({name, value}));
  return out;
}

Result<OJson, ReadError> record_json(const Record& r) {
  auto dir = path_text(r.dir);
  std::optional<std::string> path;
  if (r.path) {
    path = path_text(*r.path);
    if (!path) return ReadError{std::string(kInvalidPathText)};
  }
  if (!dir) return ReadError{std::string(kInvalidPathText)};
  OJson o = OJson::object();
  o["id"] = r.id;
  o["urls"] = r.urls;
  o["dir"] = *dir;
  o["file_name"] = opt(r.file_name);
  o["headers"] = headers_json(r.headers);
  o["sealed_headers"] = opt(r.sealed_headers);
  o["checksum"] = opt(r.checksum);
  o["status"] = status_text(r.status);
  o["error"] = opt(r.error);
  o["path"] = opt(path);
  o["size"] = opt(r.size);
  o["done"] = r.done;
  o["added_at"] = r.added_at;
  o["finished_at"] = opt(r.finished_at);
  o["shown_name"] = r.shown_name;
  return o;
}

// --- readers -----------------------------------------------------------------

template <class T>
Read<void> into(T& slot, Read<T> r) {
  if (!r) return r.error();
  slot = std::move(*r);
  return {};
}

Read<std::filesystem::path> read_path(const Value& v) {
  if (v.kind != Value::Kind::String) return json::invalid_type(v, "path string");
  return std::filesystem::path(v.text);
}

template <class T, class F>
Read<std::optional<T>> read_optional(const Value& v, F f) {
  if (v.is_null()) return std::optional<T>();
  auto r = f(v);
  if (!r) return r.error();
  return std::optional<T>(std::move(*r));
}

Read<Header> read_header(const Value& v) {
  if (v.kind != Value::Kind::Array) return json::invalid_type(v, "a tuple of size 2");
  if (v.elements.size() < 2) return json::invalid_length(v.elements.size(), "a tuple of size 2");
  if (v.elements.size() > 2) return ReadError{"trailing elements in array"};
  auto name = json::read_string(v.elements[0]);
  if (!name) return name.error();
  auto value = json::read_string(v.elements[1]);
  if (!value) return value.error();
  return Header{std::move(*name), std::move(*value)};
}

Read<Headers> read_headers(const Value& v) {
  if (v.kind != Value::Kind::Array) return json::invalid_type(v, "a sequence");
  Headers out;
  for (const auto& e : v.elements) {
    auto h = read_header(e);
    if (!h) return h.error();
    out.push_back(std::move(*h));
  }
  return out;
}

Read<Status> read_status(const Value& v) {
  auto i = json::read_variant(v, kStatusNames, "variant identifier");
  if (!i) return i.error();
  return static_cast<Status>(*i);
}

Read<std::map<std::string, std::uint64_t>> read_limits(const Value& v) {
  if (v.kind != Value::Kind::Object) return json::invalid_type(v, "a map");
  std::map<std::string, std::uint64_t> out;
  for (const auto& m : v.members) {
    auto n = json::read_u64(m.value);
    if (!n) return n.error();
    out[m.key] = *n;  // a route id given twice: the later value counts
  }
  return out;
}

Read<std::optional<std::string>> opt_string(const Value& v) {
  return read_optional<std::string>(v, json::read_string);
}

const Field<Record> kRecordFields[] = {
    {"id", true, [](Record& r, const Value& v) { return into(r.id, json::read_u64(v)); }},
    {"urls", true, [](Record& r, const Value& v) { return into(r.urls, json::read_strings(v)); }},
    {"dir", true, [](Record& r, const Value& v) { return into(r.dir, read_path(v)); }},
    {"file_name", false, [](Record& r, const Value& v) { return into(r.file_name, opt_string(v)); }},
    {"headers", false, [](Record& r, const Value& v) { return into(r.headers, read_headers(v)); }},
    {"sealed_headers", false, [](Record& r, const Value& v) { return into(r.sealed_headers, opt_string(v)); }},
    {"checksum", false, [](Record& r, const Value& v) { return into(r.checksum, opt_string(v)); }},
    {"status", true, [](Record& r, const Value& v) { return into(r.status, read_status(v)); }},
    {"error", false, [](Record& r, const Value& v) { return into(r.error, opt_string(v)); }},
    {"path", false,
     [](Record& r, const Value& v) {
       return into(r.path, read_optional<std::filesystem::path>(v, read_path));
     }},
    {"size", false,
     [](Record& r, const Value& v) { return into(r.size, read_optional<std::uint64_t>(v, json::read_u64)); }},
    {"done", false, [](Record& r, const Value& v) { return into(r.done, json::read_u64(v)); }},
    {"added_at", true, [](Record& r, const Value& v) { return into(r.added_at, json::read_u64(v)); }},
    {"finished_at", false,
     [](Record& r, const Value& v) {
       return into(r.finished_at, read_optional<std::uint64_t>(v, json::read_u64));
     }},
    {"shown_name", false, [](Record& r, const Value& v) { return into(r.shown_name, json::read_string(v)); }},
};

Read<Record> read_record_value(const Value& v) {
  Record r;
  static constexpr json::RecordShape kShape{"struct Record", "struct Record with 15 elements", 13};
  if (auto ok = json::read_record<Record>(v, kShape, kRecordFields, r); !ok) return ok.error();
  return r;
}

Read<std::vector<Record>> read_records(const Value& v) {
  if (v.kind != Value::Kind::Array) return json::invalid_type(v, "a sequence");
  std::vector<Record> out;
  out.reserve(v.elements.size());
  for (const auto& e : v.elements) {
    auto r = read_record_value(e);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

struct SettingsSlot {
  Settings s;
  SettingsOrigin origin;
};

const Field<SettingsSlot> kSettingsFields[] = {
    {"download_dir", false, [](SettingsSlot& t, const Value& v) { return into(t.s.download_dir, read_path(v)); }},
    {"max_concurrent", false,
     [](SettingsSlot& t, const Value& v) { return into(t.s.max_concurrent, json::read_u64(v)); }},
    {"connections_per_network", false,
     [](SettingsSlot& t, const Value& v) { return into(t.s.connections_per_network, json::read_u64(v)); }},
    {"speed_limit", false, [](SettingsSlot& t, const Value& v) { return into(t.s.speed_limit, json::read_u64(v)); }},
    {"network_limits", false,
     [](SettingsSlot& t, const Value& v) { return into(t.s.network_limits, read_limits(v)); }},
    {"networks", false,
     [](SettingsSlot& t, const Value& v) { return into(t.s.networks, read_networks(v, t.origin)); }},
};

const Field<Saved> kSavedFields[] = {
    {"settings", false,
     [](Saved& t, const Value& v) { return into(t.settings, read_settings(v, SettingsOrigin::File)); }},
    {"next_id", false, [](Saved& t, const Value& v) { return into(t.next_id, json::read_u64(v)); }},
    {"items", false, [](Saved& t, const Value& v) { return into(t.items, read_records(v)); }},
};

// The content of a variant without data: absent or null. `name` is the
// variant's name in messages ("Auto").
Read<void> read_unit_content(const Value* content, std::string_view name) {
  if (content == nullptr || content->is_null()) return {};
  return json::invalid_type(*content, std::string("unit variant Networks::") + std::string(name));
}

Read<Networks> networks_from(std::size_t mode, const Value* content) {
  switch (mode) {
    case 0:
      if (auto r = read_unit_content(content, "Auto"); !r) return r.error();
      return Networks(Networks::Auto{});
    case 1:
      if (auto r = read_unit_content(content, "System"); !r) return r.error();
      return Networks(Networks::System{});
    default: {
      if (content == nullptr) return json::missing_field("names");
      auto names = json::read_strings(*content);
      if (!names) return names.error();
      return Networks(Networks::Only{std::move(*names)});
    }
  }
}

Read<std::size_t> read_mode(const Value& v, SettingsOrigin origin) {
  return json::read_variant(v, kModeNames, origin == SettingsOrigin::Page ? "string or map" : "variant identifier");
}

}  // namespace

std::string_view status_text(Status s) { return kStatusNames[static_cast<std::size_t>(s)]; }

std::optional<std::string> path_text(const std::filesystem::path& p) {
  if (!valid_utf8(p.native())) return std::nullopt;
  return p.native();
}

OJson networks_json(const Networks& n) {
  OJson o = OJson::object();
  o["mode"] = mode_text(n.mode());
  if (const auto* names = n.only_names()) o["names"] = *names;
  return o;
}

Result<OJson, ReadError> settings_json(const Settings& s) {
  auto dir = path_text(s.download_dir);
  if (!dir) return ReadError{std::string(kInvalidPathText)};
  OJson o = OJson::object();
  o["download_dir"] = *dir;
  o["max_concurrent"] = s.max_concurrent;
  o["connections_per_network"] = s.connections_per_network;
  o["speed_limit"] = s.speed_limit;
  OJson limits = OJson::object();
  for (const auto& [id, limit] : s.network_limits) limits[id] = limit;
  o["network_limits"] = std::move(limits);
  o["networks"] = networks_json(s.networks);
  return o;
}

Result<std::string, ReadError> write_saved(const Saved& saved) {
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
  // Texts other than paths are UTF-8 by construction; replacing keeps a
  // stray byte from costing the whole save.
  return Result<std::string, ReadError>(boost::system::in_place_value,
                                        root.dump(2, ' ', false, OJson::error_handler_t::replace));
}

json::Read<Networks> read_networks(const Value& v, SettingsOrigin origin) {
  static constexpr std::string_view kExpect = "adjacently tagged enum Networks";
  if (v.kind == Value::Kind::Array) {
    if (v.elements.size() < 2) return json::invalid_length(v.elements.size(), kExpect);
    if (v.elements.size() > 2) return ReadError{"trailing elements in array"};
    auto mode = read_mode(v.elements[0], origin);
    if (!mode) return mode.error();
    return networks_from(*mode, &v.elements[1]);
  }
  if (v.kind != Value::Kind::Object) return json::invalid_type(v, kExpect);
  const Value* mode_value = nullptr;
  const Value* names = nullptr;
  for (const auto& m : v.members) {
    if (m.key == "mode") {
      if (mode_value) return json::duplicate_field("mode");
      mode_value = &m.value;
    } else if (m.key == "names") {
      if (names) return json::duplicate_field("names");
      names = &m.value;
    }
  }
  if (!mode_value) return json::missing_field("mode");
  auto mode = read_mode(*mode_value, origin);
  if (!mode) return mode.error();
  return networks_from(*mode, names);
}

json::Read<Settings> read_settings(const Value& v, SettingsOrigin origin) {
  SettingsSlot slot{Settings{}, origin};
  static constexpr json::RecordShape kShape{"struct Settings", "struct Settings with 6 elements", 0};
  if (auto ok = json::read_record<SettingsSlot>(v, kShape, kSettingsFields, slot); !ok) return ok.error();
  return std::move(slot.s);
}

json::Read<Saved> read_saved(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return doc.error();
  Saved saved;
  static constexpr json::RecordShape kShape{"struct Saved", "struct Saved with 3 elements", 0};
  if (auto ok = json::read_record<Saved>(*doc, kShape, kSavedFields, saved); !ok) return ok.error();
  return saved;
}

}  // namespace kelp::engine
