// What kalo tells about itself: the help in the user's language with every
// default, `kalo help`, -V and --version --json, and the nearest option or
// command for a misspelt one.
#include <gtest/gtest.h>

#include <sstream>

#include "support.h"

namespace hosttest {
namespace {

const char* const commands[] = {"list", "layout", "read", "image", "map", "serve", "ui"};

result help_of(const std::vector<std::string>& words, const char* language = nullptr) {
    run_options o = no_machine_disks();
    if (language) o.env["LANGUAGE"] = language;
    std::vector<std::string> argv{kalo()};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, o);
}

TEST(help, names_the_drive_map_and_the_manual_page_and_is_what_help_command_prints) {
    auto r = help_of({"--help"});
    expect_clean(r);
    EXPECT_NE(r.out.find("KALO_DRIVES"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("man kalo"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n  help "), std::string::npos) << "the help command is listed:\n" << r.out;
    EXPECT_EQ(help_of({"help"}).out, r.out);
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        auto own = help_of({command, "--help"});
        expect_clean(own);
        // Asked before the command, it is the command's help as well.
        EXPECT_EQ(help_of({"--help", command}).out, own.out);
        EXPECT_EQ(help_of({"-h", command}).out, own.out);
        EXPECT_NE(own.out.find(std::string("Usage: kalo ") + command), std::string::npos) << own.out;
        EXPECT_NE(own.out.find("man kalo"), std::string::npos) << own.out;
        auto asked = help_of({"help", command});
        expect_clean(asked);
        EXPECT_EQ(asked.out, own.out);
    }
}

// The line of the help that shows option in the help of words.
std::string option_line(const std::vector<std::string>& words, const std::string& option, const char* language) {
    std::istringstream lines(help_of(words, language).out);
    std::string line, shown;
    bool in_option = false;
    while (std::getline(lines, line)) {
        if (line.rfind("  " + option + " ", 0) == 0 || line == "  " + option) {
            in_option = true;
            shown = line;
        } else if (in_option && line.rfind("                ", 0) == 0) {
            shown += line;
        } else {
            in_option = false;
            if (!shown.empty()) break;
        }
    }
    return shown;
}

TEST(help, shows_each_default_in_the_users_language) {
    struct default_case {
        std::vector<std::string> words;
        const char* option;
        const char* en;
        const char* de;
    };
    const default_case cases[] = {
        {{"--help"}, "--io-timeout", "(default: 30)", "(Vorgabe: 30)"},
        {{"--help"}, "--connections", "(default: 4)", "(Vorgabe: 4)"},
        {{"image", "--help"}, "--hash", "(default: sha256)", "(Vorgabe: sha256)"},
        {{"image", "--help"}, "--retries", "(default: 0)", "(Vorgabe: 0)"},
        {{"image", "--help"}, "--offset", "(default: 0)", "(Vorgabe: 0)"},
        {{"image", "--help"}, "--length", "(default: to the end of the drive or partition)",
         "(Vorgabe: bis zum Ende des Laufwerks oder der Partition)"},
        {{"read", "--help"}, "--length", "(default: one block)", "(Vorgabe: ein Block)"},
        {{"read", "--help"}, "--partition", "(default: the whole drive)", "(Vorgabe: das ganze Laufwerk)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0] + " " + c.option);
        const std::string en = option_line(c.words, c.option, nullptr), de = option_line(c.words, c.option, "de");
        EXPECT_NE(en.find(c.en), std::string::npos) << en;
        EXPECT_NE(de.find(c.de), std::string::npos) << de;
        // Said once, in the description, not glued to the value's name.
        EXPECT_EQ(en.find('='), std::string::npos) << en;
    }
}

TEST(help, the_parsers_own_words_follow_the_language) {
    struct language_case {
        const char* language;
        const char* usage;
        const char* options;
        const char* commands;
        const char* missing_drive;
        const char* out_of_range;
    };
    const language_case cases[] = {
        {"en", "Usage: kalo [OPTIONS] COMMAND", "\nOptions:\n", "\nCommands:\n", "N is required", "is not between 1 and 65535"},
        {"de", "Aufruf: kalo [OPTIONEN] BEFEHL", "\nOptionen:\n", "\nBefehle:\n", "N fehlt", "liegt nicht zwischen 1 und 65535"},
        {"fr", "Utilisation: kalo [OPTIONS] COMMANDE", "\nOptions:\n", "\nCommandes:\n", "N est requis",
         "n'est pas entre 1 et 65535"},
    };
    const char* english_only[] = {"Usage", "Positionals", "SUBCOMMAND", "REQUIRED", "Excludes", "Subcommands",
                                  "Print this help", "INT in"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        auto r = help_of({"--help"}, c.language);
        expect_clean(r);
        EXPECT_NE(r.out.find(c.usage), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.options), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.commands), std::string::npos) << r.out;
        if (std::string(c.language) != "en")
            for (const char* command : commands) {
                const std::string text = help_of({command, "--help"}, c.language).out;
                for (const char* word : english_only) EXPECT_EQ(text.find(word), std::string::npos) << command << ": " << word;
                // The help flag in the same group as the command's options.
                EXPECT_NE(text.find(std::string(c.options) + "  -h,--help"), std::string::npos) << text;
            }
        expect_error(help_of({"layout"}, c.language), 2, c.missing_drive);
        expect_error(help_of({"serve", "0", "--port", "70000"}, c.language), 2, c.out_of_range);
    }
}

TEST(help, a_misspelt_option_or_command_names_the_nearest_one) {
    struct slip_case {
        std::vector<std::string> args;
        const char* meant;  // nullptr: nothing is near enough to name
    };
    const slip_case cases[] = {
        {{"read", "0", "--partiton", "1"}, "(did you mean --partition?)"},
        {{"read", "0", "--partiton=1"}, "(did you mean --partition?)"},
        {{"--jsno", "list"}, "(did you mean --json?)"},
        {{"list", "--partitons"}, "(did you mean --partitions?)"},
        {{"serve", "0", "--prot", "10809"}, "(did you mean --port?)"},
        {{"image", "0", "x.img", "--skip-eror"}, "(did you mean --skip-errors?)"},
        {{"lsit"}, "(did you mean list?)"},
        {{"help", "imgae"}, "(did you mean image?)"},
        {{"read", "0", "--frobnicate"}, nullptr},
        {{"frobnicate"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        std::vector<std::string> argv{kalo()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv, no_machine_disks());
        if (c.meant) {
            expect_error(r, 2, c.meant);
        } else {
            expect_error(r, 2, c.args.back());
            EXPECT_EQ(r.err.find("did you mean"), std::string::npos) << r.err;
        }
    }
    run_options de = no_machine_disks();
    de.env["LANGUAGE"] = "de";
    expect_error(run({kalo(), "read", "0", "--lenght", "1"}, de), 2, "hier nicht erwartet: --lenght 1 (meinten Sie --length?)");
}

// The commands of the help's list, "list, layout, ...".
std::string commands_of_help() {
    std::istringstream lines(help_of({"--help"}).out);
    std::string line, list;
    bool in_commands = false;
    while (std::getline(lines, line)) {
        if (line == "Commands:") {
            in_commands = true;
        } else if (in_commands && line.rfind("  ", 0) == 0) {
            const std::string name = line.substr(2, line.find(' ', 2) - 2);
            list += (list.empty() ? "" : ", ") + name;
        } else if (in_commands) {
            break;
        }
    }
    return list;
}

TEST(help, a_line_without_a_command_or_with_an_unknown_one_lists_the_commands) {
    const std::string list = "(the commands are " + commands_of_help() + ")";
    EXPECT_NE(list.find("list, layout"), std::string::npos) << list;
    expect_error(help_of({}), 2, "a command is needed " + list);
    expect_error(help_of({"--json"}), 2, "a command is needed " + list, true);
    expect_error(help_of({"frobnicate"}), 2, "unknown command 'frobnicate' " + list);
}

TEST(help, version_as_text_with_its_short_flag_and_as_json) {
    auto text = help_of({"--version"});
    expect_clean(text);
    EXPECT_EQ(help_of({"-V"}).out, text.out);
    const std::string plugin = text.out.substr(text.out.find("plug-in: ") + 9);
    for (const auto& words : {std::vector<std::string>{"--version", "--json"}, {"--json", "-V"}}) {
        auto r = help_of(words);
        expect_clean(r);
        json doc = parse(r);
        EXPECT_EQ(doc["name"], "kalo");
        EXPECT_EQ("kalo " + doc["version"].get<std::string>() + "\n", text.out.substr(0, text.out.find('\n') + 1));
        EXPECT_EQ(doc["plugin"].get<std::string>() + "\n", plugin);
        EXPECT_TRUE(doc["disk_images"].is_boolean());
        EXPECT_TRUE(doc["nbd"].is_boolean());
    }
    auto other = help_of({"--plugin", "/nowhere/libother.so", "--version", "--json"});
    EXPECT_EQ(parse(other)["plugin"], "/nowhere/libother.so");
}

TEST(help, a_missing_mapfile_is_no_such_file) {
    temp_dir dir;
    const std::string missing = (dir.path() / "missing.map").string();
    auto r = help_of({"map", missing});
    expect_error(r, 1, missing + ": no such file");
    EXPECT_EQ(r.err.find("no mapfile"), std::string::npos) << r.err;
    expect_error(help_of({"map", dir.path().string()}), 1, "is no mapfile: not a regular file");
}

}  // namespace
}  // namespace hosttest
