// The window on GTK 3 and WebKitGTK (4.1 API).

#include "platform/window.h"

#include "common/diag.h"
#include "common/leak_check.h"
#include "platform/folders.h"
#include "platform/sound_settings.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

namespace scribolant::platform {

namespace {

// Moves a callable onto the default main context; it runs on the main thread
// while the main loop runs (g_idle_add is safe from any thread).
void post_to_main(std::function<void()> fn)
{
    auto* heap = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

const char* reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return status >= 500 ? "Internal Server Error" : "Status";
    }
}

// Main thread only.
void finish(WebKitURISchemeRequest* request, const SchemeResponse& answer)
{
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), reason_phrase(answer.status));
    if (!answer.content_type.empty())
        webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (!answer.content_type.empty())
        soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Holds one command request until it is answered; see CommandReply.
class PendingReply {
public:
    explicit PendingReply(WebKitURISchemeRequest* request) : m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    ~PendingReply()
    {
        if (!m_done.test_and_set())
            send({500, "application/json", {}, "\"Command not answered\""});
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    void answer(SchemeResponse response)
    {
        if (!m_done.test_and_set())
            send(std::move(response));
    }

private:
    void send(SchemeResponse response)
    {
        WebKitURISchemeRequest* request = m_request;  // the posted task owns the reference
        post_to_main([request, response = std::move(response)] {
            finish(request, response);
            g_object_unref(request);
        });
    }

    WebKitURISchemeRequest* m_request;
    std::atomic_flag m_done = ATOMIC_FLAG_INIT;
};

// The engine hands the body over in memory, so the page keeps every body
// small: a large one comes in pieces of its own requests. The page never
// sends a Blob body: the engine crashes reading one.
std::string read_body(WebKitURISchemeRequest* request)
{
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream)
        return body;
    char buffer[64 * 1024];
    for (;;) {
        gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0)
            break;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    g_object_unref(stream);
    return body;
}

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The page's own documents: the origin itself, or anything below it.
bool is_page_uri(std::string_view uri)
{
    return uri == page_origin || (starts_with(uri, page_origin) && uri.size() > page_origin.size() &&
                                  uri[page_origin.size()] == '/');
}

// One dialog's answer, handed from the main thread to the waiting caller.
struct DialogWait {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<int> response;

    void resolve(int value)
    {
        {
            std::lock_guard lock(mutex);
            if (!response)
                response = value;
        }
        done.notify_all();
    }
};

// GTK reads "_" in a button label as a mnemonic; the page's labels are
// plain text.
// The engine's per-origin quota as a fraction of the data folder's volume:
// the whole volume, or `quota` bytes of it. A volume whose size cannot be
// read gets the whole of it as well; a quota never rounds down to nothing,
// which the engine reads as "no storage at all".
double origin_storage_ratio(const std::filesystem::path& folder, std::optional<std::uint64_t> quota)
{
    if (!quota)
        return 1.0;
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(folder, error);
    if (error || space.capacity == 0)
        return 1.0;
    const double ratio = static_cast<double>(*quota) / static_cast<double>(space.capacity);
    return std::clamp(ratio, 1e-9, 1.0);
}

// navigator.storage.estimate(), off by default in this engine: the page
// checks with it whether an import fits before it starts the work.
void enable_storage_estimate(WebKitSettings* settings)
{
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        const std::string_view id = webkit_feature_get_identifier(feature);
        if (id == "StorageAPI" || id == "StorageAPIEstimate")
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
    webkit_feature_list_unref(features);
}

std::string plain_label(const std::string& label)
{
    std::string escaped;
    for (char c : label) {
        escaped.push_back(c);
        if (c == '_')
            escaped.push_back('_');
    }
    return escaped;
}

GtkMessageType message_type(DialogKind kind)
{
    switch (kind) {
    case DialogKind::Warning: return GTK_MESSAGE_WARNING;
    case DialogKind::Error: return GTK_MESSAGE_ERROR;
    case DialogKind::Info: break;
    }
    return GTK_MESSAGE_INFO;
}

} // namespace

struct Window::Impl {
    WindowOptions options;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    bool running = false;
    std::atomic<bool> closed{false};
    CloseRequests close_requests;
    // For answers that may come after the window has gone.
    std::weak_ptr<Impl> weak_self;

    ~Impl()
    {
        if (window)
            gtk_widget_destroy(window);
        if (context)
            g_object_unref(context);
    }

    static void on_page_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        // Only the one host, so the origin never varies.
        if (!is_page_uri(webkit_uri_scheme_request_get_uri(request))) {
            finish(request, {404, "text/plain", {}, "Not found"});
            return;
        }
        SchemeResponse response = self->options.serve_page
                                      ? self->options.serve_page(webkit_uri_scheme_request_get_path(request))
                                      : SchemeResponse{404, "text/plain", {}, "Not found"};
        finish(request, response);
    }

    static void on_command_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        CommandRequest call;
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        call.method = method ? method : "GET";
        call.path = webkit_uri_scheme_request_get_path(request);
        if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
            soup_message_headers_foreach(
                headers,
                [](const char* name, const char* value, gpointer out) {
                    (*static_cast<std::map<std::string, std::string>*>(out))[lower(name)] = value;
                },
                &call.headers);
        }
        if (call.method == "POST")
            call.body = read_body(request);
        if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
            const char* uri = webkit_web_view_get_uri(view);
            call.page_uri = uri ? uri : "";
        }
        auto pending = std::make_shared<PendingReply>(request);
        if (!self->options.on_command)
            return;  // answered 500 as the reply goes
        self->options.on_command(std::move(call), [pending](SchemeResponse response) { pending->answer(std::move(response)); });
    }

    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request))
            return FALSE;
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        // The microphone alone: a request that also wants the camera or the
        // screen is left to the engine.
        if (!webkit_user_media_permission_is_for_audio_device(media) ||
            webkit_user_media_permission_is_for_video_device(media) ||
            webkit_user_media_permission_is_for_display_device(media))
            return FALSE;
        const char* uri = webkit_web_view_get_uri(view);
        if (!uri || !self->options.allow_microphone || !self->options.allow_microphone(uri))
            return FALSE;
        webkit_permission_request_allow(request);
        return TRUE;
    }

    // The view shows the page and nothing else: links and scripts that try
    // to take it elsewhere, or to open windows, are ignored.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
    {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* target = webkit_navigation_action_get_request(action);
        const char* uri = target ? webkit_uri_request_get_uri(target) : nullptr;
        // about:blank and about:srcdoc frames belong to the page that makes them.
        bool own = uri && (is_page_uri(uri) || std::strncmp(uri, "about:", 6) == 0);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
            diag::err("[WebView] Navigation away from the page refused");
        }
        return TRUE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        if (event == WEBKIT_LOAD_FINISHED && self->options.on_page_loaded)
            self->options.on_page_loaded();
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer)
    {
        diag::err(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "[WebView] Web process ended: memory limit"
                                                                    : "[WebView] Web process ended unexpectedly");
    }

    // The page's window.close() ends the window as its close button does.
    static void on_view_close(WebKitWebView*, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        if (self->window)
            gtk_widget_destroy(self->window);  // on_destroy leaves the loop
    }

    // The title bar's close (WM_DELETE_WINDOW), Alt+F4: the page decides
    // whether the window may close; returning TRUE keeps it open.
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        const std::string& script = self->options.close_request_script;
        if (script.empty() || !self->view)
            return FALSE;
        switch (self->close_requests.request(CloseRequests::Clock::now())) {
        case CloseStep::Close:
            diag::err("[WebView] Close request: the page has not answered the last one; closing");
            return FALSE;
        case CloseStep::Keep:
            return TRUE;
        case CloseStep::AskPage:
            break;
        }
        webkit_web_view_evaluate_javascript(self->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, &Impl::on_close_answer,
                                            new std::weak_ptr<Impl>(self->weak_self));
        return TRUE;
    }

    static void on_close_answer(GObject* source, GAsyncResult* result, gpointer data)
    {
        std::unique_ptr<std::weak_ptr<Impl>> weak(static_cast<std::weak_ptr<Impl>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        const bool keeps = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (value)
            g_object_unref(value);
        if (error) {
            diag::err(std::string("[WebView] Close request: the page could not answer: ") + error->message);
            g_error_free(error);
        }
        std::shared_ptr<Impl> self = weak->lock();
        if (!self || !self->window)
            return;
        if (self->close_requests.answered(keeps) == CloseStep::Close) {
            diag::out("[WebView] Close request: closing");
            gtk_widget_destroy(self->window);  // on_destroy leaves the loop
        } else {
            diag::out("[WebView] Close request: the page asks its user");
        }
    }

    static void on_destroy(GtkWidget*, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        self->window = nullptr;
        self->view = nullptr;
        self->closed = true;
        if (self->running)
            gtk_main_quit();
    }

    // A WebDriver session began: it is told who drives it and gets the
    // window's own view, never a second one.
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->options.title.c_str());
        unsigned major = 0, minor = 0, micro = 0;
        if (std::sscanf(self->options.application_version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1)
            webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                                static_cast<guint64>(micro));
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_view), self);
        diag::out("[WebView] Automation session started");
    }

    static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data)
    {
        return static_cast<Impl*>(data)->view;
    }
};

Result<std::unique_ptr<Window>, std::string> Window::create(WindowOptions options)
{
    if (!gtk_init_check(nullptr, nullptr))
        return Err(std::string("Cannot open the display for the window"));

    std::filesystem::path data = options.website_data_dir.empty() ? data_dir() / "webview" : options.website_data_dir;
    auto made = ensure_dir(data);
    if (!made)
        return Err(made.error());
    std::filesystem::path cache = data / "cache";

    auto impl = std::make_shared<Impl>();
    impl->weak_self = impl;
    impl->options = std::move(options);

    // The engine's default lets one origin store about 1 GiB, some nine hours
    // of recorded audio, after which every write is refused. The page is the
    // only origin here and its meetings are the user's own data, so its store
    // may grow to the whole volume: the disk's free space is the limit, as
    // for any other file the user keeps. The total ratio stays unset: a total
    // limit would make the engine evict whole origins, meetings included.
    const double origin_ratio = origin_storage_ratio(data, impl->options.origin_storage_quota);
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
        "origin-storage-ratio", origin_ratio, nullptr);
    impl->context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    std::string page_scheme_text(page_scheme);
    std::string command_scheme_text(command_scheme);
    if (impl->options.automation) {
        webkit_web_context_set_automation_allowed(impl->context, TRUE);
        g_signal_connect(impl->context, "automation-started", G_CALLBACK(&Impl::on_automation_started), impl.get());
    }
    webkit_web_context_register_uri_scheme(impl->context, page_scheme_text.c_str(), &Impl::on_page_request, impl.get(), nullptr);
    webkit_web_context_register_uri_scheme(impl->context, command_scheme_text.c_str(), &Impl::on_command_request, impl.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
    for (const std::string& scheme : {page_scheme_text, command_scheme_text}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    }

    impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context,
                                              "is-controlled-by-automation", impl->options.automation ? TRUE : FALSE,
                                              nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(impl->view);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (impl->options.mock_capture_devices)
        webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
    enable_storage_estimate(settings);
    if (!impl->options.startup_script.empty()) {
        WebKitUserScript* script = webkit_user_script_new(
            impl->options.startup_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(impl->view), script);
        webkit_user_script_unref(script);
    }
    g_signal_connect(impl->view, "permission-request", G_CALLBACK(&Impl::on_permission_request), impl.get());
    g_signal_connect(impl->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), impl.get());
    g_signal_connect(impl->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), impl.get());
    g_signal_connect(impl->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), impl.get());
    g_signal_connect(impl->view, "close", G_CALLBACK(&Impl::on_view_close), impl.get());

    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(impl->window, impl->options.label.c_str());
    gtk_window_set_role(GTK_WINDOW(impl->window), impl->options.label.c_str());
    gtk_window_set_title(GTK_WINDOW(impl->window), impl->options.title.c_str());
    // A screen smaller than the page's size gets a window inside its work
    // area, centred, rather than one that runs off its edge.
    WindowSize area;
    if (GdkDisplay* display = gdk_display_get_default()) {
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (monitor) {
            GdkRectangle work{};
            gdk_monitor_get_workarea(monitor, &work);
            area = {work.width, work.height};
        }
    }
    FittedWindow fitted = fit_window({impl->options.width, impl->options.height}, area);
    gtk_window_set_default_size(GTK_WINDOW(impl->window), fitted.size.width, fitted.size.height);
    GdkGeometry least{};
    least.min_width = fitted.minimum.width;
    least.min_height = fitted.minimum.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(impl->window), nullptr, &least, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(impl->window), GTK_WIN_POS_CENTER);
    if (!impl->options.icon_png.empty()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        const auto* bytes = reinterpret_cast<const guchar*>(impl->options.icon_png.data());
        bool read = gdk_pixbuf_loader_write(loader, bytes, impl->options.icon_png.size(), nullptr) &&
                    gdk_pixbuf_loader_close(loader, nullptr);
        if (GdkPixbuf* icon = read ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
            gtk_window_set_icon(GTK_WINDOW(impl->window), icon);
        else
            diag::err("[WebView] Window icon unreadable; the system's is used");
        g_object_unref(loader);
    }
    g_signal_connect(impl->window, "destroy", G_CALLBACK(&Impl::on_destroy), impl.get());
    g_signal_connect(impl->window, "delete-event", G_CALLBACK(&Impl::on_delete_event), impl.get());
    gtk_container_add(GTK_CONTAINER(impl->window), GTK_WIDGET(impl->view));
    gtk_widget_show_all(impl->window);

    std::string start = std::string(page_origin) + "/";
    webkit_web_view_load_uri(impl->view, start.c_str());
    return std::unique_ptr<Window>(new Window(std::move(impl)));
}

Window::Window(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Window::~Window() = default;

void Window::show()
{
    if (m_impl->window)
        gtk_widget_show(m_impl->window);
}

void Window::focus()
{
    if (m_impl->window)
        gtk_window_present(GTK_WINDOW(m_impl->window));
}

void Window::set_allow_microphone(std::function<bool(std::string_view origin)> rule)
{
    m_impl->options.allow_microphone = std::move(rule);
}

void Window::run()
{
    if (!m_impl->window)
        return;
    m_impl->running = true;
    gtk_main();
    m_impl->running = false;
}

void Window::quit()
{
    post([impl = m_impl.get()] {
        if (impl->window)
            gtk_widget_destroy(impl->window);  // on_destroy leaves the loop
    });
}

void Window::post(std::function<void()> fn)
{
    std::weak_ptr<Impl> weak = m_impl;
    post_to_main([weak, fn = std::move(fn)] {
        // Checked on the main thread, where the window is also destroyed.
        if (weak.lock())
            fn();
    });
}

void Window::evaluate(std::string script)
{
    post([impl = m_impl.get(), script = std::move(script)] {
        if (impl->view)
            webkit_web_view_evaluate_javascript(impl->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, nullptr, nullptr, nullptr);
    });
}

namespace {

// Shows the dialog on the main thread and waits for its answer: a GTK
// response id, or an error when the window is gone or the caller is the
// main thread.
Result<int, std::string> run_dialog(Window& window, const std::shared_ptr<Window::Impl>& impl, const DialogText& text,
                                    bool with_cancel)
{
    if (g_main_context_is_owner(g_main_context_default()))
        return Err(std::string("A dialog cannot wait on the window's own thread"));
    if (impl->closed)
        return Err(std::string("The window is closed"));
    auto wait = std::make_shared<DialogWait>();
    window.post([impl_ptr = impl.get(), wait, text, with_cancel] {
        if (!impl_ptr->window) {
            wait->resolve(GTK_RESPONSE_NONE);
            return;
        }
        GtkWidget* dialog = gtk_message_dialog_new(
            GTK_WINDOW(impl_ptr->window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            message_type(text.kind), GTK_BUTTONS_NONE, "%s", text.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), text.title.empty() ? impl_ptr->options.title.c_str() : text.title.c_str());
        if (with_cancel) {
            std::string cancel = text.cancel_label ? plain_label(*text.cancel_label) : g_dgettext("gtk30", "_No");
            gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_NO);
        }
        std::string ok = text.ok_label ? plain_label(*text.ok_label)
                                       : g_dgettext("gtk30", with_cancel ? "_Yes" : "_OK");
        gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_YES);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);

        auto forget = [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DialogWait>*>(data); };
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
                (*static_cast<std::shared_ptr<DialogWait>*>(data))->resolve(response);
                gtk_widget_destroy(GTK_WIDGET(self));
            }),
            new std::shared_ptr<DialogWait>(wait), forget, GConnectFlags(0));
        // Closed with its window, or destroyed any other way: no answer.
        g_signal_connect_data(
            dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                (*static_cast<std::shared_ptr<DialogWait>*>(data))->resolve(GTK_RESPONSE_DELETE_EVENT);
            }),
            new std::shared_ptr<DialogWait>(wait), forget, GConnectFlags(0));
        gtk_widget_show_all(dialog);
    });

    std::unique_lock lock(wait->mutex);
    // The main loop may end before the posted task runs; the window's
    // closed flag ends the wait then.
    while (!wait->done.wait_for(lock, std::chrono::milliseconds(200), [&] { return wait->response.has_value(); })) {
        if (impl->closed)
            return Err(std::string("The window is closed"));
    }
    if (*wait->response == GTK_RESPONSE_NONE)
        return Err(std::string("The window is closed"));
    return *wait->response;
}

} // namespace

Result<bool, std::string> Window::ask(const DialogText& text)
{
    int response = TRY(run_dialog(*this, m_impl, text, true));
    return response == GTK_RESPONSE_YES;
}

Status<std::string> Window::message(const DialogText& text)
{
    TRY(run_dialog(*this, m_impl, text, false));
    return Ok{};
}

Status<std::string> show_message_without_window(const DialogText& text, std::stop_token stop)
{
    if (!gtk_init_check(nullptr, nullptr))
        return Err(std::string("Cannot open the display for the message"));
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(text.kind), GTK_BUTTONS_NONE,
                                               "%s", text.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), text.title.empty() ? "Scribolant" : text.title.c_str());
    gtk_window_set_role(GTK_WINDOW(dialog), std::string(startup_message_role).c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    const std::string ok = text.ok_label ? plain_label(*text.ok_label) : g_dgettext("gtk30", "_OK");
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);

    // A termination signal (the desktop session ending) closes the message
    // as the user would; the stop state is looked at a few times a second.
    struct Watch {
        GtkDialog* dialog;
        std::stop_token stop;
        bool fired = false;
    } watch{GTK_DIALOG(dialog), std::move(stop)};
    const guint source = g_timeout_add(
        200,
        +[](gpointer data) -> gboolean {
            auto* watch = static_cast<Watch*>(data);
            if (!watch->stop.stop_requested())
                return G_SOURCE_CONTINUE;
            watch->fired = true;
            gtk_dialog_response(watch->dialog, GTK_RESPONSE_DELETE_EVENT);
            return G_SOURCE_REMOVE;
        },
        &watch);
    gtk_dialog_run(GTK_DIALOG(dialog));
    if (!watch.fired)
        g_source_remove(source);
    gtk_widget_destroy(dialog);
    return Ok{};
}

Status<std::string> open_uri(const std::string& uri)
{
    // No handler knows the Windows settings address here; the desktop's
    // sound panel stands in for it.
    if (uri == sound_settings_address)
        return open_sound_settings();
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "no application for this address";
        if (error)
            g_error_free(error);
        return Err("Cannot open the address: " + text);
    }
    return Ok{};
}

const std::string& Window::label() const { return m_impl->options.label; }

} // namespace scribolant::platform

#ifdef SCRIBOLANT_LEAK_CHECK
// The leak checker of a sanitizer build: what the window's libraries keep
// until the process ends (font caches, the bus connection, the script
// engine's and GLib's own allocations) is theirs, not a leak of ours. Their
// frames carry no frame pointers, so a leak is known only by the library it
// came from.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libdbus-1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:g_malloc\n";
}
#endif
