#include "cli/usage_errors.h"

#include <algorithm>
#include <regex>
#include <string_view>
#include <vector>

#include "base/i18n.h"
#include "base/nearest.h"

namespace host {

namespace {

// One of the forms of CLI11's messages and what kalo says instead: the
// pattern's %1% %2% ... are the expression's groups in order.
struct parse_error_form {
    const char* expression;
    const char* pattern;
};

const parse_error_form parse_error_forms[] = {
    {"The following arguments? (?:was|were) not expected: (.*)", N_("not expected here: %1%")},
    {"A subcommand is required", N_("a command is needed")},
    {"(.+) is required", N_("%1% is required")},
    {"Could not convert: (.+) = (.*)", N_("%1%: '%2%' is not a value it takes")},
    {"The value (.+) is not an allowed value for (.+)", N_("%2%: '%1%' is not a value it takes")},
    {"(.+): Value (.*) not in range (.+) to (.+)", N_("%1%: '%2%' is not between %3% and %4%")},
    {"(.+): Value (.*) could not be converted.*", N_("%1%: '%2%' is not a value it takes")},
    {"(.+): [0-9]+ required (.+) missing", N_("%1% needs its value %2%")},
    {"Expected (?:exactly|at least) [0-9]+ arguments? to (.+), got [0-9]+", N_("%1%: the wrong number of values")},
    {"(.+) excludes (.+)", N_("%1% excludes %2%")},
    {"(.+) requires (.+)", N_("%1% goes with %2%")},
    {"(.+): too many inputs for a flag", N_("%1% takes no value")},
};

// The options and commands a word on the line may have meant: the global
// options, then those of the command named on the line, then the commands.
std::vector<std::string> candidates(const CLI::App& app, const CLI::App* command) {
    std::vector<std::string> words;
    auto add_options = [&words](const CLI::App& a) {
        for (const CLI::Option* opt : a.get_options())
            if (!opt->get_positional())
                for (const std::string& name : opt->get_lnames()) words.push_back("--" + name);
    };
    add_options(app);
    if (command) add_options(*command);
    for (const CLI::App* sub : app.get_subcommands({})) words.push_back(sub->get_name());
    return words;
}

const CLI::App* named_command(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        for (const CLI::App* sub : app.get_subcommands({}))
            if (sub->get_name() == argv[i]) return sub;
    return nullptr;
}

// " (did you mean --partition?)" for the first word of the unexpected ones
// that is close to a known option or command.
std::string suggestion(const CLI::App& app, const std::string& unexpected, int argc, char** argv) {
    const std::vector<std::string> known = candidates(app, named_command(app, argc, argv));
    std::size_t start = 0;
    while (start < unexpected.size()) {
        std::size_t end = unexpected.find(' ', start);
        if (end == std::string::npos) end = unexpected.size();
        std::string word = unexpected.substr(start, end - start);
        word = word.substr(0, word.find('='));
        if (auto near = nearest_word(word, known)) return " " + trf("(did you mean %1%?)", *near);
        start = end + 1;
    }
    return {};
}

// "list, layout, read, ...": the commands, in the order of the help.
std::string command_list(const CLI::App& app) {
    std::string list;
    for (const CLI::App* sub : app.get_subcommands({})) list += (list.empty() ? "" : ", ") + sub->get_name();
    return list;
}

// The words CLI11 did not expect, in the order of the line (it lists them
// last first).
std::string in_line_order(const std::string& words) {
    std::vector<std::string> each;
    std::size_t start = 0;
    while (start <= words.size()) {
        std::size_t end = std::min(words.find(' ', start), words.size());
        each.push_back(words.substr(start, end - start));
        start = end + 1;
    }
    std::string text;
    for (auto w = each.rbegin(); w != each.rend(); ++w) text += (text.empty() ? "" : " ") + *w;
    return text;
}

}  // namespace

std::string translated_parse_error(const std::string& text) {
    for (const auto& form : parse_error_forms) {
        std::smatch m;
        if (!std::regex_match(text, m, std::regex(form.expression))) continue;
        std::vector<std::string> groups;
        for (std::size_t i = 1; i < m.size(); ++i) groups.push_back(m[i].str());
        groups.resize(4);
        return trf(form.pattern, groups[0], groups[1], groups[2], groups[3]);
    }
    return text;
}

std::string unknown_command_message(const CLI::App& app, const std::string& word) {
    std::vector<std::string> commands;
    for (const CLI::App* sub : app.get_subcommands({})) commands.push_back(sub->get_name());
    const std::string list = command_list(app);
    std::string message = trf("unknown command '%1%'", word) + " " + trf("(the commands are %1%)", list);
    if (auto near = nearest_word(word, commands)) message += " " + trf("(did you mean %1%?)", *near);
    return message;
}

std::string usage_message(const CLI::App& app, const CLI::ParseError& e, int argc, char** argv) {
    const std::string text = e.what();
    std::smatch m;
    static const std::regex extras("The following arguments? (?:was|were) not expected: (.*)");
    if (std::regex_match(text, m, extras)) {
        const std::string words = in_line_order(m[1].str());
        return trf("not expected here: %1%", words) + suggestion(app, words, argc, argv);
    }
    std::string message = translated_parse_error(text);
    if (text == "A subcommand is required") message += " " + trf("(the commands are %1%)", command_list(app));
    return message;
}

}  // namespace host
