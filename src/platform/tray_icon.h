#pragma once

// A notification-area icon with a hint and a menu of one item, served on the
// calling thread. Linux: an AppIndicator (StatusNotifierItem), shown as an
// XEmbed tray icon where the desktop has no StatusNotifierItem host.
// Windows: a notification-area icon of a hidden main window "MainForm".

#include <functional>
#include <string>

namespace quelm::platform {

struct TTrayIconSettings {
  std::string Hint;      // shown when the pointer rests on the icon
  std::string IconFile;  // a picture file (Windows draws the same picture itself)
  std::string ItemCaption;
};

// Whether a graphical session is there to show an icon in. Call once, on the
// thread that will run the icon, before any other thread starts. Windows:
// creates the hidden main window, which then takes Ctrl-C as a close.
bool OpenDesktopSession();

// Shows the icon and serves it until its menu item is chosen, SIGINT or
// SIGTERM arrives (blocked with BlockStopSignals; Ctrl-C on Windows), or `stopRequested` turns
// true (checked a few times a second); the icon is gone on return.
void RunTrayIcon(const TTrayIconSettings& settings, const std::function<bool()>& stopRequested);

}  // namespace quelm::platform
