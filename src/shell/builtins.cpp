/*
 * Builds the table of shell commands a page can call for logging, dialogs, opening an address and
 * closing the window. Each handler reads its arguments from the invocation, checks those with a
 * narrower range than their declared kind, then writes a log line or calls one of the host's
 * callbacks. A failed check or callback becomes the command's error text; success becomes a JSON
 * value, null where there is nothing to report. The host decides what the callbacks do, so the
 * same table also serves a run without a window, where they all answer with an error.
 */
#include "shell/builtins.h"

#include "common/diag.h"

namespace scribolant::shell {

namespace {

// The maker's web site: the one https origin the opener may open.
constexpr std::string_view maker_origin = "https://scribolant.nl";
// The sound settings shortcut of the microphone screens.
constexpr std::string_view sound_settings_url = "ms-settings:sound";

using app::Answer;
using app::ArgKind;
using app::CommandKind;
using app::CommandSpec;
using app::Invocation;

// Anything outside 1 to 4 comes out as "error"; the log command refuses levels outside 1 to 5
// first, so there only 5 reaches the default.
std::string_view level_name(std::uint64_t level)
{
    switch (level) {
    case 1: return "trace";
    case 2: return "debug";
    case 3: return "info";
    case 4: return "warning";
    default: return "error";
    }
}

// The label keys are parameters because the two dialog commands name their buttons differently. An
// empty `cancel_key` leaves `cancel_label` as it was constructed.
DialogRequest dialog_request(const app::Args& args, std::string_view ok_key, std::string_view cancel_key)
{
    DialogRequest request;
    request.message = args.text("message");
    request.title = args.opt_text("title");
    request.kind = args.opt_text("kind");
    request.ok_label = args.opt_text(ok_key);
    if (!cancel_key.empty())
        request.cancel_label = args.opt_text(cancel_key);
    return request;
}

// Returns the complaint, or nothing when the kind is absent or known. The comparison is exact, so
// "Info" is refused.
std::optional<std::string> check_kind(const app::Args& args)
{
    std::optional<std::string> kind = args.opt_text("kind");
    if (kind && *kind != "info" && *kind != "warning" && *kind != "error")
        return "unknown dialog kind `" + *kind + "`, expected `info`, `warning` or `error`";
    return std::nullopt;
}

} // namespace

std::string_view no_window_text() { return "Dit is niet beschikbaar zonder venster van Scribolant"; }
std::string_view opener_refusal_text() { return "Dit adres mag niet worden geopend"; }

// Every callback is set: calling an empty std::function would throw instead of giving the command
// an error to return.
ShellHost headless_host()
{
    ShellHost host;
    host.ask = [](const DialogRequest&) -> Result<bool, std::string> { return Err(std::string(no_window_text())); };
    host.message = [](const DialogRequest&) -> Status<std::string> { return Err(std::string(no_window_text())); };
    host.open_url = [](const std::string&) -> Status<std::string> { return Err(std::string(no_window_text())); };
    host.close_window = []() -> Status<std::string> { return Err(std::string(no_window_text())); };
    return host;
}

bool opener_url_allowed(std::string_view url)
{
    // The whole string must match, so "ms-settings:sound-devices" falls through to the origin
    // check and is refused.
    if (url == sound_settings_url)
        return true;
    // The origin must end exactly where the path begins, so neither
    // "https://scribolant.nl.example" nor "https://scribolant.nl@example"
    // passes; nothing that a shell or a handler could read as a second
    // argument or a second line may follow.
    const std::string prefix = std::string(maker_origin) + "/";
    if (!url.starts_with(prefix))
        return false;
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // refuse them as control characters.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\')
            return false;
    return true;
}

// Handlers keep their own copies of the callbacks, so the table may outlive `host`; whatever those
// callbacks refer to must live as long as the table.
std::vector<CommandSpec> builtin_commands(ShellHost host)
{
    std::vector<CommandSpec> table;

    table.push_back(CommandSpec{
        "plugin:log|log",
        CommandKind::Sync,
        {{"level", ArgKind::U32}, {"message", ArgKind::Text}, {"location", ArgKind::OptText}},
        false,
        // Only the level, the message and the location are read: whatever
        // else a caller sends (file, line, key-values) is never logged.
        [](Invocation& inv) -> Result<Answer, std::string> {
            // The declared kind does not limit the level to 1 to 5, so 0 and 6 are turned down
            // here, before anything is written.
            std::uint64_t level = inv.args.integer("level");
            if (level < 1 || level > 5)
                return Err("invalid args `level` for command `plugin:log|log`: expected 1 to 5, got " +
                           std::to_string(level));
            std::string line = "[Page] " + std::string(level_name(level)) + ": " + diag::one_line(inv.args.text("message"));
            if (auto location = inv.args.opt_text("location"))
                line += " (at " + diag::one_line(*location) + ")";
            // Levels 4 and 5 go to the error stream, 1 to 3 to the output stream.
            diag::write(level >= 4 ? diag::Stream::Err : diag::Stream::Out, line);
            return Answer(json::Value(nullptr));
        },
    });

    table.push_back(CommandSpec{
        "plugin:dialog|ask",
        CommandKind::Async,  // waits for the user; keeps the transport's thread free
        {{"message", ArgKind::Text},
         {"title", ArgKind::OptText},
         {"kind", ArgKind::OptText},
         {"yesButtonLabel", ArgKind::OptText},
         {"noButtonLabel", ArgKind::OptText}},
        false,
        [ask = host.ask](Invocation& inv) -> Result<Answer, std::string> {
            // Checked before the callback, so an unknown kind never brings up a dialog.
            if (auto bad = check_kind(inv.args))
                return Err("invalid args `kind` for command `plugin:dialog|ask`: " + *bad);
            // A "no" is a successful answer of false; only a failure of the callback itself
            // becomes an error.
            bool yes = TRY(ask(dialog_request(inv.args, "yesButtonLabel", "noButtonLabel")));
            return Answer(json::Value(yes));
        },
    });

    table.push_back(CommandSpec{
        "plugin:dialog|message",
        CommandKind::Async,
        {{"message", ArgKind::Text}, {"title", ArgKind::OptText}, {"kind", ArgKind::OptText}, {"okButtonLabel", ArgKind::OptText}},
        false,
        [message = host.message](Invocation& inv) -> Result<Answer, std::string> {
            if (auto bad = check_kind(inv.args))
                return Err("invalid args `kind` for command `plugin:dialog|message`: " + *bad);
            TRY(message(dialog_request(inv.args, "okButtonLabel", "")));
            return Answer(json::Value(nullptr));
        },
    });

    table.push_back(CommandSpec{
        "plugin:opener|open_url",
        CommandKind::Async,
        {{"url", ArgKind::Text}},
        false,
        [open_url = host.open_url](Invocation& inv) -> Result<Answer, std::string> {
            const std::string& url = inv.args.text("url");
            // This must stay ahead of the callback, which gets the address unchanged and is not
            // told whether it was checked.
            if (!opener_url_allowed(url))
                return Err(std::string(opener_refusal_text()));
            TRY(open_url(url));
            return Answer(json::Value(nullptr));
        },
    });

    table.push_back(CommandSpec{
        "plugin:window|close",
        CommandKind::Sync,
        {},
        false,
        [close_window = host.close_window](Invocation&) -> Result<Answer, std::string> {
            TRY(close_window());
            return Answer(json::Value(nullptr));
        },
    });

    return table;
}

} // namespace scribolant::shell
