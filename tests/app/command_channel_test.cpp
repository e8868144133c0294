// One message of the page in, exactly one envelope out.
#include "app/command_channel.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelp::app {
namespace {

// Answers "ping" at once and keeps "hold" for later; knows nothing else.
class Commands final : public CommandHandler {
 public:
  // Each name is recorded before it is matched, so a command the handler refuses appears here too.
  // A message the channel rejects by itself leaves no entry.
  std::vector<std::string> seen;
  // Destroying an unanswered reply sends an error, so a second held command would replace the
  // first and thereby answer it.
  std::optional<Reply> held;

  bool handle(const Invocation& call, Reply& reply) override {
    seen.emplace_back(call.name);
    if (call.name == "ping") {
      // A missing or non-unsigned "id" answers null. The kind is checked before as_unsigned, and
      // the text goes into the envelope as raw JSON, so id 7 gives "value":7 without quotes.
      const base::json::Value* id = call.args.find("id");
      reply.ok(id != nullptr && id->kind() == base::json::Kind::Unsigned ? std::to_string(id->as_unsigned()) : "null");
      return true;
    }
    if (call.name == "hold" || call.name == "plugin:dialog|open") {
      // Moving the reply out lets this return true with nothing sent yet; the answer then depends
      // on what happens to the held reply.
      held.emplace(std::move(reply));
      return true;
    }
    // The reply is left untouched, and the channel answers "not found" itself.
    return false;
  }
};

struct Sent {
  std::vector<std::string> envelopes;
  Reply reply() {
    // The callback keeps a pointer to this object, so it must stay alive and in place until every
    // reply made from it has been answered.
    return Reply([this](std::string e) { envelopes.push_back(std::move(e)); });
  }
};

TEST(CommandChannel, AnswersEachMessageOnce) {
  Commands commands;
  CommandChannel channel(&commands);
  struct Case {
    std::string message;
    std::string envelope;
  };
  const Case cases[] = {
      {R"({"cmd":"ping","args":{"id":7}})", R"({"ok":true,"value":7})"},
      {R"({"cmd":"ping"})", R"({"ok":true,"value":null})"},
      {R"({"cmd":"foo","args":{}})", R"({"ok":false,"error":"command foo not found"})"},
      {R"({"cmd":"Ping","args":{}})", R"({"ok":false,"error":"command Ping not found"})"},
      {R"({"cmd":"plugin:window|set_title","args":{}})",
       R"({"ok":false,"error":"command plugin:window|set_title not allowed"})"},
      {R"({"cmd":"plugin:event|listen","args":{}})",
       R"({"ok":false,"error":"command plugin:event|listen not allowed"})"},
      // Allowed, but nothing serves it in this channel.
      {R"({"cmd":"plugin:dialog|open","args":{}})", R"({"ok":false,"error":"command plugin:dialog|open not found"})"},
      {R"({"args":{}})", R"({"ok":false,"error":"malformed command message"})"},
      {R"({"cmd":5})", R"({"ok":false,"error":"malformed command message"})"},
      {R"("ping")", R"({"ok":false,"error":"malformed command message"})"},
      {R"(not json)", R"({"ok":false,"error":"malformed command message"})"},
  };
  for (const Case& c : cases) {
    // A fresh collector for each case makes the size count the envelopes of this message alone.
    // Had "plugin:dialog|open" reached the handler, its reply would be held and the count would be
    // 0.
    Sent sent;
    channel.dispatch(c.message, sent.reply());
    ASSERT_EQ(sent.envelopes.size(), 1u) << c.message;
    EXPECT_EQ(sent.envelopes[0], c.envelope) << c.message;
  }
  // Shell commands never reach the program's handler.
  for (const auto& name : commands.seen) EXPECT_FALSE(name.starts_with("plugin:")) << name;
}

TEST(CommandChannel, AReplyKeptForLaterAnswersOnceThen) {
  Commands commands;
  CommandChannel channel(&commands);
  // Registering the name is what turns the "not found" of the table above into a call of the
  // handler.
  channel.add_shell_command("plugin:dialog|open", &commands);
  Sent sent;
  channel.dispatch(R"({"cmd":"plugin:dialog|open","args":{"directory":true}})", sent.reply());
  EXPECT_TRUE(sent.envelopes.empty());
  // The argument is JSON text, so the quotes belong to it. The first answer settles the reply and
  // the fail after it sends nothing.
  commands.held->ok(R"("/tmp")");
  commands.held->fail("too late");
  EXPECT_EQ(sent.envelopes, std::vector<std::string>{R"({"ok":true,"value":"/tmp"})"});
}

TEST(CommandChannel, AReplyDroppedUnansweredStillAnswers) {
  Commands commands;
  CommandChannel channel(&commands);
  Sent sent;
  channel.dispatch(R"({"cmd":"hold"})", sent.reply());
  // Destroying the held reply is what sends the error, and it must happen while the collector
  // still exists.
  commands.held.reset();
  EXPECT_EQ(sent.envelopes,
            std::vector<std::string>{R"({"ok":false,"error":"command hold was dropped without an answer"})"});
}

// While the program starts the page may already ask: nothing is read or
// answered until the channel opens, then all of it in the order it came.
TEST(CommandChannel, HeldMessagesWaitThenRunInOrder) {
  Commands commands;
  CommandChannel channel(&commands);
  channel.hold();
  Sent sent;
  channel.dispatch(R"({"cmd":"ping","args":{"id":1}})", sent.reply());
  // The malformed message keeps its place in the queue: its error comes second, not ahead of the
  // first ping.
  channel.dispatch(R"(not json)", sent.reply());
  channel.dispatch(R"({"cmd":"foo"})", sent.reply());
  channel.dispatch(R"({"cmd":"ping","args":{"id":2}})", sent.reply());
  EXPECT_TRUE(commands.seen.empty());
  EXPECT_TRUE(sent.envelopes.empty());

  channel.open();
  // Three names for four messages, since the malformed one never reaches the handler.
  EXPECT_EQ(commands.seen, (std::vector<std::string>{"ping", "foo", "ping"}));
  EXPECT_EQ(sent.envelopes,
            (std::vector<std::string>{R"({"ok":true,"value":1})", R"({"ok":false,"error":"malformed command message"})",
                                      R"({"ok":false,"error":"command foo not found"})", R"({"ok":true,"value":2})"}));
  // Open from then on: answered at once.
  channel.dispatch(R"({"cmd":"ping","args":{"id":3}})", sent.reply());
  EXPECT_EQ(sent.envelopes.back(), R"({"ok":true,"value":3})");
}

TEST(CommandChannel, ErrorTextsAreEscaped) {
  // Quotes and the newline are escaped, while the accented letter stays as plain UTF-8.
  EXPECT_EQ(error_envelope("a \"b\"\n\u00e9"), "{\"ok\":false,\"error\":\"a \\\"b\\\"\\n\u00e9\"}");
}

}  // namespace
}  // namespace kelp::app
