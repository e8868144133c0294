#pragma once
// The program's fourteen page commands: their arguments taken by key, their
// work, and their answers as compact JSON. The page's commands run off the UI
// thread, one at a time in the order the page sent them: their work may wait
// on the disk (folders made, files deleted, keys sealed) or on the bus.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/app_state.hpp"
#include "app/command_handler.hpp"
#include "base/json/document.hpp"
#include "base/result.hpp"
#include "engine/manager/manager.hpp"
#include "net/interfaces.hpp"

namespace kelp::app {

// A command's answer: compact JSON on success, the error text otherwise.
using Answer = Result<std::string, std::string>;
inline Answer answer_json(std::string json) { return Answer(boost::system::in_place_value, std::move(json)); }
inline Answer answer_error(std::string text) { return Answer(boost::system::in_place_error, std::move(text)); }

class ProgramCommands final : public CommandHandler {
 public:
  ProgramCommands();

  // Once, before the first command is handled (the shell holds the page's
  // commands until setup has returned); without it a known command fails
  // with kStateNotReady.
  void manage(std::shared_ptr<AppState> state) { state_ = std::move(state); }

  // UI thread. Hands a known command to the worker, a strand of the blocking
  // pool, which runs it and answers the reply from there.
  bool handle(const Invocation& invocation, Reply& reply) override;

  // The answer of a known command, on the calling thread; nothing for an
  // unknown name.
  std::optional<Answer> run(std::string_view name, const base::json::Value& args);

 private:
  std::shared_ptr<AppState> state_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> worker_;
};

inline constexpr std::string_view kStateNotReady = "the program's state is not ready";
inline constexpr std::string_view kFolderNotFull = "the download folder must be a full path";
inline constexpr std::string_view kCannotUseFolder = "cannot use that folder: ";
// The switch of browser offers, "1" or "0", in the state folder.
inline constexpr std::string_view kAutostartFileName = "bridge-autostart";

// The argument readers; errors are the JSON reader's texts.
Result<engine::NewDownload, base::json::Error> read_new_download(const base::json::Value& v);

// One adapter as the page sees it, or the array of them without loopback.
std::string interfaces_json(const net::InterfaceList& list);
// An address as text: dotted decimal, or RFC 5952 without a zone index.
std::string address_text(const net::IpAddress& address);

// The bridge command's answer: {"port":...,"token":"...","autostart":...}.
std::string bridge_info(AppState& state);

// "1" or "0" into "bridge-autostart" after the flag itself, as every state
// file is written (whole, synced, never through a symbolic link): a power
// loss leaves the old switch or the new one. A failed write is dropped.
void set_bridge_autostart(AppState& state, bool on);

}  // namespace kelp::app
