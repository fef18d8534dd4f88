// Manual page: the synopsis, commands, options and exit statuses in roff.

#include <cctype>
#include <sstream>

#include "completion/formats.h"

namespace completion {

namespace {

// Text from the definition as roff: backslashes and dashes escaped, and no
// line that starts as a request.
std::string Roff(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

std::string RoffOption(const Option& option) {
    std::string text;
    for (const std::string& spelling : option.spellings) {
        if (!text.empty()) text += ", ";
        text += "\\fB" + Roff(spelling) + "\\fR";
        if (option.kind != ValueKind::None) text += " \\fI" + Roff(option.typeText) + "\\fR";
    }
    return text;
}

}  // namespace

std::string ManualPage(const Definition& definition, const ProgramDoc& doc) {
    std::ostringstream out;
    const std::string& program = doc.program;
    std::string title;
    for (char c : program) title += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out << ".\\\" Generated from the " << program << " command-line definition; do not edit.\n"
        << ".TH " << title << " " << doc.section << " \"\" \"" << program << " " << Roff(definition.version)
        << "\" \"User Commands\"\n"
        << ".nh\n"
        << doc.preamble
        << ".ad l\n"
        << ".SH NAME\n"
        << program << " \\- " << doc.summary << "\n"
        << ".SH SYNOPSIS\n"
        << ".B " << program << "\n";
    for (const Option& option : definition.options) {
        out << "[\\fB" << Roff(option.spellings.front()) << "\\fR";
        if (option.kind != ValueKind::None) out << " \\fI" << Roff(option.typeText) << "\\fR";
        out << "]\n";
    }
    if (!definition.commands.empty())
        out << "\\fI" << Roff(definition.commandName) << "\\fR [\\fI" << Roff(definition.argsName)
            << "\\fR .\\|.\\|.]\n";
    out << ".SH DESCRIPTION\n"
        << Roff(definition.message) << ".\n"
        << ".PP\n"
        << doc.description;
    if (!definition.commands.empty()) {
        out << ".SH COMMANDS\n"
            << "\\fI" << Roff(definition.commandName) << "\\fR: " << Roff(definition.commandDescription)
            << ", one of the words below. \\fI" << Roff(definition.argsName) << "\\fR: "
            << Roff(definition.argsDescription) << "; commands that take none ignore them.\n";
        for (const std::string& word : definition.commands) {
            const CommandDoc& command = DocOf(doc, word);
            out << ".TP\n"
                << "\\fB" << word << "\\fR";
            if (!command.synopsis.empty()) out << " " << command.synopsis;
            out << "\n" << command.text;
        }
    }
    out << ".SH OPTIONS\n";
    for (const Option& option : definition.options) {
        out << ".TP\n" << RoffOption(option) << "\n" << Roff(option.description);
        const std::string& d = option.description;
        if (!d.empty() && d.back() != '.') out << ".";
        out << "\n";
        for (const OptionNote& note : doc.optionNotes)
            if (option.name == note.name) out << note.text << "\n";
    }
    // Each subcommand's own options, once for each command line.
    std::vector<std::string> described;
    for (const SubcommandDoc& subDoc : doc.subcommands) {
        const Subcommand* found = nullptr;
        for (const Subcommand& read : definition.subcommands)
            if (read.path == subDoc.path) found = &read;
        if (found == nullptr || !found->definition) continue;
        const Subcommand& sub = *found;
        const Definition& own = *sub.definition;
        bool seen = false;
        for (const std::string& message : described) seen = seen || message == own.message;
        if (seen) continue;
        if (described.empty()) out << ".SH \"SUBCOMMAND OPTIONS\"\n";
        described.push_back(own.message);
        out << ".SS \"" << program << " " << Roff(Joined(sub.path)) << "\"\n" << Roff(own.message) << ".\n";
        if (!own.argumentName.empty())
            out << ".TP\n\\fI" << Roff(own.argumentName) << "\\fR\n" << Roff(own.argumentDescription) << ".\n";
        for (const Option& option : own.options) {
            out << ".TP\n" << RoffOption(option) << "\n" << Roff(option.description);
            if (!option.description.empty() && option.description.back() != '.') out << ".";
            out << "\n";
        }
    }
    out << ".SH \"EXIT STATUS\"\n" << doc.exitIntro;
    for (const StatusDoc& status : doc.exitStatuses)
        out << ".TP\n.B " << status.status << "\n" << status.text << "\n";
    if (!doc.examples.empty()) {
        out << ".SH EXAMPLES\n";
        for (const ExampleDoc& example : doc.examples)
            out << ".TP\n.B " << example.command << "\n" << example.text << "\n";
    }
    return out.str();
}

}  // namespace completion
