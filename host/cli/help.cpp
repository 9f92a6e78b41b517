#include "cli/help.h"

#include <memory>

#include "base/i18n.h"
#include "base/output.h"
#include "drives/disk_images.h"
#include "remote/remote_backend.h"

namespace host {

namespace {

// CLI11's formatter, its words in the user's language: an option's default
// is said in its description ("(default: 30)") rather than glued to its
// value's name, and every help ends naming the manual page.
class formatter : public CLI::Formatter {
public:
    formatter() {
        label("Usage", tr("Usage"));
        label("OPTIONS", tr("OPTIONS"));
        label("SUBCOMMAND", tr("COMMAND"));
        label("SUBCOMMANDS", tr("COMMANDS"));
        label("Positionals", tr("Arguments"));
        label("REQUIRED", tr("REQUIRED"));
        label("Needs", tr("Needs"));
        label("Excludes", tr("Excludes"));
        // The value names CLI11 gives arguments kalo did not name.
        label("UINT", "N");
        label("TEXT", tr("TEXT"));
    }

    std::string make_option_opts(const CLI::Option* opt) const override {
        std::string text;
        if (opt->get_type_size() != 0 && !opt->get_positional()) {
            // The name of the value without the validators' English words
            // ("N:INT in [1 - 16]"): the refusal of a wrong value says them.
            const std::string type = opt->get_type_name().substr(0, opt->get_type_name().find(':'));
            if (!type.empty()) text += " " + get_label(type);
            if (opt->get_expected_max() == CLI::detail::expected_max_vector_size) text += " ...";
            if (opt->get_required()) text += " " + get_label("REQUIRED");
        }
        if (!opt->get_excludes().empty()) {
            text += " " + get_label("Excludes") + ":";
            for (const CLI::Option* other : opt->get_excludes()) text += " " + other->get_name();
        }
        return text;
    }

    std::string make_option_desc(const CLI::Option* opt) const override {
        std::string text = opt->get_description();
        if (!opt->get_default_str().empty() && opt->get_type_size() != 0)
            text += " " + trf("(default: %1%)", opt->get_default_str());
        return text;
    }

    std::string make_footer(const CLI::App* app) const override {
        std::string text = app->get_footer();
        if (!text.empty()) text += "\n";
        if (!app->get_parent())
            text += tr("Without --disk or --remote the drives are the machine's disks, or those that KALO_DRIVES "
                       "names (image files or devices, separated by ':').") +
                    "\n";
        return text + tr("The manual page says more: man kalo") + "\n";
    }
};

}  // namespace

void set_up_help(CLI::App& app) {
    app.formatter(std::make_shared<formatter>());
    // The group first: the help flag is made in it.
    app.option_defaults()->group(tr("Options"));
    app.set_help_flag("-h,--help", tr("print this help and exit"));
}

void name_command_group(CLI::App& app) {
    const std::string group = tr("Commands"), options = tr("Options");
    for (CLI::App* command : app.get_subcommands({})) {
        command->group(group);
        // A command's help flag is made before it takes kalo's defaults.
        if (CLI::Option* help = command->get_help_ptr()) help->group(options);
    }
}

CLI::App* add_help_command(CLI::App& app, std::string& topic) {
    CLI::App* help = app.add_subcommand("help", tr("show the help of kalo, or of COMMAND"));
    help->add_option("COMMAND", topic, tr("a command of kalo"))->type_name("COMMAND");
    return help;
}

std::optional<std::string> help_text(const CLI::App& app, const std::string& topic) {
    // Through the formatter: App::help() would show the help of the command
    // parsed, which is help itself.
    if (topic.empty()) return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
    for (const CLI::App* command : app.get_subcommands({}))
        if (command->get_name() == topic)
            return command->get_formatter()->make_help(command, app.get_name() + " " + topic, CLI::AppFormatMode::Normal);
    return std::nullopt;
}

std::string version_text(const std::string& plugin) {
    return "kalo " KALO_VERSION "\n" + trf("plug-in: %1%", plugin);
}

json version_json(const std::string& plugin) {
    json doc = {{"name", "kalo"},
                {"version", KALO_VERSION},
                {"plugin", plugin},
                {"disk_images", disk_images_available()},
                {"nbd", nbd_available()}};
    return doc;
}

}  // namespace host
