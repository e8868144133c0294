// The emitter over a real web view under a virtual display: a window closed
// while events are still on their way takes them with it, and nothing is
// called on the view once it is gone.
#include "app/shell/gtk_emitter.hpp"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kelp::app::shell {
namespace {

std::atomic<int> criticals{0};

GLogWriterOutput count_criticals(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data) {
  if ((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) != 0) criticals.fetch_add(1);
  return g_log_writer_default(level, fields, n, data);
}

void run_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

class GtkEmitterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display: run under xvfb-run";
    g_log_set_writer_func(count_criticals, nullptr, nullptr);
  }
};

TEST_F(GtkEmitterTest, EventsSentAroundTheViewsEndAreDroppedWithoutTouchingIt) {
  GtkEmitter emitter;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gpointer view_alive = view;
  g_object_add_weak_pointer(G_OBJECT(view), &view_alive);
  emitter.attach(view);
  run_pending();
  const int before = criticals.load();

  // Waiting for the idle source when the window goes, as when the manager
  // reports just as the user closes the window.
  emitter.emit("kelp://stats", "{}");
  emitter.emit_item(7, "{\"id\":7}");
  gtk_widget_destroy(window);
  ASSERT_EQ(view_alive, nullptr) << "the view outlived its window: this case shows nothing";
  run_pending();

  // Sent afterwards, from another thread too.
  emitter.emit("kelp://stats", "{}");
  std::thread([&emitter] { emitter.emit_item(8, "{\"id\":8}"); }).join();
  run_pending();

  EXPECT_EQ(criticals.load(), before);
}

}  // namespace
}  // namespace kelp::app::shell
