#include <gtk/gtk.h>

#include <string>

#include "platform/message_dialog.h"
#include "platform/paths.h"

namespace halvoran::platform {

bool show_message_dialog(const MessageDialog& dialog) {
    // Positions and focus rules as the shell's own windows have them (X11, XWayland).
    gdk_set_allowed_backends("x11,*");
    if (!gtk_init_check(nullptr, nullptr)) return false;
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                            GTK_BUTTONS_NONE, "%s", dialog.heading.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", dialog.body.c_str());
    gtk_dialog_add_button(GTK_DIALOG(box), dialog.button.c_str(), GTK_RESPONSE_CLOSE);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_CLOSE);
    gtk_window_set_title(GTK_WINDOW(box), dialog.title.c_str());
    gtk_window_set_icon_name(GTK_WINDOW(box), std::string(APP_IDENTIFIER).c_str());
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    // The window goes from the screen before this process starts the next one.
    while (gtk_events_pending()) gtk_main_iteration();
    return true;
}

}  // namespace halvoran::platform
