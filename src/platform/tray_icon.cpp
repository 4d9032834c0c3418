#include "platform/tray_icon.h"

#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>

#include <cstdlib>

namespace quelm::platform {
namespace {

struct TLoopState {
  const std::function<bool()>* StopRequested;
  bool TimerEnded = false;
};

bool StopSignalPending() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  const timespec now{0, 0};
  return sigtimedwait(&set, nullptr, &now) > 0;
}

gboolean CheckStop(gpointer data) {
  auto* state = static_cast<TLoopState*>(data);
  if (StopSignalPending() || (*state->StopRequested)()) {
    state->TimerEnded = true;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void ItemChosen(GtkMenuItem*, gpointer) { gtk_main_quit(); }

}  // namespace

bool OpenDesktopSession() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const bool named = (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
  return named && gtk_init_check(nullptr, nullptr);
}

void RunTrayIcon(const TTrayIconSettings& settings, const std::function<bool()>& stopRequested) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* item = gtk_menu_item_new_with_label(settings.ItemCaption.c_str());
  g_signal_connect(item, "activate", G_CALLBACK(ItemChosen), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_widget_show_all(menu);

  AppIndicator* indicator =
      app_indicator_new("quelm-server", settings.IconFile.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, settings.Hint.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  TLoopState state{&stopRequested};
  const guint timer = g_timeout_add(200, CheckStop, &state);
  gtk_main();
  if (!state.TimerEnded) g_source_remove(timer);

  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  // The indicator owns the menu and frees it with itself.
  g_object_unref(indicator);
  // Let the desktop see the icon go before the process does.
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace quelm::platform
