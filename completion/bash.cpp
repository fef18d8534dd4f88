// bash: one function that completes the option spellings, the command words and
// the words each command takes, as the definition has them.

#include <sstream>

#include "completion/formats.h"

namespace completion {

namespace {

std::string Quoted(const std::vector<std::string>& words) { return "'" + Joined(words) + "'"; }

// Where the root function hands the words of a subcommand over to the
// subcommand's function, or completes the words that lead to one.
std::string Dispatch(const Definition& definition, const ProgramDoc& doc) {
    if (definition.subcommands.empty()) return "";
    std::ostringstream out;
    out << "    # The words that begin the line may name a subcommand, whose own\n"
        << "    # command line then completes what follows them.\n"
        << "    local before=\" ${COMP_WORDS[*]:1:COMP_CWORD-1} \"\n"
        << "    case $before in\n";
    for (const Subcommand& sub : definition.subcommands) {
        const std::string path = Joined(sub.path);
        const std::size_t depth = sub.path.size();
        if (sub.definition) {
            out << "        ' " << path << " '*)\n"
                << "            COMP_WORDS=(\"${COMP_WORDS[@]:" << depth << "}\")\n"
                << "            COMP_CWORD=$(( COMP_CWORD - " << depth << " ))\n"
                << "            " << FunctionName(doc, sub.path) << "\n"
                << "            return 0 ;;\n";
        } else {
            if (!sub.next.empty())
                out << "        ' " << path << " ')\n"
                    << "            mapfile -t COMPREPLY < <(compgen -W " << Quoted(sub.next) << " -- \"$cur\")\n"
                    << "            return 0 ;;\n";
            out << "        ' " << path << " '*)\n"
                << "            return 0 ;;\n";
        }
    }
    out << "        '  ')\n"
        << "            if [[ $cur != -* ]]; then\n"
        << "                mapfile -t COMPREPLY < <(compgen -W " << Quoted(definition.firstWords)
        << " -- \"$cur\")\n"
        << "                return 0\n"
        << "            fi ;;\n"
        << "    esac\n"
        << "\n";
    return out.str();
}

// One completion function for one command line.
std::string Function(const Definition& definition, const ProgramDoc& doc, const std::string& name,
                     bool folderArgument) {
    std::ostringstream out;
    out << name << "()\n"
        << "{\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]}\n"
        << "    local options='" << Joined(Spellings(definition, false)) << "'\n"
        << "    local value_options=' " << Joined(Spellings(definition, true)) << " '\n"
        << "    local rest_markers=' " << Joined(RestMarkers(definition)) << " '\n"
        << "    local commands='" << Joined(definition.commands) << "'\n"
        << "    local i word command='' position=0 rest=''\n"
        << "    COMPREPLY=()\n"
        << "\n"
        << Dispatch(definition, doc);
    bool anyValues = false;
    for (const Option& option : definition.options)
        anyValues = anyValues || !option.values.empty() || !option.listWords.empty();
    if (anyValues) {
        out << "    # The value of an option that takes one of a few words.\n"
            << "    case ${COMP_WORDS[COMP_CWORD - 1]} in\n";
        for (const Option& option : definition.options) {
            if (!option.listWords.empty()) {
                // A list: the words after the last separator complete.
                const std::string sep(1, option.listSeparator);
                out << "        " << Joined(option.spellings, "|") << ")\n"
                    << "            compopt -o nospace 2>/dev/null || :\n"
                    << "            mapfile -t COMPREPLY < <(compgen -P \"${cur%\"${cur##*" << sep
                    << "}\"}\" -W '" << Joined(option.listWords) << "' -- \"${cur##*" << sep << "}\")\n"
                    << "            return 0 ;;\n";
                continue;
            }
            if (option.values.empty()) continue;
            out << "        " << Joined(option.spellings, "|") << ")\n"
                << "            mapfile -t COMPREPLY < <(compgen -W '" << Joined(option.values)
                << "' -- \"$cur\")\n"
                << "            return 0 ;;\n";
        }
        out << "    esac\n"
            << "\n";
    }
    out << "    # Options may stand anywhere; each value option takes the next word,\n"
        << "    # whatever it looks like. The first other word is the command word.\n"
        << "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
        << "        word=${COMP_WORDS[i]}\n"
        << "        if [[ -z $rest ]]; then\n"
        << "            if [[ $rest_markers == *\" $word \"* ]]; then\n"
        << "                rest=1\n"
        << "                continue\n"
        << "            fi\n"
        << "            if [[ $value_options == *\" $word \"* ]]; then\n"
        << "                (( i + 1 == COMP_CWORD )) && return 0  # a number or a text\n"
        << "                i=$(( i + 1 ))\n"
        << "                continue\n"
        << "            fi\n"
        << "            if [[ \" $options \" == *\" $word \"* || $word =~ ^-[" << SwitchFlags(definition)
        << "]+$ ]]; then\n"
        << "                continue\n"
        << "            fi\n"
        << "        fi\n"
        << "        if [[ -z $command ]]; then\n"
        << "            command=$word\n"
        << "        else\n"
        << "            position=$(( position + 1 ))\n"
        << "        fi\n"
        << "    done\n"
        << "\n"
        << "    if [[ -z $rest && $cur == -* ]]; then\n"
        << "        mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n"
        << "        return 0\n"
        << "    fi\n"
        << "    if [[ -z $command ]]; then\n"
        << (folderArgument ? "        compopt -o filenames 2>/dev/null || :\n"
                             "        mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n"
                           : "        mapfile -t COMPREPLY < <(compgen -W \"$commands\" -- \"$cur\")\n")
        << "        return 0\n"
        << "    fi\n"
        << "    case \"$command $position\" in\n";
    for (const std::string& word : definition.commands) {
        const CommandDoc& command = DocOf(doc, word);
        for (std::size_t p = 0; p < command.argumentWords.size(); ++p)
            out << "        '" << word << " " << p << "')\n"
                << "            mapfile -t COMPREPLY < <(compgen -W '" << Joined(command.argumentWords[p])
                << "' -- \"$cur\") ;;\n";
        if (command.folderArgument)
            out << "        '" << word << " 0')\n"
                << "            compopt -o filenames 2>/dev/null || :\n"
                << "            mapfile -t COMPREPLY < <(compgen -d -- \"$cur\") ;;\n";
    }
    out << "    esac\n"
        << "    return 0\n"
        << "}\n";
    return out.str();
}

}  // namespace

std::string BashCompletion(const Definition& definition, const ProgramDoc& doc) {
    std::ostringstream out;
    const std::string& program = doc.program;
    out << "# bash completion for " << program << "                              -*- shell-script -*-\n"
        << "# Generated from the " << program << " command-line definition; do not edit.\n"
        << "\n";
    for (auto sub = definition.subcommands.rbegin(); sub != definition.subcommands.rend(); ++sub)
        if (sub->definition)
            out << Function(*sub->definition, doc, FunctionName(doc, sub->path), sub->folderArgument) << "\n";
    out << Function(definition, doc, "_" + program, false)
        << "complete -F _" << program << " " << program << " " << program << ".exe\n";
    return out.str();
}

}  // namespace completion
