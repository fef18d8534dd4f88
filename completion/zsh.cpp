// zsh: the library's own completion output for the command line.

#include <algorithm>
#include <iostream>
#include <sstream>

#include <tclap/ZshCompletionOutput.h>

#include "completion/formats.h"

namespace completion {

namespace {

// The library's output for a command line given `argv`, which it accepts.
std::string LibraryOutput(TCLAP::CmdLine& cmd, std::vector<std::string> argv) {
    cmd.parse(argv);
    std::ostringstream out;
    std::streambuf* const saved = std::cout.rdbuf(out.rdbuf());
    TCLAP::ZshCompletionOutput zsh;
    zsh.usage(cmd);
    std::cout.rdbuf(saved);
    return out.str();
}

// The library's `_arguments` call alone, with each list value completed by
// its words (`_values -s , ...`).
std::string Arguments(const std::string& output, const Definition& definition) {
    std::string text = output.substr(output.find("_arguments"));
    // The library leaves brackets in a description as they are ("[IPV6]:PORT"),
    // which ends the description early: they are escaped.
    for (std::size_t line = 0; line < text.size();) {
        const std::size_t end = std::min(text.find('\n', line), text.size());
        const std::size_t open = text.find('[', line);
        const std::size_t close = text.rfind(']', end);
        if (open < end && close != std::string::npos && close > open) {
            for (std::size_t at = close - 1; at > open; --at)
                if ((text[at] == '[' || text[at] == ']') && text[at - 1] != '\\') text.insert(at, "\\");
        }
        line = std::min(text.find('\n', line), text.size()) + 1;
    }
    for (const Option& option : definition.options) {
        if (option.listWords.empty()) continue;
        const std::string entry = "'" + option.spellings.back() + "[";
        const std::size_t at = text.find(entry);
        const std::size_t end = at == std::string::npos ? at : text.find("]:" + option.typeText + "'", at);
        if (end == std::string::npos) Fail("no zsh entry for option '" + option.name + "'");
        const std::size_t insert = end + 2 + option.typeText.size();
        text.insert(insert, ":_values -s " + std::string(1, option.listSeparator) + " " + option.typeText + " " +
                                Joined(option.listWords));
    }
    // The library numbers unlabeled arguments across all its command lines;
    // a subcommand's one argument is its first.
    if (!definition.argumentName.empty()) {
        const std::string tail = ":" + definition.argumentName + ":";
        const std::size_t at = text.find(tail);
        std::size_t start = at;
        while (start != std::string::npos && start > 0 && text[start - 1] >= '0' && text[start - 1] <= '9') --start;
        if (at == std::string::npos || start == at || text[start - 1] != '\'') Fail("no zsh entry for '" + tail + "'");
        text.replace(start, at - start, "1");
    }
    return text;
}

}  // namespace

std::string ZshCompletion(TCLAP::CmdLine& cmd, const Definition& definition, const ProgramDoc& doc) {
    // The output names the program after the parsed argument vector, so the
    // command line is given arguments that it accepts.
    std::vector<std::string> argv = {doc.program};
    if (!definition.commands.empty()) argv.push_back(definition.commands.front());
    const std::string output = LibraryOutput(cmd, argv);
    if (definition.subcommands.empty() && doc.listValues.empty()) return output;

    // A function for each subcommand's command line; the program's own
    // function hands the words behind a subcommand's name to it.
    std::ostringstream out;
    out << output.substr(0, output.find("_arguments"));
    for (const SubcommandDoc& sub : doc.subcommands) {
        if (sub.cmd == nullptr) continue;
        const Definition* subDefinition = nullptr;
        for (const Subcommand& read : definition.subcommands)
            if (read.path == sub.path) subDefinition = read.definition.get();
        std::vector<std::string> subArgv = {doc.program};
        subArgv.insert(subArgv.end(), sub.parseArgs.begin(), sub.parseArgs.end());
        out << FunctionName(doc, sub.path) << "() {\n"
            << Arguments(LibraryOutput(*sub.cmd, subArgv), *subDefinition) << "}\n\n";
    }
    for (const Subcommand& sub : definition.subcommands) {
        std::string test;
        for (std::size_t i = 0; i < sub.path.size(); ++i)
            test += (i == 0 ? " && [[ " : " && ") + std::string("$words[") + std::to_string(i + 2) + "] == " + sub.path[i];
        const std::size_t depth = sub.path.size();
        if (sub.definition) {
            out << "if (( CURRENT > " << depth + 1 << " ))" << test << " ]]; then\n"
                << "  words=(\"${(@)words[" << depth + 1 << ",-1]}\")\n"
                << "  (( CURRENT -= " << depth << " ))\n"
                << "  " << FunctionName(doc, sub.path) << "\n"
                << "  return\n"
                << "fi\n";
        } else {
            out << "if (( CURRENT > " << depth + 1 << " ))" << test << " ]]; then\n"
                << (sub.next.empty() ? "" : "  (( CURRENT == " + std::to_string(depth + 2) + " )) && compadd -- " + Joined(sub.next) + "\n")
                << "  return\n"
                << "fi\n";
        }
    }
    if (!definition.firstWords.empty())
        out << "if (( CURRENT == 2 )) && [[ $words[2] != -* ]]; then\n"
            << "  compadd -- " << Joined(definition.firstWords) << "\n"
            << "  return\n"
            << "fi\n";
    out << Arguments(output, definition);
    return out.str();
}

}  // namespace completion
