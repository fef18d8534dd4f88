// bash: one function that completes the option spellings, the command words and
// the words each command takes, as the definition has them.

#include <sstream>

#include "completion/formats.h"

namespace completion {

std::string BashCompletion(const Definition& definition, const ProgramDoc& doc) {
    std::ostringstream out;
    const std::string& program = doc.program;
    out << "# bash completion for " << program << "                              -*- shell-script -*-\n"
        << "# Generated from the " << program << " command-line definition; do not edit.\n"
        << "\n"
        << "_" << program << "()\n"
        << "{\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]}\n"
        << "    local options='" << Joined(Spellings(definition, false)) << "'\n"
        << "    local value_options=' " << Joined(Spellings(definition, true)) << " '\n"
        << "    local rest_markers=' " << Joined(RestMarkers(definition)) << " '\n"
        << "    local commands='" << Joined(definition.commands) << "'\n"
        << "    local i word command='' position=0 rest=''\n"
        << "    COMPREPLY=()\n"
        << "\n";
    bool anyValues = false;
    for (const Option& option : definition.options) anyValues = anyValues || !option.values.empty();
    if (anyValues) {
        out << "    # The value of an option that takes one of a few words.\n"
            << "    case ${COMP_WORDS[COMP_CWORD - 1]} in\n";
        for (const Option& option : definition.options) {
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
        << "        mapfile -t COMPREPLY < <(compgen -W \"$commands\" -- \"$cur\")\n"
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
        << "}\n"
        << "complete -F _" << program << " " << program << " " << program << ".exe\n";
    return out.str();
}

}  // namespace completion
