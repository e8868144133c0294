#include "app/commands.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <map>
#include <system_error>

#include <arpa/inet.h>

#include <boost/asio/post.hpp>

#include "app/event_forwarder.hpp"
#include "app/reveal.hpp"
#include "base/async/blocking.hpp"
#include "base/files.hpp"
#include "base/io_error.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"
#include "engine/manager/state_file.hpp"
#include "engine/manager/state_store.hpp"
#include "engine/manager/views.hpp"

namespace kelp::app {
namespace {

namespace json = base::json;
using json::Value;

// One command's view of its invocation: the key lookups and their texts.
class Args {
 public:
  Args(std::string_view command, const Value& args) : command_(command), args_(args) {}

  template <class T, class F>
  Result<T, std::string> take(std::string_view key, F reader) const {
    const Value* v = args_.kind() == json::Kind::Object ? args_.find(key) : nullptr;
    using Out = Result<T, std::string>;
    if (v == nullptr) return Out(boost::system::in_place_error, invalid(key, json::missing_field(key)));
    auto r = reader(*v);
    if (!r) return Out(boost::system::in_place_error, invalid(key, r.error()));
    return Out(boost::system::in_place_value, std::move(*r));
  }

  template <class T>
  Result<T, std::string> take(std::string_view key) const {
    return take<T>(key, [](const Value& v) -> Result<T, json::Error> {
      T out{};
      if (auto r = json::read(v, out); !r) return r.error();
      return out;
    });
  }

  // The "id" of the download the command is for.
  Result<engine::DownloadId, std::string> id() const {
    auto id = take<std::uint64_t>("id");
    if (!id) return id.error();
    return engine::DownloadId(*id);
  }

 private:
  std::string invalid(std::string_view key, const json::Error& e) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + e.message;
  }

  std::string_view command_;
  const Value& args_;
};

Answer null_answer() { return answer_json("null"); }

// "[" a "," b "]", or the first element's writer error.
template <class T, class F>
Answer array_of(const std::vector<T>& items, F write) {
  std::string out = "[";
  for (const auto& item : items) {
    auto text = write(item);
    if (!text) return answer_error(text.error().message);
    if (out.size() > 1) out += ',';
    out += *text;
  }
  out += ']';
  return answer_json(std::move(out));
}

Answer set_settings(AppState& state, engine::Settings settings) {
  if (!settings.download_dir.is_absolute()) return answer_error(std::string(kFolderNotFull));
  std::error_code ec;
  std::filesystem::create_directories(settings.download_dir, ec);
  if (!ec && !std::filesystem::is_directory(settings.download_dir, ec)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return answer_error(std::string(kCannotUseFolder) + IoError::from_error_code(ec).message());
  state.manager->set_settings(std::move(settings));
  return null_answer();
}

std::string routes_json(const engine::RouteList& routes) {
  json::Json out = json::Json::array();
  for (const auto& r : routes) {
    json::Json o = json::Json::object();
    o["id"] = json::text(r.id);
    o["label"] = json::text(r.label);
    o["bound"] = r.bind.has_value();
    out.push_back(std::move(o));
  }
  return json::compact(out);
}

Answer reveal(AppState& state, engine::DownloadId id) {
  auto file = reveal_target(state.manager->list(), id);
  if (!file) return answer_error(file.error());
  if (auto shown = show_in_file_manager(*file); !shown) return answer_error(shown.error());
  return null_answer();
}

// Once, with the first list: the page has subscribed to its events by then.
void send_start_notice(AppState& state) {
  std::optional<std::string> text;
  {
    base::MutexLock lock(state.notice_mu);
    text = std::exchange(state.start_notice, std::nullopt);
  }
  if (text && state.emitter != nullptr) state.emitter->emit(kNoticeEvent, notice_json(*text, true));
}

using Command = std::function<Answer(AppState*, const Args&)>;

// Every command but interfaces needs the state; bridge reads it in its body.
Answer with_state(AppState* state, const std::function<Answer(AppState&)>& body) {
  if (state == nullptr) return answer_error(std::string(kStateNotReady));
  return body(*state);
}

const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"add",
       [](AppState* s, const Args& a) {
         return with_state(s, [&](AppState& st) -> Answer {
           auto request = a.take<engine::NewDownload>("new", read_new_download);
           if (!request) return answer_error(request.error());
           auto id = st.manager->add(*request);
           if (!id) return answer_error(id.error());
           return answer_json(std::to_string(id->value));
         });
       }},
      {"list",
       [](AppState* s, const Args&) {
         return with_state(s, [](AppState& st) {
           Answer answer = array_of(st.manager->list(), engine::item_view_text);
           send_start_notice(st);
           return answer;
         });
       }},
      {"pause",
       [](AppState* s, const Args& a) {
         return with_state(s, [&](AppState& st) -> Answer {
           auto id = a.id();
           if (!id) return answer_error(id.error());
           st.manager->pause(*id);
           return null_answer();
         });
       }},
      {"resume",
       [](AppState* s, const Args& a) {
         return with_state(s, [&](AppState& st) -> Answer {
           auto id = a.id();
           if (!id) return answer_error(id.error());
           st.manager->resume(*id);
           return null_answer();
         });
       }},
      {"remove",
       [](AppState* s, const Args& a) {
         return with_state(s, [&](AppState& st) -> Answer {
           auto id = a.id();
           if (!id) return answer_error(id.error());
           auto delete_file = a.take<bool>("deleteFile");
           if (!delete_file) return answer_error(delete_file.error());
           st.manager->remove(*id, *delete_file);
           return null_answer();
         });
       }},
      {"move_to",
       [](AppState* s, const Args& a) {
         return with_state(s, [&](AppState& st) -> Answer {
           auto id = a.id();
           if (!id) return answer_error(id.error());
           auto index = a.take<std::uint64_t>("index");
           if (!index) return answer_error(index.error());
           st.manager->move_to(*id, static_cast<std::size_t>(*index));
           return null_answer();
         });
       }},
      {"clear_completed",
       [](AppState* s, const Args&) {
         return with_state(s, [](AppState& st) {
           st.manager->clear_completed();
           return null_answer();
         });
       }},
      {"get_settings",
       [](AppState* s, const Args&) {
         return with_state(s, [](AppState& st) -> Answer {
           auto text = engine::settings_text(st.manager->settings());
           if (!text) return answer_error(text.error().message);
           return answer_json(std::move(*text));
         });
       }},
      {"set_settings",
       [](AppState* s, const Args& a) {
         return with_state(s, [&](AppState& st) -> Answer {
           auto settings =
               a.take<engine::Settings>("settings", [](const Value& v) -> Result<engine::Settings, json::Error> {
                 if (v.kind() != json::Kind::Object) return json::invalid_type(v, "struct Settings");
                 return engine::read_settings(v, engine::SettingsOrigin::Page);
               });
           if (!settings) return answer_error(settings.error());
           return set_settings(st, std::move(*settings));
         });
       }},
      {"routes",
       [](AppState* s, const Args&) {
         return with_state(s, [](AppState& st) -> Answer { return answer_json(routes_json(st.manager->routes())); });
       }},
      {"interfaces",
       [](AppState*, const Args&) -> Answer {
         auto list = net::list_interfaces();
         if (!list) return answer_json("[]");
         return answer_json(interfaces_json(*list));
       }},
      {"bridge",
       [](AppState* s, const Args&) {
         return with_state(s, [](AppState& st) -> Answer { return answer_json(bridge_info(st)); });
       }},
      {"set_bridge_autostart",
       [](AppState* s, const Args& a) {
         return with_state(s, [&](AppState& st) -> Answer {
           auto on = a.take<bool>("autostart");
           if (!on) return answer_error(on.error());
           set_bridge_autostart(st, *on);
           return null_answer();
         });
       }},
      {"reveal",
       [](AppState* s, const Args& a) {
         return with_state(s, [&](AppState& st) -> Answer {
           auto id = a.id();
           if (!id) return answer_error(id.error());
           return reveal(st, *id);
         });
       }},
  };
  return table;
}

std::optional<Answer> run_command(AppState* state, std::string_view name, const Value& args) {
  const auto& table = commands();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second(state, Args(name, args));
}

}  // namespace

Result<engine::NewDownload, json::Error> read_new_download(const Value& v) {
  if (v.kind() != json::Kind::Object) return json::invalid_type(v, "struct NewDownload");
  engine::NewDownload out;
  auto r = json::RecordReader(v, "struct NewDownload")
               .field("urls", &out.urls)
               .field("dir", &out.dir)
               .field("file_name", &out.file_name)
               .field("headers", &out.headers)
               .field("checksum", &out.checksum)
               .field("paused", &out.paused)
               .finish();
  if (!r) return r.error();
  return out;
}

std::string address_text(const net::IpAddress& address) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return inet_ntop(AF_INET, bytes.data(), buf.data(), buf.size()) != nullptr ? buf.data() : "";
  }
  // From the bytes alone: the zone index never shows.
  auto bytes = address.to_v6().to_bytes();
  return inet_ntop(AF_INET6, bytes.data(), buf.data(), buf.size()) != nullptr ? buf.data() : "";
}

std::string interfaces_json(const net::InterfaceList& list) {
  json::Json out = json::Json::array();
  for (const auto& iface : list) {
    if (iface.medium == net::Medium::Loopback) continue;
    std::string medium = base::ascii_lower(iface.medium.name());
    json::Json addrs = json::Json::array();
    for (const auto& a : iface.addrs) addrs.push_back(address_text(a));
    json::Json o = json::Json::object();
    o["name"] = json::text(iface.name);
    o["label"] = json::text(iface.label);
    o["description"] = json::text(iface.description);
    o["medium"] = medium;
    o["up"] = iface.up;
    o["has_gateway"] = iface.has_gateway;
    o["link_bps"] = iface.link_bps;
    o["addrs"] = std::move(addrs);
    out.push_back(std::move(o));
  }
  return json::compact(out);
}

std::string bridge_info(AppState& state) {
  std::optional<std::uint16_t> port;
  std::string token;
  bool autostart = false;
  {
    base::MutexLock lock(state.bridge_mu);
    if (state.bridge_port) port = state.bridge_port->port;
    token = state.token;
    autostart = state.autostart->load();
  }
  json::Json o = json::Json::object();
  o["port"] = port ? json::Json(*port) : json::Json(nullptr);
  o["token"] = json::text(token);
  o["autostart"] = autostart;
  return json::compact(o);
}

void set_bridge_autostart(AppState& state, bool on) {
  // The flag first: an offer arriving during the write already sees it.
  state.autostart->store(on);
  (void)engine::write_state_file(*state.state_dir, kAutostartFileName, on ? "1" : "0");
}

ProgramCommands::ProgramCommands() : worker_(boost::asio::make_strand(base::blocking_pool())) {}

std::optional<Answer> ProgramCommands::run(std::string_view name, const Value& args) {
  return run_command(state_.get(), name, args);
}

bool ProgramCommands::handle(const Invocation& invocation, Reply& reply) {
  if (!commands().contains(invocation.name)) return false;
  // A strand runs its work in the order it was posted: the page's commands
  // take effect in the order sent. The state is taken here, on the UI thread.
  boost::asio::post(worker_, [state = state_, name = std::string(invocation.name), args = invocation.args,
                              reply = std::move(reply)]() mutable {
    auto answer = run_command(state.get(), name, args);
    if (*answer) {
      reply.ok(**answer);
    } else {
      reply.fail(answer->error());
    }
  });
  return true;
}

}  // namespace kelp::app
