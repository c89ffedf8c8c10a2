#include "platform/dialogs.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>

namespace scribolant::platform {

namespace {

enum class ChooserKind { Folder, Open, Save };

// One dialog's question and, once it closes, its answer. Owned by the
// waiting caller; the main loop only touches it until `done` is set.
struct DialogRequest {
    ChooserKind kind = ChooserKind::Open;
    std::string title;
    std::string suggested_name;
    std::optional<FileFilter> filter;
    std::optional<std::filesystem::path> start_folder;

    std::mutex mutex;
    std::condition_variable closed;
    bool done = false;                          // guarded by mutex
    std::optional<std::filesystem::path> path;  // guarded by mutex
};

// GTK's glob patterns are case-sensitive; "*.docx" should also match
// "VERSLAG.DOCX", so each ASCII letter becomes a two-letter class.
std::string extension_pattern(const std::string& extension)
{
    std::string pattern = "*.";
    for (char c : extension) {
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        if (lower || upper) {
            pattern += '[';
            pattern += static_cast<char>(lower ? c - 'a' + 'A' : c);
            pattern += static_cast<char>(upper ? c - 'A' + 'a' : c);
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']') {
            // Taken literally, as a name character.
            pattern += '[';
            pattern += c;
            pattern += ']';
        } else {
            pattern += c;
        }
    }
    return pattern;
}

GtkFileChooserNative* build_chooser(const DialogRequest& request)
{
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Openen";
    switch (request.kind) {
    case ChooserKind::Folder:
        action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
        accept = "_Kiezen";
        break;
    case ChooserKind::Open:
        break;
    case ChooserKind::Save:
        action = GTK_FILE_CHOOSER_ACTION_SAVE;
        accept = "_Opslaan";
        break;
    }
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(request.title.c_str(), nullptr, action, accept, "_Annuleren");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_local_only(chooser, TRUE);

    if (request.filter) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, request.filter->name.c_str());
        // A filter without extensions would hide every file.
        if (request.filter->extensions.empty())
            gtk_file_filter_add_pattern(filter, "*");
        for (const std::string& extension : request.filter->extensions)
            gtk_file_filter_add_pattern(filter, extension_pattern(extension).c_str());
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    if (request.start_folder)
        gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
    if (request.kind == ChooserKind::Save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        gtk_file_chooser_set_current_name(chooser, request.suggested_name.c_str());
    }
    return native;
}

std::optional<std::filesystem::path> chosen_path(GtkFileChooserNative* native, gint response)
{
    if (response != GTK_RESPONSE_ACCEPT)
        return std::nullopt;
    gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native));
    if (!name)
        return std::nullopt;
    std::filesystem::path path(name);
    g_free(name);
    return path;
}

void finish(DialogRequest& request, std::optional<std::filesystem::path> path)
{
    std::lock_guard guard(request.mutex);
    request.path = std::move(path);
    request.done = true;
    request.closed.notify_all();
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data)
{
    auto* request = static_cast<DialogRequest*>(data);
    finish(*request, chosen_path(GTK_FILE_CHOOSER_NATIVE(dialog), response));
    g_object_unref(dialog);
}

gboolean show_on_main_loop(gpointer data)
{
    auto* request = static_cast<DialogRequest*>(data);
    GtkFileChooserNative* native = build_chooser(*request);
    g_signal_connect(native, "response", G_CALLBACK(on_response), request);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    return G_SOURCE_REMOVE;
}

std::optional<std::filesystem::path> run(DialogRequest& request)
{
    if (g_main_context_is_owner(g_main_context_default())) {
        // On the main thread itself: waiting for the loop would wait for
        // ourselves, so the dialog runs its own nested loop.
        GtkFileChooserNative* native = build_chooser(request);
        const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(native));
        auto path = chosen_path(native, response);
        g_object_unref(native);
        return path;
    }
    // GTK may only be touched from the main loop: queue the dialog there (an
    // idle source, never run in this thread) and wait for its answer.
    g_idle_add(show_on_main_loop, &request);
    std::unique_lock lock(request.mutex);
    request.closed.wait(lock, [&] { return request.done; });
    return request.path;
}

class GtkDialogs final : public DialogProvider {
public:
    DialogAnswer pick_folder(const FolderDialog& dialog) override
    {
        DialogRequest request;
        request.kind = ChooserKind::Folder;
        request.title = dialog.title;
        request.start_folder = dialog.start_folder;
        return run(request);
    }

    DialogAnswer pick_open_file(const OpenFileDialog& dialog) override
    {
        DialogRequest request;
        request.kind = ChooserKind::Open;
        request.title = dialog.title;
        request.filter = dialog.filter;
        request.start_folder = dialog.start_folder;
        return run(request);
    }

    DialogAnswer pick_save_file(const SaveFileDialog& dialog) override
    {
        DialogRequest request;
        request.kind = ChooserKind::Save;
        request.title = dialog.title;
        request.suggested_name = dialog.suggested_name;
        request.filter = dialog.filter;
        request.start_folder = dialog.start_folder;
        return run(request);
    }
};

// Without a display there is nothing to show a dialog on; saying so beats
// answering as if the user had cancelled.
class NoDialogs final : public DialogProvider {
public:
    DialogAnswer pick_folder(const FolderDialog&) override { return unavailable(); }
    DialogAnswer pick_open_file(const OpenFileDialog&) override { return unavailable(); }
    DialogAnswer pick_save_file(const SaveFileDialog&) override { return unavailable(); }

private:
    static DialogAnswer unavailable() { return Err(std::string(dialog_unavailable_text)); }
};

} // namespace

std::unique_ptr<DialogProvider> native_dialogs()
{
    if (gdk_display_get_default() == nullptr)
        return std::make_unique<NoDialogs>();
    return std::make_unique<GtkDialogs>();
}

} // namespace scribolant::platform
