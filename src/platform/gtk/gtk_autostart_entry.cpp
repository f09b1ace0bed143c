/*
 * Parses the text of a desktop entry into its command arguments, TryExec and two flags. The result
 * is empty unless the text loads as a key file and its Exec line splits into arguments; the other
 * keys are optional.
 */
#include "platform/gtk/gtk_autostart_entry.h"

#include <glib.h>

namespace halvoran::platform::gtk {
namespace {

bool boolean_key(GKeyFile* file, const char* key, bool fallback) {
    GError* error = nullptr;
    const gboolean value = g_key_file_get_boolean(file, G_KEY_FILE_DESKTOP_GROUP, key, &error);
    // GLib returns FALSE for a missing or unreadable value too, so only the error tells these from
    // a real false.
    if (error != nullptr) {
        g_error_free(error);
        return fallback;
    }
    return value != FALSE;
}

}  // namespace

std::optional<posix::AutostartEntry> read_autostart_entry(std::string_view text) {
    GKeyFile* file = g_key_file_new();
    std::optional<posix::AutostartEntry> entry;
    gchar* exec = nullptr;
    gchar** argv = nullptr;
    // The length is passed because a string_view need not end in a null byte.
    if (g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
        // The string value's escapes first, then the Exec line's quoting, which follows the
        // shell's double-quote rules that g_shell_parse_argv implements.
        exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP, G_KEY_FILE_DESKTOP_KEY_EXEC,
                                     nullptr);
        gint argc = 0;
        // An empty command or an unclosed quote fails here. For example, "my app" --quiet, quoted
        // as shown, gives two arguments.
        if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, nullptr)) {
            entry.emplace();
            for (gint i = 0; i < argc; ++i) entry->exec.emplace_back(argv[i]);
            if (gchar* try_exec = g_key_file_get_string(file, G_KEY_FILE_DESKTOP_GROUP,
                                                        G_KEY_FILE_DESKTOP_KEY_TRY_EXEC, nullptr)) {
                entry->try_exec = try_exec;
                g_free(try_exec);
            }
            entry->hidden = boolean_key(file, G_KEY_FILE_DESKTOP_KEY_HIDDEN, false);
            entry->autostart_enabled = boolean_key(file, "X-GNOME-Autostart-enabled", true);
        }
    }
    // Both pointers may still be null here, which these calls accept.
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(file);
    return entry;
}

}  // namespace halvoran::platform::gtk
